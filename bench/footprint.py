#!/usr/bin/python3
"""Footprint of the daemon and the peer proxies: resident memory per idle
keep-alive client and system calls per request.

Memory: for the daemon, bench/parked_memory.py runs against the release
build (it waits until the clients are really parked in the client pool and
the idle workers have ended). For each peer the same method runs here: N
clients (2,000 by default) each send one proxied request for a 600-byte
object, read the answer and stay connected; the figure is

    (RSS with N idle clients - RSS after the same N came and went) / N

counting only clients the proxy kept open. A proxy that closes idle clients
itself has no figure.

System calls: strace -c -f attached to the running proxy while a fixed
number of requests (2,000 by default) go through it one after the other on
one keep-alive connection (a new one whenever the proxy closes it). The
figure includes the proxy's own timers over that time, which is why the
request count is large.

    bench/footprint.py [--clients 2000] [--requests 2000] [--only quillrook,squid]

Installs nothing: scripts/install-deps --tests brings strace and the peers.
"""
import argparse
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402

HERE = Path(__file__).resolve().parent
NAMES = ["quillrook", "squid", "privoxy", "tinyproxy"]


# ---- a small keep-alive client ----

def read_response(sock, buf=b""):
    """Reads one response with a Content-Length body. Returns (ok, leftover,
    server_closes)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return False, b"", True
        buf += chunk
    head, _, body = buf.partition(b"\r\n\r\n")
    length, closes = 0, False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value.strip())
        elif name in (b"connection", b"proxy-connection") and b"close" in value.lower():
            closes = True
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return False, b"", True
        body += chunk
    ok = head.split(b" ", 2)[1:2] == [b"200"]
    return ok, body[length:], closes


def request_bytes(origin_port, path="/600B"):
    return (f"GET http://127.0.0.1:{origin_port}{path} HTTP/1.1\r\n"
            f"Host: 127.0.0.1:{origin_port}\r\nConnection: keep-alive\r\n"
            "Proxy-Connection: keep-alive\r\n\r\n").encode()


def sequential_requests(proxy_port, origin_port, n):
    """n requests one after the other; returns (answered, connections used)."""
    req = request_bytes(origin_port)
    sock, answered, connections = None, 0, 0
    try:
        for _ in range(n):
            for attempt in range(2):
                fresh = sock is None
                if fresh:
                    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=30)
                    connections += 1
                try:
                    sock.sendall(req)
                    ok, _, closes = read_response(sock)
                except OSError:
                    ok, closes = False, True
                if closes:
                    sock.close()
                    sock = None
                # a kept connection the proxy closed in the meantime: once more on a new one
                if ok or fresh:
                    break
            answered += 1 if ok else 0
    finally:
        if sock is not None:
            sock.close()
    return answered, connections


# ---- memory per idle client, for the peers ----

def still_open(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)


def open_idle_clients(n, proxy_port, origin_port):
    req = request_bytes(origin_port)
    clients = []
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", proxy_port), timeout=30)
        except OSError:
            break
        try:
            s.sendall(req)
            ok, _, closes = read_response(s)
        except OSError:
            ok, closes = False, True
        if ok and not closes:
            clients.append(s)
        else:
            s.close()
    return clients


def peer_parked_memory(server, origin_port, n, settle_s=3):
    start = server.rss_kib()
    warm = open_idle_clients(n, server.port, origin_port)
    time.sleep(settle_s)
    kept = sum(1 for s in warm if still_open(s))
    for s in warm:
        s.close()
    if kept == 0:
        return None, 0, "closes idle clients after each answer"
    time.sleep(settle_s + 2)
    base = server.rss_kib()
    clients = open_idle_clients(n, server.port, origin_port)
    time.sleep(settle_s)
    kept = sum(1 for s in clients if still_open(s))
    with_clients = server.rss_kib()
    for s in clients:
        s.close()
    if kept == 0:
        return None, 0, "closes idle clients after each answer"
    return ((with_clients - base) / kept, kept,
            f"RSS after a round {base} KiB, with the clients {with_clients} KiB; "
            f"without the warm-up round: {(with_clients - start) / kept:.1f} KiB")


def quillrook_parked_memory(binary, n):
    argv = [sys.executable, str(HERE / "parked_memory.py"), "--binary", str(binary), "--clients", str(n)]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    m = re.search(r"resident memory per parked client: ([0-9.]+) KiB", out.stdout)
    kept = re.search(r"idle and connected: (\d+)", out.stdout)
    if not m:
        lines = (out.stdout + out.stderr).strip().splitlines()
        return None, 0, lines[-1] if lines else "no figure"
    cold = re.search(r"without the warm-up round: ([0-9.-]+) KiB", out.stdout)
    note = "via parked_memory.py" + (f"; without the warm-up round: {cold.group(1)} KiB" if cold else "")
    return float(m.group(1)), int(kept.group(1)) if kept else 0, note


# ---- system calls per request ----

def parse_strace_summary(text):
    calls = {}
    for line in text.splitlines():
        parts = line.split()
        # % time, seconds, usecs/call, calls, [errors], syscall
        if len(parts) >= 5 and re.match(r"^[0-9.]+$", parts[0]) and parts[-1] != "total":
            try:
                calls[parts[-1]] = int(parts[3])
            except ValueError:
                pass
    return calls


def syscalls_per_request(server, origin_port, n, workdir):
    sequential_requests(server.port, origin_port, 20)  # warm pools and caches
    out = Path(workdir) / f"strace-{server.name}.txt"
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", str(out), "-p", str(server.proc.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # attach to every thread
    answered, connections = sequential_requests(server.port, origin_port, n)
    time.sleep(0.2)
    tracer.send_signal(signal.SIGINT)
    try:
        tracer.wait(timeout=30)
    except subprocess.TimeoutExpired:
        tracer.kill()
        tracer.wait()
    calls = parse_strace_summary(out.read_text(errors="replace")) if out.exists() else {}
    return calls, answered, connections


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--clients", type=int, default=2000)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--binary", help="daemon to measure (default: release build in build-release/)")
    ap.add_argument("--only", default=",".join(NAMES), help="comma-separated subset of " + ",".join(NAMES))
    ap.add_argument("--skip-memory", action="store_true")
    ap.add_argument("--skip-syscalls", action="store_true")
    args = ap.parse_args()
    only = [n for n in args.only.split(",") if n in NAMES]

    need = 2 * args.clients + 512
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(need, soft), hard), hard))

    work = Path(tempfile.mkdtemp(prefix="qr-footprint-"))
    os.chmod(work, 0o755)
    binary = args.binary
    if binary is None:
        print("building the release daemon in build-release/ ...", flush=True)
        binary = peers.build_release(work / "build.log")

    def make(name):
        if name == "quillrook":
            return peers.Quillrook(work, binary=binary)
        if name == "squid":
            return peers.Squid(work, max_fds=2 * args.clients + 512)
        return peers.PEERS[name](work, max_clients=args.clients + 100)

    memory, syscalls = {}, {}
    origin = peers.Nginx(work).start()
    try:
        for name in only:
            if not args.skip_memory:
                print(f"{name}: memory per idle client with {args.clients} clients ...", flush=True)
                if name == "quillrook":
                    memory[name] = quillrook_parked_memory(binary, args.clients)
                else:
                    server = None
                    try:
                        server = make(name).start()
                        memory[name] = peer_parked_memory(server, origin.port, args.clients)
                    except (RuntimeError, OSError) as e:
                        memory[name] = (None, 0, f"failed: {str(e).splitlines()[0]}")
                    finally:
                        if server is not None:
                            server.stop()
            if not args.skip_syscalls and shutil.which("strace"):
                print(f"{name}: system calls over {args.requests} requests ...", flush=True)
                server = None
                try:
                    server = make(name).start()
                    syscalls[name] = syscalls_per_request(server, origin.port, args.requests, work)
                except (RuntimeError, OSError) as e:
                    print(f"  failed: {e}", file=sys.stderr)
                finally:
                    if server is not None:
                        server.stop()
    finally:
        origin.stop()

    print()
    if memory:
        print(f"resident memory per idle keep-alive client ({args.clients} clients; target for quillrook: at most 16 KiB)")
        for name in only:
            if name in memory:
                per, kept, note = memory[name]
                shown = "n/a" if per is None else f"{per:.1f} KiB"
                print(f"  {name:10} {shown:>12}  kept open: {kept:5}  {note}")
    if syscalls:
        print(f"\nsystem calls per request ({args.requests} sequential requests for 600 B, strace -c -f)")
        for name in only:
            if name not in syscalls:
                continue
            calls, answered, connections = syscalls[name]
            total = sum(calls.values())
            per = total / answered if answered else float("nan")
            top = sorted(calls.items(), key=lambda kv: -kv[1])[:8]
            detail = ", ".join(f"{k} {v / max(answered, 1):.1f}" for k, v in top)
            print(f"  {name:10} {per:6.1f}  (answered {answered}, connections {connections}) {detail}")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
