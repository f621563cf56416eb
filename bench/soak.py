#!/usr/bin/python3
"""A soak under signals: N clients (50 by default) send a mixed load through
the daemon for --duration seconds (300 by default) while SIGHUP and SIGUSR1
arrive every --every seconds (30), and every answer is checked byte for
byte. The mix, from a scripted origin on loopback: small and 100 KB bodies
with a length, chunked bodies, bodies sent in slow pieces, cacheable
objects asked for again (memory hits), uploads echoed back, and a request
on a kept-alive connection followed by another.

The daemon runs in the foreground with the bundled configuration and a
memory cache, as root would start it (giving up root for its account).
The report gives, per kind, the requests made and the failures seen, the
signals sent, and the daemon's resident memory and descriptors at the end;
the last line is

    soak requests=<n> failed=<n> hup=<n> usr1=<n>

and the status is 1 when any request failed.

    bench/soak.py [--binary build-release/quillrook] [--clients 50]
                  [--duration 300] [--every 30]
"""
import argparse
import os
import random
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from harness import Daemon, RawOrigin, body_bytes, read_body, read_head  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from peers import RELEASE_BINARY  # noqa: E402

# (kind, path, expected body or None for an echo) chosen at random per request
KINDS = ["small", "large", "chunked", "slow", "hit", "upload", "keepalive"]


def exchange(reader, sock, method, url, body=b""):
    """One request on an open connection; (status, headers, body)."""
    head = f"{method} {url} HTTP/1.1\r\nHost: origin\r\n"
    if body:
        head += f"Content-Length: {len(body)}\r\nContent-Type: application/octet-stream\r\n"
    sock.sendall(head.encode() + b"\r\n" + body)
    lines = read_head(reader)
    if not lines:
        raise OSError("closed without an answer")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, read_body(reader, headers)


class Wrong(Exception):
    pass


def check(got, expected):
    status, _, body = got
    if status != 200 or body != expected:
        raise Wrong(f"status {status}, {len(body)} bytes (expected 200, {len(expected)} bytes)")
    return True


def one_request(proxy_port, origin_port, kind, n):
    base = f"http://127.0.0.1:{origin_port}"
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=60) as s:
        reader = s.makefile("rb")
        if kind == "small":
            size = 600 + n % 400
            return check(exchange(reader, s, "GET", f"{base}/cl/{size}/{n}"), body_bytes(size))
        if kind == "large":
            return check(exchange(reader, s, "GET", f"{base}/cl/102400/{n}"), body_bytes(102400))
        if kind == "chunked":
            return check(exchange(reader, s, "GET", f"{base}/chunked/30000/{n}"), body_bytes(30000))
        if kind == "slow":
            return check(exchange(reader, s, "GET", f"{base}/slow/20000/{n}"), body_bytes(20000))
        if kind == "hit":
            # a handful of cacheable objects everyone asks for
            size = 1000 + (n % 8)
            return check(exchange(reader, s, "GET", f"{base}/cl/{size}"), body_bytes(size))
        if kind == "upload":
            payload = body_bytes(5000 + n % 3000, seed=n)
            return check(exchange(reader, s, "POST", f"{base}/echo", payload), payload)
        check(exchange(reader, s, "GET", f"{base}/cl/700/{n}"), body_bytes(700))
        return check(exchange(reader, s, "GET", f"{base}/cl/800/{n}"), body_bytes(800))


def client(proxy_port, origin_port, deadline, seed, made, failed, failures):
    rnd = random.Random(seed)
    n = seed * 1000000
    while time.monotonic() < deadline:
        kind = rnd.choice(KINDS)
        n += 1
        made[kind] += 1
        try:
            ok, why = one_request(proxy_port, origin_port, kind, n), ""
        except (OSError, Wrong) as e:
            ok, why = False, str(e) or repr(e)
        if not ok:
            failed[kind] += 1
            if len(failures) < 20:
                failures.append(f"{time.strftime('%H:%M:%S')} {kind} #{n}: {why}")


def proc_figures(pid):
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss // 1024, len(os.listdir(f"/proc/{pid}/fd"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=str(RELEASE_BINARY))
    ap.add_argument("--clients", type=int, default=50)
    ap.add_argument("--duration", type=int, default=300)
    ap.add_argument("--every", type=int, default=30)
    args = ap.parse_args()

    made, failed, failures = Counter(), Counter(), []
    signals = Counter()
    with RawOrigin() as origin:
        # As root starts it: the account it works as must be able to pass
        # its directory.
        work = tempfile.mkdtemp(prefix="qr-soak-")
        os.chmod(work, 0o755)
        daemon = Daemon(keep_root=False, workdir=work)
        daemon.args[0] = args.binary
        with daemon:
            deadline = time.monotonic() + args.duration
            threads = [threading.Thread(target=client, args=(daemon.port, origin.port, deadline, i + 1, made, failed,
                                                             failures)) for i in range(args.clients)]
            for t in threads:
                t.start()
            next_signal = time.monotonic() + args.every
            while time.monotonic() < deadline:
                time.sleep(0.2)
                if time.monotonic() >= next_signal:
                    for sig, name in ((signal.SIGHUP, "hup"), (signal.SIGUSR1, "usr1")):
                        daemon.signal(sig)
                        signals[name] += 1
                    next_signal += args.every
            for t in threads:
                t.join(120)
            rss, fds = proc_figures(daemon.proc.pid)
            alive = daemon.proc.poll() is None
    shutil.rmtree(work, ignore_errors=True)
    total, bad = sum(made.values()), sum(failed.values())
    for kind in KINDS:
        print(f"{kind:10} requests={made[kind]:7} failed={failed[kind]}")
    print(f"daemon alive={alive} rss_mib={rss} descriptors={fds}")
    for line in failures:
        print("  " + line)
    print(f"soak requests={total} failed={bad} hup={signals['hup']} usr1={signals['usr1']}")
    return 0 if bad == 0 and alive else 1


if __name__ == "__main__":
    sys.exit(main())
