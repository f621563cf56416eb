#!/usr/bin/python3
"""What slow and silent clients cost the daemon: resident memory, threads
and descriptors while N clients (500 by default) hold connections open.

    slow:   each client sends a request line and then one header byte per
            second, never ending its head
    silent: each client connects and sends nothing

Starts the daemon in the foreground on a free loopback port with the
bundled configuration, opens the clients, and every few seconds reads the
daemon's /proc/<pid>/status (VmRSS, Threads) and counts /proc/<pid>/fd and
the clients the daemon still keeps open. Everything stops by itself after
--duration seconds; the clients are closed and the daemon is stopped.

    bench/hostile_clients.py [--binary build-release/quillrook] [--source .]
                             [--clients 500] [--kind slow,silent]
                             [--duration 45] [--every 5]

--source names the tree whose data/section.xml and data/config.xml go with
the binary (an older build needs its own).
"""
import argparse
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from peers import RELEASE_BINARY, SOURCE_DIR, free_port, wait_for_port  # noqa: E402


def proc_status(pid):
    """(VmRSS in KiB, threads, open descriptors) of pid."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads, len(os.listdir(f"/proc/{pid}/fd"))


def start_daemon(binary, source, work):
    port = free_port()
    text = (source / "data" / "config.xml").read_text()
    (work / "config.xml").write_text(text.replace("<port>3128</port>", f"<port>{port}</port>"))
    (work / "modules").mkdir(exist_ok=True)
    cmd = [str(binary), "-f", "-s", str(source / "data" / "section.xml"), "-c", str(work / "config.xml"),
           "-l", str(work / "quillrook.log"), "-a", str(work / "access.log"), "-e", str(work / "extended.log"),
           "-r", str(work / "performance.log"), "-m", str(work / "modules"), "-d", "0"]
    out = open(work / "stdout.txt", "wb")
    proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=work, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    if not wait_for_port(port):
        proc.kill()
        proc.wait()
        raise RuntimeError("daemon did not listen; see " + str(work / "stdout.txt"))
    return proc, port, out


def stop_daemon(proc, out):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    out.close()


def still_open(clients):
    """Drops the clients the daemon closed (after an answer or not);
    returns those left."""
    left = []
    for s in clients:
        try:
            while True:
                if not s.recv(65536):
                    raise ConnectionResetError
        except BlockingIOError:
            left.append(s)
        except OSError:
            s.close()
    return left


def run(kind, binary, source, n, duration, every):
    work = Path(tempfile.mkdtemp(prefix=f"qr-{kind}-"))
    proc, port, out = start_daemon(binary, source, work)
    clients = []
    rows = []
    try:
        time.sleep(1)
        rows.append((0.0, len(clients)) + proc_status(proc.pid))
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            if kind == "slow":
                s.sendall(b"GET http://127.0.0.1:9/ HTTP/1.1\r\nX-Slow: ")
            s.setblocking(False)
            clients.append(s)
        started = time.monotonic()
        next_sample = every
        while (elapsed := time.monotonic() - started) < duration:
            if kind == "slow":
                for s in clients:
                    try:
                        s.send(b"a")
                    except OSError:
                        pass
            if elapsed >= next_sample:
                clients = still_open(clients)
                rows.append((round(elapsed), len(clients)) + proc_status(proc.pid))
                next_sample += every
            time.sleep(1)
        clients = still_open(clients)
        rows.append((round(time.monotonic() - started), len(clients)) + proc_status(proc.pid))
    finally:
        for s in clients:
            s.close()
        stop_daemon(proc, out)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=str(RELEASE_BINARY))
    ap.add_argument("--source", default=str(SOURCE_DIR))
    ap.add_argument("--clients", type=int, default=500)
    ap.add_argument("--kind", default="slow,silent")
    ap.add_argument("--duration", type=int, default=45)
    ap.add_argument("--every", type=int, default=5)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 2 * args.clients + 256
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))
    binary, source = Path(args.binary).resolve(), Path(args.source).resolve()
    for kind in args.kind.split(","):
        rows = run(kind, binary, source, args.clients, args.duration, args.every)
        print(f"{kind}: {args.clients} clients, {binary}")
        print(f"  {'s':>4} {'open':>5} {'RSS KiB':>8} {'threads':>7} {'fds':>5}")
        for t, open_, rss, threads, fds in rows:
            print(f"  {t:>4} {open_:>5} {rss:>8} {threads:>7} {fds:>5}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
