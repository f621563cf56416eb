#!/usr/bin/python3
"""Resident memory per idle keep-alive client parked in the client pool.

Starts the daemon in the foreground on a free loopback port, next to a small
keep-alive origin, opens N clients (2,000 by default) that each send one
proxied request, read the answer and then stay quiet, waits until the workers
have parked them and ended, and compares the daemon's resident memory with
and without the parked clients:

    per client = (RSS with N parked - RSS after the same N came and went) / N

The "came and went" round runs first, so allocator caches, cached thread
stacks and the server pool are already at their high-water mark and only what
a parked client really holds is left in the difference. The target is at most
16 KiB per client; measure a build without sanitizers for that figure.

Needs a request pipeline that keeps client connections alive: when the daemon
closes the clients after their request the script says so and exits with 2.

    bench/parked_memory.py [--binary build/quillrook] [--clients 2000]
"""
import argparse
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(Path(__file__).resolve().parent))
from peers import free_port, sanitized, wait_for_port  # noqa: E402


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def parked_in_pool(perflog):
    """'Client Connections in Pool' of the newest performance record."""
    try:
        lines = [l for l in perflog.read_text(errors="replace").splitlines() if l and l[0].isdigit()]
    except OSError:
        return None
    if not lines:
        return None
    fields = lines[-1].split(",")
    return int(fields[5]) if len(fields) > 5 else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body in one send: written separately, the body waited for the
    # proxy's delayed acknowledgement (40 ms) on every reused origin
    # connection, and opening 2,000 clients outlasted their keep-alive time.
    wbufsize = 65536

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b"parked\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def read_response(sock):
    """Reads one response with a Content-Length body; False on close."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            return False
        body += chunk
    return True


def still_open(sock):
    """True while the daemon has not closed the connection."""
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)


def open_clients(n, proxy_port, origin_port):
    request = (f"GET http://127.0.0.1:{origin_port}/ HTTP/1.1\r\n"
               f"Host: 127.0.0.1:{origin_port}\r\n"
               "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\n\r\n").encode()
    clients, refused = [], 0
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", proxy_port), timeout=30)
        try:
            s.sendall(request)
            ok = read_response(s)
        except OSError:
            ok = False
        if ok:
            clients.append(s)
        else:
            refused += 1
            s.close()
            if refused >= 10 and not clients:
                break  # nothing is kept alive: no point in going on
    return clients, refused


def settle(pid, perflog, want_parked, idle_timeout, clients):
    """Waits until the clients are parked and the idle workers have ended."""
    deadline = time.time() + 6 + idle_timeout + 30
    while time.time() < deadline:
        parked = parked_in_pool(perflog)
        if parked is not None and parked >= want_parked:
            break
        time.sleep(1)
    # Workers end THREAD_TIMEOUT seconds after their last connection.
    time.sleep(idle_timeout + 3)
    open_now = sum(1 for s in clients if still_open(s))
    return parked_in_pool(perflog), open_now, thread_count(pid)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=str(SOURCE_DIR / "build" / "quillrook"))
    ap.add_argument("--clients", type=int, default=2000)
    ap.add_argument("--idle-timeout", type=int, default=3, help="worker idle time-out (-T) in seconds")
    args = ap.parse_args()
    args.binary = str(Path(args.binary).resolve())

    need = 2 * args.clients + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))
        if min(need, hard) < need:
            print(f"descriptor limit {hard} is too low for {args.clients} clients", file=sys.stderr)
            return 1

    work = Path(tempfile.mkdtemp(prefix="qr-parked-"))
    origin = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    origin.daemon_threads = True
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    port = free_port()
    perflog = work / "performance.log"
    # Opening thousands of clients takes longer than the bundled 30 s
    # keep-alive time-out; the first ones must still be parked at the end.
    config = work / "config.xml"
    text = (SOURCE_DIR / "data" / "config.xml").read_text()
    config.write_text(text.replace("<keeptimeout>30</keeptimeout>", "<keeptimeout>900</keeptimeout>")
                          .replace("<port>3128</port>", f"<port>{port}</port>"))
    cmd = [args.binary, "-f", "-s", str(SOURCE_DIR / "data" / "section.xml"),
           "-c", str(config),
           "-l", str(work / "quillrook.log"), "-a", str(work / "access.log"), "-e", str(work / "extended.log"),
           "-r", str(perflog), "-m", str(work / "modules"), "-T", str(args.idle_timeout), "-d", "0"]
    out = open(work / "stdout.txt", "wb")
    # keys and sessions in the run's own directory, never the machine's
    (work / "home").mkdir()
    os.chmod(work, 0o755)
    daemon = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=work,
                              env=dict(os.environ, QUILLROOK_HOME=str(work / "home")))
    status = 0
    try:
        if not wait_for_port(port, timeout=15.0):
            print("daemon did not listen; see", work / "stdout.txt", file=sys.stderr)
            return 1
        time.sleep(1)
        start_rss = rss_kib(daemon.pid)

        # Round 1: the same load comes and goes, to reach the high-water mark.
        clients, refused = open_clients(args.clients, port, origin.server_address[1])
        if refused or not clients:
            print(f"the daemon closed {refused} of {args.clients} connections after their request: "
                  "client connections are not kept alive yet, nothing to measure", file=sys.stderr)
            status = 2
            return status
        parked, open_now, threads = settle(daemon.pid, perflog, len(clients), args.idle_timeout, clients)
        if open_now < len(clients):
            print(f"only {open_now} of {len(clients)} idle clients are still connected", file=sys.stderr)
            status = 2
            return status
        for s in clients:
            s.close()
        time.sleep(args.idle_timeout + 5)
        base_rss = rss_kib(daemon.pid)

        # Round 2: the measurement.
        clients, refused = open_clients(args.clients, port, origin.server_address[1])
        parked, open_now, threads = settle(daemon.pid, perflog, len(clients), args.idle_timeout, clients)
        parked_rss = rss_kib(daemon.pid)
        for s in clients:
            s.close()

        n = len(clients)
        per_client = (parked_rss - base_rss) / n if n else float("nan")
        print(f"binary: {args.binary}{' (sanitizer build: figures are inflated)' if sanitized(args.binary) else ''}")
        print(f"clients: {n} idle and connected: {open_now} refused: {refused}")
        print(f"parked in the client pool (performance log): {parked}")
        print(f"daemon threads with the clients parked: {threads}")
        print(f"RSS at start: {start_rss} KiB, after a round: {base_rss} KiB, with clients parked: {parked_rss} KiB")
        print(f"resident memory per parked client: {per_client:.1f} KiB (target: at most 16 KiB)")
        print(f"without the warm-up round: {(parked_rss - start_rss) / n if n else float('nan'):.1f} KiB")
        return status
    finally:
        if daemon.poll() is None:
            daemon.send_signal(signal.SIGTERM)
            try:
                daemon.wait(timeout=20)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        out.close()
        origin.shutdown()
        origin.server_close()
        if status == 0:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("daemon files kept in", work, file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
