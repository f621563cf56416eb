#!/usr/bin/python3
"""Cost of a large URL filter: 600 B forwarded through the daemon with
1,000 URL-filter deny rules that never match, against the same daemon
without rules.

Starts an nginx origin and two release daemons (cache off, as in run.py):
"no-rules" with the bundled configuration and "1000-rules" with 500 host
and 500 path deny rules added to the URL filter. Each round measures both
in turn with wrk; the report gives the medians and, on the last line,

    url-rules-600B 1000-rules/no-rules=<ratio>

    bench/url_rules.py [--rounds 3] [--duration 5] [--connections 50] [--binary PATH]

Installs nothing: scripts/install-deps brings nginx-light and wrk.
"""
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402
from run import LOAD_CPU, PROXY_CPU, bench_arguments, fmt, measure_rounds, median, rps_ratios  # noqa: E402

RULES = 1000


def deny_rules(count):
    """Rules a request to the benchmark's origin never matches."""
    out = []
    for i in range(count):
        host, path = (f"^h{i}\\.blocked\\.example$", "") if i % 2 == 0 else ("", f"^/nope/{i}/")
        out.append(f"<deny><enabled>true</enabled><comment>bench {i}</comment><profiles/>"
                   f"<host>{host}</host><file>{path}</file><addresses/><template/></deny>")
    return "\n".join(out)


class RuledQuillrook(peers.Quillrook):
    def __init__(self, workdir, rules, **kwargs):
        super().__init__(workdir, **kwargs)
        path = self.dir / "config.xml"
        text = path.read_text()
        path.write_text(text.replace("</url-filtering>", deny_rules(rules) + "\n</url-filtering>", 1))


def main():
    ap = bench_arguments(__doc__)
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="qr-bench-rules-"))
    binary = args.binary or peers.build_release(work / "build.log")
    servers = {}
    try:
        origin = peers.Nginx(work, cpu=LOAD_CPU).start()
        servers["origin"] = origin
        servers["no-rules"] = peers.Quillrook(work, cpu=PROXY_CPU, binary=binary,
                                              name="no-rules").start()
        servers["1000-rules"] = RuledQuillrook(work, RULES, cpu=PROXY_CPU, binary=binary,
                                               name="1000-rules").start()
        host = f"127.0.0.1:{origin.port}"
        path = f"http://{host}/600B"
        results = measure_rounds(work, servers, ["no-rules", "1000-rules"], path, host, args)
        ratios = rps_ratios(results["1000-rules"], results["no-rules"])
        print(f"url-rules-600B 1000-rules/no-rules={fmt(median(ratios))}")
        return 0
    finally:
        for server in servers.values():
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
