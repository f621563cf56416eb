#!/usr/bin/python3
"""Memory cache hits, side by side with Squid's memory cache and with
direct nginx.

Starts the nginx origin of run.py (its files dated ten days back, so that
both caches hold them fresh by their Last-Modified heuristics), a release
build of the daemon with its bundled memory cache on, and Squid with a
64 MB cache_mem. Each proxy is warmed with one request per object and must
then answer it from its cache (X-Cache: HIT), else the run stops. Within
each round every target is measured in turn on every object with wrk (50
keep-alive connections, proxy on core 0, nginx and wrk on core 1); the
report gives the medians of the rounds and the medians of the per-round
ratios.

The last line is the summary:
    cache-hit-600B quillrook/direct=<ratio> quillrook/squid=<ratio>

    bench/cache_hits.py [--rounds 3] [--duration 5] [--connections 50]

Installs nothing: scripts/install-deps --tests brings nginx-light, wrk and squid.
"""
import os
import re
import shutil
import socket
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402
import run  # noqa: E402

SIZES = ["600B", "100KB"]
TARGETS = ["direct", "quillrook", "squid"]


class CachingQuillrook(peers.Quillrook):
    """The daemon with the bundled configuration's memory cache left on."""

    def __init__(self, workdir, cpu=None, binary=peers.RELEASE_BINARY):
        super().__init__(workdir, cpu=cpu, binary=binary)
        path = self.dir / "config.xml"
        text = path.read_text()
        text = re.sub(r"(<cache>\s*(?:<!--.*?-->\s*)?<enabled>)false(</enabled>)", r"\1true\2",
                      text, count=1, flags=re.S)
        path.write_text(text)


class CachingSquid(peers.Squid):
    """Squid with a memory cache and no disk cache."""

    def __init__(self, workdir, cpu=None):
        super().__init__(workdir, cpu)
        conf = self.dir / "squid.conf"
        text = conf.read_text()
        text = text.replace("cache deny all\n", "")
        text = text.replace("cache_mem 0 MB\n", "cache_mem 64 MB\nmaximum_object_size_in_memory 1 MB\n")
        conf.write_text(text)


def fetch_head(port, url, host):
    """The response head of one proxy-form GET, read to the end of the body."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def warm(port, url, host, name):
    """Fetches until the proxy answers from its cache; False when it never does."""
    for _ in range(5):
        head = fetch_head(port, url, host)
        if re.search(r"(?im)^X-Cache:.*HIT", head):
            return True
        time.sleep(0.2)
    print(f"{name}: {url} is not answered from the cache:\n{head}", file=sys.stderr)
    return False


def main():
    ap = run.bench_arguments(__doc__)
    args = ap.parse_args()

    for tool in ("nginx", "wrk", "squid"):
        if shutil.which(tool) is None:
            print(f"{tool} is missing: run scripts/install-deps --tests first", file=sys.stderr)
            return 1

    work = Path(tempfile.mkdtemp(prefix="qr-bench-cache-"))
    os.chmod(work, 0o755)
    binary = args.binary or peers.build_release(work / "build.log")
    servers = {}
    try:
        origin = peers.Nginx(work, cpu=run.LOAD_CPU)
        old = time.time() - 10 * 86400
        for label in peers.OBJECTS:
            os.utime(origin.dir / "www" / label, (old, old))
        servers["direct"] = origin.start()
        servers["quillrook"] = CachingQuillrook(work, cpu=run.PROXY_CPU, binary=binary).start()
        servers["squid"] = CachingSquid(work, cpu=run.PROXY_CPU).start()
        host = f"127.0.0.1:{origin.port}"
        for name in ("quillrook", "squid"):
            for size in SIZES:
                if not warm(servers[name].port, f"http://{host}/{size}", host, name):
                    return 1

        results = {s: {t: [] for t in TARGETS} for s in SIZES}
        for rnd in range(1, args.rounds + 1):
            print(f"round {rnd}/{args.rounds}", flush=True)
            for target in TARGETS:
                for size in SIZES:
                    path = f"/{size}" if target == "direct" else f"http://{host}/{size}"
                    results[size][target].append(
                        run.measure(work, servers[target].port, path, host, args, f"{target:10} {size:6}"))

        print()
        print(f"memory cache hits: medians of {args.rounds} rounds, {args.duration} s each, "
              f"{args.connections} keep-alive connections; proxy on core {run.PROXY_CPU}, "
              f"nginx and wrk on core {run.LOAD_CPU}")
        for size in SIZES:
            print(f"\n{size}")
            print(f"  {'target':10} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'errors':>7} {'/direct':>8} {'/squid':>8}")
            for target in TARGETS:
                rounds = results[size][target]
                rps = run.median([r and r["rps"] for r in rounds])
                p50 = run.median([r and r["p50"] for r in rounds])
                p99 = run.median([r and r["p99"] for r in rounds])
                errors = sum(r["errors"] for r in rounds if r)
                to_direct = run.median(run.rps_ratios(rounds, results[size]["direct"]))
                to_squid = run.median(run.rps_ratios(rounds, results[size]["squid"]))
                print(f"  {target:10} {run.fmt(rps, '{:.0f}'):>10} {run.fmt(p50):>8} {run.fmt(p99):>8}"
                      f" {errors:>7} {run.fmt(to_direct):>8} {run.fmt(to_squid):>8}")
        print()
        small = results["600B"]
        print(f"cache-hit-600B quillrook/direct={run.fmt(run.median(run.rps_ratios(small['quillrook'], small['direct'])))}"
              f" quillrook/squid={run.fmt(run.median(run.rps_ratios(small['quillrook'], small['squid'])))}")
        return 0
    finally:
        for server in servers.values():
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
