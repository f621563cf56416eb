#!/usr/bin/python3
"""Forwarding throughput and latency, side by side with the peer proxies.

Starts an nginx origin serving 600 B, 100 KB and 1 MiB objects, a release
build of the daemon (cache off), Squid (cache off), Privoxy (filters off)
and tinyproxy, each on its own loopback port with its own temporary files.
The daemon runs with its defaults (no -b: socket buffers left to the
kernel's autotuning); "qr-8k" is the same daemon with fixed 8 KiB socket
buffers (-b 8192:8192).
The proxy under test runs pinned to core 0, nginx and wrk to core 1. wrk
sends absolute-form requests through 50 keep-alive connections. Within each
round every proxy is measured in turn on every object; the report gives the
medians of the rounds: requests per second, p50 and p99 latency, and the
ratio to direct nginx and to Squid (median of the per-round ratios).

The last line is the summary:
    forward-600B quillrook/squid=<ratio> quillrook/privoxy=<ratio>

    bench/run.py [--rounds 3] [--duration 5] [--connections 50]

Installs nothing: scripts/install-deps --tests brings nginx-light, wrk, squid,
privoxy and tinyproxy.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402

PROXY_CPU, LOAD_CPU = 0, 1
TARGETS = ["direct", "quillrook", "qr-8k", "squid", "privoxy", "tinyproxy"]
# The default row runs without -b (socket buffers left to the kernel's
# autotuning); qr-8k asks for fixed 8 KiB buffers on every socket, which
# caps each connection's window on loopback.
FIXED_8K_ARGS = ["-b", "8192:8192"]

# wrk.path in absolute form makes wrk send proxy-form requests; the result
# line is parsed by run_wrk.
LUA = """
wrk.method = "GET"
wrk.path = "{path}"
wrk.headers["Host"] = "{host}"
wrk.headers["Connection"] = "keep-alive"

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d "
    .. "connect=%d read=%d write=%d status=%d timeout=%d bytes=%d\\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout, summary.bytes))
end
"""


def run_wrk(workdir, port, path, host, duration, connections):
    script = Path(workdir) / "req.lua"
    script.write_text(LUA.format(path=path, host=host))
    argv = peers.pinned(LOAD_CPU, ["wrk", "-t1", f"-c{connections}", f"-d{duration}s",
                                   "--timeout", "10s", "-s", str(script),
                                   f"http://127.0.0.1:{port}/"])
    out = subprocess.run(argv, capture_output=True, text=True, timeout=duration + 60).stdout
    for line in out.splitlines():
        if line.startswith("RESULT "):
            r = dict(kv.split("=") for kv in line.split()[1:])
            r = {k: int(v) for k, v in r.items()}
            errors = r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"]
            ok = r["requests"] - r["status"]
            return {"rps": ok / (r["duration_us"] / 1e6), "p50": r["p50_us"] / 1000,
                    "p99": r["p99_us"] / 1000, "errors": errors, "requests": r["requests"]}
    return None


def measure(workdir, port, path, host, args, label, unit="req/s"):
    """One wrk run of args.duration after an optional warm-up, reported on
    one line; None when wrk gave no result."""
    if args.warmup:
        run_wrk(workdir, port, path, host, args.warmup, args.connections)
    r = run_wrk(workdir, port, path, host, args.duration, args.connections)
    if r is None:
        print(f"  {label} wrk gave no result", flush=True)
    else:
        print(f"  {label} {r['rps']:10.1f} {unit}  p50 {r['p50']:7.2f} ms  p99 {r['p99']:7.2f} ms"
              f"  errors {r['errors']}", flush=True)
    return r


def bench_arguments(doc, connections=50, binary_help=""):
    """The options every side-by-side benchmark takes; a script adds its own."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5, help="seconds per measurement")
    ap.add_argument("--warmup", type=int, default=1, help="seconds of unmeasured load before each measurement")
    ap.add_argument("--connections", type=int, default=connections)
    ap.add_argument("--binary", help="daemon to measure (default: release build in build-release/)" + binary_help)
    return ap


def measure_rounds(workdir, servers, names, path, host, args):
    """Each round measures the named servers in turn on one path; prints
    each one's median and returns the per-round results by name."""
    results = {name: [] for name in names}
    for rnd in range(1, args.rounds + 1):
        print(f"round {rnd}/{args.rounds}", flush=True)
        for name in names:
            results[name].append(measure(workdir, servers[name].port, path, host, args, f"{name:10}"))
    for name, rounds in results.items():
        print(f"{name:10} median {fmt(median([r and r['rps'] for r in rounds]), '{:.0f}')} req/s")
    return results


def rps_ratios(rounds_a, rounds_b):
    """Per-round throughput ratios a/b of the rounds both completed."""
    return [a["rps"] / b["rps"] for a, b in zip(rounds_a, rounds_b) if a and b and b["rps"] > 0]


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, pattern="{:.2f}"):
    return "n/a" if v is None else pattern.format(v)


def main():
    ap = bench_arguments(__doc__)
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    ap.add_argument("--bundled", action="store_true",
                    help="run the daemon with the bundled configuration as installed (cache on, pool of 20); "
                         "the origin marks its objects no-store so that no proxy answers from a cache")
    ap.add_argument("--sizes", default=",".join(peers.OBJECTS), help="comma-separated subset of " + ",".join(peers.OBJECTS))
    ap.add_argument("--targets", default=",".join(TARGETS),
                    help="comma-separated subset of " + ",".join(TARGETS) + " (direct and squid are always run)")
    args = ap.parse_args()
    sizes = [s for s in peers.OBJECTS if s in args.sizes.split(",")]
    wanted = set(args.targets.split(",")) | {"direct", "squid"}
    targets = [t for t in TARGETS if t in wanted]

    for tool in ("nginx", "wrk", "squid", "privoxy", "tinyproxy", "cmake"):
        if shutil.which(tool) is None:
            print(f"{tool} is missing: run scripts/install-deps --tests first", file=sys.stderr)

    work = Path(tempfile.mkdtemp(prefix="qr-bench-"))
    os.chmod(work, 0o755)
    binary = args.binary
    if binary is None:
        print("building the release daemon in build-release/ ...", flush=True)
        binary = peers.build_release(work / "build.log")

    servers = {}
    origin = None
    try:
        no_store = "    add_header Cache-Control no-store;\n" if args.bundled else ""
        origin = peers.Nginx(work, cpu=LOAD_CPU, extra_directives=no_store).start()
        servers["direct"] = origin
        candidates = [("quillrook", lambda: peers.Quillrook(work, cpu=PROXY_CPU, binary=binary,
                                                            bundled=args.bundled)),
                      ("qr-8k", lambda: peers.Quillrook(work, cpu=PROXY_CPU, binary=binary, extra=FIXED_8K_ARGS,
                                                        name="qr-8k", bundled=args.bundled))]
        candidates += [(n, (lambda c=c: c(work, cpu=PROXY_CPU))) for n, c in peers.PEERS.items()]
        for name, make in candidates:
            if name not in targets:
                continue
            try:
                servers[name] = make().start()
            except (RuntimeError, OSError) as e:
                print(f"{name}: could not start, left out: {e}", file=sys.stderr)

        host = f"127.0.0.1:{origin.port}"
        # results[size][target] = list of per-round dicts (None when it failed)
        results = {s: {t: [] for t in TARGETS} for s in sizes}
        for rnd in range(1, args.rounds + 1):
            print(f"round {rnd}/{args.rounds}", flush=True)
            for target in targets:
                server = servers.get(target)
                for size in sizes:
                    if server is None or (server.proc and server.proc.poll() is not None):
                        results[size][target].append(None)
                        continue
                    path = f"/{size}" if target == "direct" else f"http://{host}/{size}"
                    results[size][target].append(
                        measure(work, server.port, path, host, args, f"{target:10} {size:6}"))

        print()
        print(f"medians of {args.rounds} rounds, {args.duration} s each, {args.connections} keep-alive "
              f"connections; proxy on core {PROXY_CPU}, nginx and wrk on core {LOAD_CPU}")
        summary = {}
        for size in sizes:
            print(f"\n{size}")
            print(f"  {'proxy':10} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'errors':>7} {'/direct':>8} {'/squid':>8}")
            for target in targets:
                rounds = results[size][target]

                def ratio_to(base):
                    per_round = []
                    for mine, theirs in zip(rounds, results[size][base]):
                        if mine and theirs and theirs["rps"] > 0:
                            per_round.append(mine["rps"] / theirs["rps"])
                    return median(per_round)

                rps = median([r and r["rps"] for r in rounds])
                p50 = median([r and r["p50"] for r in rounds])
                p99 = median([r and r["p99"] for r in rounds])
                errors = sum(r["errors"] for r in rounds if r)
                to_direct, to_squid = ratio_to("direct"), ratio_to("squid")
                summary[(size, target)] = {"squid": to_squid, "privoxy": ratio_to("privoxy")}
                print(f"  {target:10} {fmt(rps, '{:.0f}'):>10} {fmt(p50):>8} {fmt(p99):>8} {errors:>7}"
                      f" {fmt(to_direct):>8} {fmt(to_squid):>8}")
        print()
        q = summary.get(("600B", "quillrook"), {"squid": None, "privoxy": None})
        print(f"forward-600B quillrook/squid={fmt(q['squid'])} quillrook/privoxy={fmt(q['privoxy'])}")
        return 0
    finally:
        for server in servers.values():
            server.stop()
        if origin is not None:
            origin.stop()
        if args.keep:
            print(f"files kept in {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
