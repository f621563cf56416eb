#!/usr/bin/python3
"""Cost of the dashboard's one-second sampling: 600 B forwarded through the
daemon, against a build of the daemon from before the dashboard.

Starts an nginx origin (objects marked no-store) and three daemons with the
bundled configuration (cache on, server connection pool of 20):

- "before": the build named by --before, from before the dashboard (no
  sampling timer);
- "sampling": the daemon measured, nobody looking at the dashboard (the
  timer still samples every second);
- "watched": the same daemon while a client polls dashboard.json every two
  seconds, as an open dashboard does.

Each round measures the three in turn with wrk, the order reversed every
other round so that drift over the run hits each alike. Besides requests
per second it takes the daemon's CPU time per request (from /proc), which
other load on the machine disturbs less. The report gives the medians, the
per-round ratios to "before" with their spread, the CPU each daemon spends
per second while idle (its timers; live threads only, so the workers
that served a poll and ended since are missed), the CPU one fetch of
dashboard.json costs, and on the last line

    dashboard-600B sampling/before=<ratio> watched/before=<ratio>
        cpu-per-request before/sampling=<ratio> before/watched=<ratio>

(one line; CPU ratios above 1 mean less CPU per request than "before").

    bench/dashboard_sampling.py --before PATH [--rounds 5] [--duration 5]
                                [--connections 20] [--idle 20] [--binary PATH]

Installs nothing: scripts/install-deps brings nginx-light and wrk.
"""
import base64
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402
from run import LOAD_CPU, PROXY_CPU, bench_arguments, fmt, median, rps_ratios, run_wrk  # noqa: E402

NAMES = ["before", "sampling", "watched"]
POLL_SECONDS = 2.0  # as the dashboard's script polls
USER, PASSWORD = "admin", "bench dashboard"


def crypt_hash(password):
    return subprocess.run(["openssl", "passwd", "-6", "-salt", "benchsaltvalue", password],
                          capture_output=True, text=True, check=True).stdout.strip()


class WatchedQuillrook(peers.Quillrook):
    """The bundled configuration with a known interface password for the
    local rule, so that a poller can log in with Basic."""

    def __init__(self, workdir, **kwargs):
        super().__init__(workdir, bundled=True, **kwargs)
        path = self.dir / "config.xml"
        text = path.read_text()
        marker = "<interface_user>admin</interface_user>\n      <interface_password/>"
        assert marker in text, "the bundled local rule changed"
        text = text.replace(marker, "<interface_user>admin</interface_user>\n      <interface_password>"
                            + crypt_hash(PASSWORD) + "</interface_password>", 1)
        path.write_text(text)


class Poller(threading.Thread):
    """Fetches dashboard.json through the proxy port every POLL_SECONDS, as
    the open dashboard page does (the whole hour first, then what is new)."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.stop_event = threading.Event()
        self.polls = self.failures = 0
        self.auth = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()

    def fetch(self, since):
        request = (f"GET http://quillrook.cfg/dashboard.json?since={since} HTTP/1.1\r\nHost: quillrook.cfg\r\n"
                   f"Authorization: Basic {self.auth}\r\nConnection: close\r\n\r\n")
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(request.encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return data

    def run(self):
        since = 0
        while not self.stop_event.is_set():
            try:
                answer = self.fetch(since)
                ok = answer.startswith(b"HTTP/1.1 200") and b'"samples"' in answer
                self.polls += ok
                self.failures += not ok
                since = int(time.time() * 1000) - 2000
            except OSError:
                self.failures += 1
            self.stop_event.wait(POLL_SECONDS)

    def stop(self):
        self.stop_event.set()
        self.join()


def cpu_seconds(pid):
    """utime + stime of a process, threads that ended included, from /proc."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_ns(pid):
    """Time the process's live threads have run, in nanoseconds (finer than
    the clock ticks of cpu_seconds, for the idle figure)."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # the thread ended meanwhile
    return total


def idle_cpu(servers, seconds):
    """Milliseconds of CPU each daemon spends per idle second (its timers)."""
    start = {name: run_ns(s.proc.pid) for name, s in servers.items()}
    time.sleep(seconds)
    return {name: (run_ns(s.proc.pid) - start[name]) / 1e6 / seconds for name, s in servers.items()}


def poll_cost(server, poller, polls=20):
    """Milliseconds of CPU one dashboard.json fetch costs the daemon, taken
    back to back (the idle figure misses the workers that ended since)."""
    start = run_ns(server.proc.pid)
    for _ in range(polls):
        poller.fetch(int(time.time() * 1000) - 2000)
    return (run_ns(server.proc.pid) - start) / 1e6 / polls


def measure_with_cpu(workdir, server, path, host, args, label):
    """measure() of run.py, with the daemon's CPU time per request."""
    if args.warmup:
        run_wrk(workdir, server.port, path, host, args.warmup, args.connections)
    before = cpu_seconds(server.proc.pid)
    r = run_wrk(workdir, server.port, path, host, args.duration, args.connections)
    spent = cpu_seconds(server.proc.pid) - before
    if r is None or not r["requests"]:
        print(f"  {label} wrk gave no result", flush=True)
        return None
    r["cpu_us"] = spent * 1e6 / r["requests"]
    print(f"  {label} {r['rps']:10.1f} req/s  p50 {r['p50']:7.2f} ms  p99 {r['p99']:7.2f} ms"
          f"  errors {r['errors']}  CPU {r['cpu_us']:6.1f} us/request", flush=True)
    return r


def spread(ratios):
    return f"rounds {min(ratios):.3f}..{max(ratios):.3f}" if ratios else "no rounds"


def main():
    ap = bench_arguments(__doc__, connections=20)
    ap.add_argument("--before", required=True, help="daemon built from before the dashboard")
    ap.add_argument("--idle", type=int, default=20, help="seconds of idle CPU measured before the load")
    ap.set_defaults(rounds=5)
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="qr-bench-dashboard-"))
    binary = args.binary or peers.build_release(work / "build.log")
    servers, poller = {}, None
    try:
        origin = peers.Nginx(work, cpu=LOAD_CPU, extra_directives="    add_header Cache-Control no-store;\n").start()
        servers["origin"] = origin
        servers["before"] = peers.Quillrook(work, cpu=PROXY_CPU, binary=args.before, name="before",
                                            bundled=True).start()
        servers["sampling"] = peers.Quillrook(work, cpu=PROXY_CPU, binary=binary, name="sampling",
                                              bundled=True).start()
        servers["watched"] = WatchedQuillrook(work, cpu=PROXY_CPU, binary=binary, name="watched").start()
        poller = Poller(servers["watched"].port)
        poller.start()

        daemons = {name: servers[name] for name in NAMES}
        if args.idle:
            spent = idle_cpu(daemons, args.idle)
            print(f"idle, CPU per second over {args.idle} s: " + "  ".join(f"{n} {spent[n]:.3f} ms" for n in NAMES),
                  flush=True)
        print(f"one dashboard.json fetch: {poll_cost(servers['watched'], poller):.2f} ms of CPU", flush=True)

        host = f"127.0.0.1:{origin.port}"
        path = f"http://{host}/600B"
        results = {name: [] for name in NAMES}
        for rnd in range(1, args.rounds + 1):
            print(f"round {rnd}/{args.rounds}", flush=True)
            order = NAMES if rnd % 2 else list(reversed(NAMES))
            for name in order:
                results[name].append(measure_with_cpu(work, servers[name], path, host, args, f"{name:10}"))
        poller.stop()
        print(f"\nmedians of {args.rounds} rounds, {args.duration} s each, {args.connections} keep-alive "
              f"connections; proxy on core {PROXY_CPU}, nginx and wrk on core {LOAD_CPU}; "
              f"dashboard.json polled {poller.polls} times ({poller.failures} failed)")
        summary, cpu = {}, {}
        for name in NAMES:
            rounds = results[name]
            line = f"  {name:10} {fmt(median([r and r['rps'] for r in rounds]), '{:.0f}'):>8} req/s"
            line += f"  p50 {fmt(median([r and r['p50'] for r in rounds]))} ms"
            line += f"  p99 {fmt(median([r and r['p99'] for r in rounds]))} ms"
            line += f"  CPU {fmt(median([r and r['cpu_us'] for r in rounds]), '{:.1f}')} us/request"
            if name != "before":
                ratios = rps_ratios(rounds, results["before"])
                summary[name] = median(ratios)
                line += f"  req/s /before {fmt(summary[name], '{:.3f}')} ({spread(ratios)})"
                # CPU per request, before / this: above 1 costs less
                cpu_ratios = [b["cpu_us"] / a["cpu_us"] for a, b in zip(rounds, results["before"])
                              if a and b and a["cpu_us"] > 0]
                cpu[name] = median(cpu_ratios)
                line += f"  CPU before/this {fmt(cpu[name], '{:.3f}')} ({spread(cpu_ratios)})"
            print(line)
        print(f"dashboard-600B sampling/before={fmt(summary['sampling'], '{:.3f}')} "
              f"watched/before={fmt(summary['watched'], '{:.3f}')} "
              f"cpu-per-request before/sampling={fmt(cpu['sampling'], '{:.3f}')} "
              f"before/watched={fmt(cpu['watched'], '{:.3f}')}")
        return 0
    finally:
        if poller and poller.is_alive():
            poller.stop()
        for server in servers.values():
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
