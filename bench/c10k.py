#!/usr/bin/python3
"""Thousands of clients at once against a slow origin, side by side with Squid.

An origin on loopback (epoll loops in --workers processes sharing one
listening socket) answers every request after --delay seconds (1 s by
default) and closes. N clients (8,000
by default) each open a connection to the proxy at the same moment, send one
proxied request with "Connection: close" and read the answer, so that for
about a second every client holds a client and a server connection at the
proxy. The clients come from several load-generator processes, each an
epoll loop holding its share of the connections on non-blocking sockets,
so the generator is not what limits the run (the "direct" row shows what it
reaches without a proxy).

Targets, each measured in turn in every round:
  - "direct": the clients against the origin itself, no proxy: the floor
    the load generator and the origin reach on this machine (its memory
    and thread figures are those of the origin process);
  - "qr-threads": a release build of the daemon with its default runtime
    (a worker thread per connection), cache off, pool of 256 as in run.py;
  - "qr-loops": the same daemon with --runtime=loops (fibers on one event
    loop per core, or --loops N);
  - "squid": Squid with caching off, max_filedescriptors raised.

For each the report gives the clients answered with 200, the errors and
their kinds, p50 and p99 latency (connect to the end of the answer), peak
resident memory (VmHWM of the proxy's processes, summed) and the largest
OS thread count seen while the clients were in flight (Threads of the
proxy's processes, summed, sampled every 20 ms) and the largest number of
descriptors it held open at once (how many clients it really held together:
about two per client), then ratios to Squid and loops/threads. Figures are medians over the rounds, except peak RSS: VmHWM
is a high-water mark over the proxy's life, so the report gives its value
after the last round.

The descriptor limit (RLIMIT_NOFILE) of this script, and so of the proxies
and the origin it starts, is raised to its hard limit; each client needs two
descriptors at the proxy.

    bench/c10k.py [--clients 8000] [--delay 1] [--rounds 3] [--binary PATH]
                  [--loops N] [--workers 4] [--timeout 60]
                  [--targets direct,qr-threads,qr-loops,squid]

Installs nothing: scripts/install-deps --tests brings squid.
"""
import argparse
import collections
import errno
import multiprocessing
import os
import resource
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402
from peers import sanitized  # noqa: E402

TARGETS = ["direct", "qr-threads", "qr-loops", "squid"]
BODY = b"slow origin answer\n"
# Descriptors the proxy needs beside two per client: listeners, logs, pools.
DESCRIPTOR_MARGIN = 256
SAMPLE_EVERY_S = 0.02


# ---- the slow origin ----
# Both the origin and the load generator drive non-blocking sockets from
# epoll directly: asyncio's streams cost several times more CPU per
# connection, and on a small machine that made them the bottleneck.

RESPONSE = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
            b"Cache-Control: no-store\r\nConnection: close\r\n\r\n%s" % (len(BODY), BODY))


def origin_accept(listener, ep, heads):
    while True:
        try:
            conn, _ = listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            return  # out of descriptors for now: the rest stay queued
        conn.setblocking(False)
        heads[conn.fileno()] = [conn, b""]
        ep.register(conn.fileno(), select.EPOLLIN)


def origin_read(fd, ep, heads, due, delay):
    """Reads a request head; a whole one is answered delay seconds later."""
    conn, data = heads[fd]
    try:
        chunk = conn.recv(65536)
    except (BlockingIOError, InterruptedError):
        return
    except OSError:
        chunk = b""
    if not chunk:
        ep.unregister(fd)
        del heads[fd]
        conn.close()
        return
    data += chunk
    heads[fd][1] = data
    if b"\r\n\r\n" in data:
        ep.unregister(fd)
        del heads[fd]
        due.append((time.monotonic() + delay, conn))


def origin_answer_due(due):
    now = time.monotonic()
    while due and due[0][0] <= now:
        _, conn = due.popleft()
        try:
            conn.send(RESPONSE)  # far below the socket buffer
        except OSError:
            pass
        conn.close()


def origin_main(listener, delay):
    """Serves the already listening socket until killed. Every answer waits
    the same delay, so the waiting connections are due in arrival order."""
    listener.setblocking(False)
    ep = select.epoll()
    ep.register(listener.fileno(), select.EPOLLIN | select.EPOLLEXCLUSIVE)
    heads, due = {}, collections.deque()
    while True:
        wait = 0.1 if not due else max(0.0, min(0.1, due[0][0] - time.monotonic()))
        for fd, _ in ep.poll(wait):
            if fd == listener.fileno():
                origin_accept(listener, ep, heads)
            elif fd in heads:
                origin_read(fd, ep, heads, due, delay)
        origin_answer_due(due)


def start_origin(delay, processes):
    """processes event loops accepting on one listening socket."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(65535)  # capped by net.core.somaxconn
    ctx = multiprocessing.get_context("fork")
    procs = [ctx.Process(target=origin_main, args=(sock, delay), daemon=True) for _ in range(processes)]
    for p in procs:
        p.start()
    port = sock.getsockname()[1]
    sock.close()
    return procs, port


# ---- the load generator ----

class Client:
    """One connection: sends the request once connected, then reads one
    answer with a Content-Length body (or up to the close without one)."""
    __slots__ = ("sock", "start", "sent", "data", "head_end", "status", "length")

    def __init__(self, sock, start):
        self.sock, self.start, self.sent, self.data = sock, start, False, b""
        self.head_end, self.status, self.length = -1, None, None

    def parse_head(self):
        self.head_end = self.data.find(b"\r\n\r\n")
        if self.head_end < 0:
            return
        lines = self.data[:self.head_end].decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        self.status = parts[1] if len(parts) > 1 else "?"
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                self.length = int(value.strip())

    def complete(self, eof):
        if self.head_end < 0:
            return False
        body = len(self.data) - self.head_end - 4
        return body >= self.length if self.length is not None else eof

    def outcome(self, now, eof):
        """(latency, None), (None, error kind), or None while unfinished."""
        if self.complete(eof):
            if self.status != "200":
                return None, f"status {self.status}"
            return now - self.start, None
        if eof:
            return None, "closed before the answer ended" if self.data else "closed without an answer"
        return None


def client_event(c, request):
    """Advances one client on an epoll event; its outcome once finished."""
    if not c.sent:
        err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err:
            return None, os.strerror(err)
        try:
            c.sock.send(request)  # far below the socket buffer
        except OSError as e:
            return None, os.strerror(e.errno)
        c.sent = True
        return "read"
    try:
        chunk = c.sock.recv(65536)
    except (BlockingIOError, InterruptedError):
        return None
    except OSError as e:
        return None, os.strerror(e.errno)
    c.data += chunk
    if c.head_end < 0:
        c.parse_head()
    return c.outcome(time.perf_counter(), not chunk)


def generator_main(port, request, clients, start_at, timeout, results):
    ep = select.epoll()
    conns, latencies, errors = {}, [], collections.Counter()
    time.sleep(max(0.0, start_at - time.time()))
    for _ in range(clients):
        s = socket.socket()
        s.setblocking(False)
        start = time.perf_counter()
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, errno.EINPROGRESS):
            errors[os.strerror(err)] += 1
            s.close()
            continue
        conns[s.fileno()] = Client(s, start)
        ep.register(s.fileno(), select.EPOLLOUT)
    last_scan = time.perf_counter()
    while conns:
        for fd, _ in ep.poll(0.1):
            c = conns[fd]
            result = client_event(c, request)
            if result == "read":
                ep.modify(fd, select.EPOLLIN)
            elif result is not None:
                latency, kind = result
                if kind is None:
                    latencies.append(latency)
                else:
                    errors[kind] += 1
                ep.unregister(fd)
                c.sock.close()
                del conns[fd]
        now = time.perf_counter()
        if now - last_scan < 0.1:
            continue
        last_scan = now
        for fd in [fd for fd, c in conns.items() if now - c.start > timeout]:
            errors["timeout"] += 1
            ep.unregister(fd)
            conns.pop(fd).sock.close()
    results.put((latencies, dict(errors)))


# ---- measuring the proxy ----

def proc_status(pid, field):
    """Integer value of field in /proc/pid/status summed over pid and its
    descendants, and the number of processes read."""
    total, count = 0, 0
    for p in peers.process_tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
                        count += 1
                        break
        except OSError:
            pass
    return total, count


def descriptors(pid):
    """Descriptors open in pid and its descendants."""
    total = 0
    for p in peers.process_tree(pid):
        try:
            total += len(os.listdir(f"/proc/{p}/fd"))
        except OSError:
            pass
    return total


class Peaks:
    """Samples the proxy's thread and descriptor counts on a thread of its own."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.fds = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, proc_status(self.pid, "Threads")[0])
            self.fds = max(self.fds, descriptors(self.pid))
            self.stop.wait(SAMPLE_EVERY_S)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def request_for(origin_port, proxied=True):
    target = f"127.0.0.1:{origin_port}"
    path = f"http://{target}/slow" if proxied else "/slow"
    return (f"GET {path} HTTP/1.1\r\nHost: {target}\r\n"
            "Connection: close\r\nProxy-Connection: close\r\n\r\n").encode()


class Direct:
    """The origin itself as a target: what the load generator and the origin
    reach with no proxy between them."""

    class Proc:
        def __init__(self, process):
            self.pid = process.pid
            self.process = process

        def poll(self):
            return None if self.process.is_alive() else self.process.exitcode

    def __init__(self, process, port):
        self.port = port
        self.proc = self.Proc(process)
        self.proxied = False


def percentile(values, q):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q / 100 * len(ordered)))]


def measure(server, origin_port, args):
    """One round against one proxy: every client at once."""
    request = request_for(origin_port, getattr(server, "proxied", True))
    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    shares = [args.clients // args.workers + (1 if i < args.clients % args.workers else 0)
              for i in range(args.workers)]
    # Forked before the sampling thread starts; they all begin together.
    start_at = time.time() + 1.0
    procs = [ctx.Process(target=generator_main,
                         args=(server.port, request, n, start_at, args.timeout, results))
             for n in shares if n]
    for p in procs:
        p.start()
    latencies, errors = [], collections.Counter()
    with Peaks(server.proc.pid) as sampler:
        for _ in procs:
            lat, err = results.get()
            latencies += lat
            errors.update(err)
    for p in procs:
        p.join()
    hwm, processes = proc_status(server.proc.pid, "VmHWM")
    return {"answered": len(latencies), "errors": errors, "p50": percentile(latencies, 50),
            "p99": percentile(latencies, 99), "hwm_mib": hwm / 1024, "threads": sampler.peak,
            "fds": sampler.fds,
            "processes": processes, "alive": server.proc.poll() is None}


def check_one(server, origin_port, delay):
    """One request must come back 200 before the load starts."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=delay + 30) as s:
        s.sendall(request_for(origin_port))
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
            if data.endswith(BODY):
                break
    first = data.split(b"\r\n", 1)[0].decode("latin-1", "replace")
    return first if " 200 " not in first + " " else None


def raise_descriptor_limit(clients):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    need = 2 * clients + DESCRIPTOR_MARGIN
    if hard != resource.RLIM_INFINITY and hard < need:
        print(f"note: descriptor limit {hard} is below the {need} that {clients} clients need at the proxy",
              flush=True)
    return hard


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, pattern="{:.2f}"):
    return "n/a" if v is None else pattern.format(v)


def ratio(a, b):
    return None if a is None or not b else a / b


def make_servers(work, args, binary, limit):
    loops = "--runtime=loops" + (f":{args.loops}" if args.loops else "")
    makers = {
        "qr-threads": lambda: peers.Quillrook(work, binary=binary, name="qr-threads"),
        "qr-loops": lambda: peers.Quillrook(work, binary=binary, name="qr-loops", extra=[loops]),
        "squid": lambda: peers.Squid(work, max_fds=limit if limit != resource.RLIM_INFINITY else 65536),
    }
    return [(name, makers[name]) for name in TARGETS if name in makers and name in args.targets.split(",")]


def report(results, names, args):
    print()
    print(f"medians of {args.rounds} round(s): {args.clients} clients at once, origin answers after "
          f"{args.delay} s, {args.workers} load-generator processes")
    print(f"  {'proxy':10} {'answered':>9} {'errors':>7} {'p50 s':>7} {'p99 s':>7} {'peak RSS MiB':>13} "
          f"{'threads':>8} {'fds':>6}")
    rows = {}
    for name in names:
        rounds = [r for r in results[name] if r]
        row = {k: median([r[k] for r in rounds]) for k in ("answered", "p50", "p99", "threads", "fds")}
        # a high-water mark over the proxy's life: the largest is the last
        row["hwm_mib"] = max((r["hwm_mib"] for r in rounds), default=None)
        errors = collections.Counter()
        for r in rounds:
            errors.update(r["errors"])
        row["errors"] = errors
        rows[name] = row
        print(f"  {name:10} {fmt(row['answered'], '{:.0f}'):>9} {sum(errors.values()):>7} {fmt(row['p50'], '{:.3f}'):>7}"
              f" {fmt(row['p99'], '{:.3f}'):>7} {fmt(row['hwm_mib'], '{:.1f}'):>13} {fmt(row['threads'], '{:.0f}'):>8} {fmt(row['fds'], '{:.0f}'):>6}")
    for name in names:
        if rows[name]["errors"]:
            kinds = ", ".join(f"{k}: {v}" for k, v in rows[name]["errors"].most_common())
            print(f"  {name} errors over all rounds: {kinds}")

    def ratios(a, b):
        ra, rb = rows.get(a), rows.get(b)
        if not ra or not rb:
            return
        parts = [f"{key}={fmt(ratio(ra[key], rb[key]))}" for key in ("answered", "p50", "p99", "hwm_mib", "threads")]
        print(f"c10k {a}/{b} " + " ".join(parts))
    print()
    ratios("qr-threads", "squid")
    ratios("qr-loops", "squid")
    ratios("qr-loops", "qr-threads")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--clients", type=int, default=8000)
    ap.add_argument("--delay", type=float, default=1.0, help="seconds the origin waits before answering")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--binary", help="daemon to measure (default: release build in build-release/)")
    ap.add_argument("--loops", type=int, help="event loops for qr-loops (default: the daemon's, one per core)")
    ap.add_argument("--workers", type=int, default=4, help="load-generator processes, and origin processes")
    ap.add_argument("--timeout", type=float, default=60.0, help="seconds a client waits for its whole answer")
    ap.add_argument("--targets", default=",".join(TARGETS), help="comma-separated subset of " + ",".join(TARGETS))
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()
    args.workers = max(1, args.workers)

    limit = raise_descriptor_limit(args.clients)
    if "squid" in args.targets.split(",") and shutil.which("squid") is None:
        print("squid is missing: run scripts/install-deps --tests first", file=sys.stderr)

    work = Path(tempfile.mkdtemp(prefix="qr-c10k-"))
    os.chmod(work, 0o755)
    binary = args.binary
    if binary is None:
        print("building the release daemon in build-release/ ...", flush=True)
        binary = peers.build_release(work / "build.log")
    binary = Path(binary).resolve()
    print(f"binary: {binary}{' (sanitizer build: memory and latency are inflated)' if sanitized(binary) else ''}")
    print(f"descriptor limit: {limit}", flush=True)

    origins, origin_port = start_origin(args.delay, args.workers)
    servers = {}
    try:
        for name, make in make_servers(work, args, binary, limit):
            try:
                server = make().start()
            except (RuntimeError, OSError) as e:
                print(f"{name}: could not start, left out: {e}", file=sys.stderr)
                continue
            servers[name] = server
            bad = check_one(server, origin_port, args.delay)
            if bad is not None:
                print(f"{name}: a single request got {bad!r}, left out", file=sys.stderr)
                server.stop()
                del servers[name]
                continue
            rss, _ = proc_status(server.proc.pid, "VmRSS")
            threads, _ = proc_status(server.proc.pid, "Threads")
            print(f"{name}: idle after one request: RSS {rss / 1024:.1f} MiB, {threads} threads", flush=True)

        if "direct" in args.targets.split(","):
            servers = {"direct": Direct(origins[0], origin_port), **servers}
        names = list(servers)
        results = {name: [] for name in names}
        for rnd in range(1, args.rounds + 1):
            print(f"round {rnd}/{args.rounds}", flush=True)
            for name in names:
                server = servers[name]
                if server.proc.poll() is not None:
                    print(f"  {name:10} has exited", flush=True)
                    results[name].append(None)
                    continue
                r = measure(server, origin_port, args)
                results[name].append(r)
                print(f"  {name:10} answered {r['answered']:6d} errors {sum(r['errors'].values()):6d}"
                      f"  p50 {fmt(r['p50'], '{:.3f}')} s  p99 {fmt(r['p99'], '{:.3f}')} s"
                      f"  peak RSS {r['hwm_mib']:.1f} MiB  threads {r['threads']}  descriptors {r['fds']}"
                      f" ({r['processes']} process{'es' if r['processes'] != 1 else ''})"
                      f"{'' if r['alive'] else '  EXITED'}", flush=True)
                # Let the closed connections and the proxy's workers settle.
                time.sleep(2)
        report(results, names, args)
        return 0
    finally:
        for server in servers.values():
            if not isinstance(server, Direct):
                server.stop()
        for origin in origins:
            origin.kill()
            origin.join()
        if args.keep:
            print(f"files kept in {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
