#!/usr/bin/python3
"""Cost of the keyword filter: 100 KB HTML pages of varied text through the
daemon with a 1,000-phrase weighted list, side by side with the same
daemon without keyword rules and with e2guardian scanning the same phrases.

Starts an nginx origin serving generated HTML pages (text/html, sentences
drawn from a vocabulary of a few thousand words, so that many phrases
occur and the scanners meet realistic text), then three proxies, each
pinned to core 0 in turn with nginx and wrk on core 1:

- "unfiltered": the release daemon with the bundled configuration (no
  keyword rules, responses streamed);
- "keyword": the same daemon with 1,000 keyword rules (weights from -5 to
  10; the threshold is out of reach, so every page is scored and passes);
- "e2guardian": the Debian package with a private configuration in the
  temporary directory, direct to the origin, content scanning on, its
  weighted phrase list holding the same 1,000 phrases and weights, the
  naughtiness limit out of reach.

Each round measures the three on each page with wrk (proxy-form requests,
keep-alive). The report gives medians of pages per second and, on the last
line, the medians of the per-round ratios:

    keyword-100KB keyword/e2guardian=<ratio> keyword/unfiltered=<ratio>

    bench/keyword_scan.py [--rounds 3] [--duration 5] [--connections 20] [--binary PATH]

Installs nothing: scripts/install-deps brings nginx-light, wrk and e2guardian.
"""
import random
import re
import shutil
import sys
import tempfile
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402
from run import LOAD_CPU, PROXY_CPU, bench_arguments, fmt, measure, median, rps_ratios  # noqa: E402

PHRASES = 1000
PAGE_BYTES = 100 * 1024
PAGES = 3
THRESHOLD = 100000000


def vocabulary(rng, count=4000):
    """Pronounceable lower-case words of 2 to 4 syllables, all different."""
    onsets = ["b", "c", "d", "f", "g", "h", "l", "m", "n", "p", "r", "s", "t", "v", "st", "tr", "pl", "gr"]
    vowels = ["a", "e", "i", "o", "u", "ea", "ou", "ai"]
    codas = ["", "", "n", "r", "s", "l", "nd", "st"]
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice(onsets) + rng.choice(vowels) + rng.choice(codas)
                          for _ in range(rng.randint(2, 4))))
    return sorted(words)


def zipf_choice(rng, words):
    # frequent words are frequent, as in real text
    return words[min(int(rng.paretovariate(1.1)) - 1, len(words) - 1)]


def page(rng, words, size):
    parts = ["<!DOCTYPE html>\n<html><head><title>", " ".join(rng.choice(words) for _ in range(5)),
             "</title></head>\n<body>\n"]
    length = sum(len(p) for p in parts)
    while length < size - 64:
        sentences = []
        for _ in range(rng.randint(2, 6)):
            sentence = " ".join(zipf_choice(rng, words) if rng.random() < 0.7 else rng.choice(words)
                                for _ in range(rng.randint(6, 20)))
            sentences.append(sentence.capitalize() + ".")
        paragraph = "<p>" + " ".join(sentences) + "</p>\n"
        parts.append(paragraph)
        length += len(paragraph)
    parts.append("</body></html>\n")
    return "".join(parts).encode()[:size]


def phrases(rng, words):
    """1,000 phrases with weights: single words and word pairs, some of
    them found in the pages and some not."""
    out = {}
    while len(out) < PHRASES:
        text = rng.choice(words) if rng.random() < 0.6 else rng.choice(words) + " " + rng.choice(words)
        out[text] = rng.randint(-5, 10) or 1
    return out


class PageOrigin(peers.Nginx):
    """nginx serving the generated pages as text/html."""

    def __init__(self, workdir, pages, cpu=None):
        super().__init__(workdir, cpu)
        for name, body in pages.items():
            (self.dir / "www" / name).write_bytes(body)
        conf = self.dir / "nginx.conf"
        conf.write_text(conf.read_text().replace("default_type application/octet-stream;",
                                                 "default_type text/html;"))


def keyword_rules(weights):
    return "\n".join(f"<rule><enabled>true</enabled><comment>bench</comment><profiles/><mime/>"
                     f"<keyword>{text}</keyword><score>{score}</score></rule>" for text, score in weights.items())


class KeywordQuillrook(peers.Quillrook):
    def __init__(self, workdir, weights, **kwargs):
        super().__init__(workdir, **kwargs)
        path = self.dir / "config.xml"
        text = path.read_text()
        text = re.sub(r"<threshold>\d+</threshold>", f"<threshold>{THRESHOLD}</threshold>", text, count=1)
        text = text.replace("</keywords-filtering>", keyword_rules(weights) + "\n</keywords-filtering>", 1)
        path.write_text(text)


class E2guardian(peers.Server):
    """e2guardian from its Debian package with a private copy of its
    configuration: our port and files, no upstream proxy, the benchmark's
    phrases as the only phrase list."""
    name = "e2guardian"
    SYSTEM_DIR = Path("/etc/e2guardian")

    def __init__(self, workdir, weights, cpu=None):
        super().__init__(workdir, cpu)
        conf = self.dir / "etc"
        shutil.copytree(self.SYSTEM_DIR, conf)
        for path in conf.rglob("*"):
            if path.is_file():
                try:
                    text = path.read_text()
                except UnicodeDecodeError:
                    continue
                path.write_text(text.replace(str(self.SYSTEM_DIR), str(conf)))
        lists = conf / "lists"
        (lists / "weightedphraselist").write_text(
            "".join(f"<{text}><{score}>\n" for text, score in weights.items()))
        for name in ("bannedphraselist", "exceptionphraselist"):
            (lists / name).write_text("")
        main = conf / "e2guardian.conf"
        text = main.read_text()
        settings = {
            "filterports": str(self.port), "filterip": "127.0.0.1", "nodaemon": "on", "nologger": "on",
            "pidfilename": f"'{self.dir}/e2guardian.pid'", "loglocation": f"'{self.dir}/access.log'",
            "daemonuser": "'root'", "daemongroup": "'root'", "filecachedir": f"'{self.dir}'",
            "maxcontentfiltersize": "512", "maxcontentramcachescansize": "512", "logconnectionhandlingerrors": "off",
        }
        text = self.set_options(text, settings)
        main.write_text(text)
        group = conf / "e2guardianf1.conf"
        group.write_text(self.set_options(group.read_text(), {"naughtynesslimit": str(THRESHOLD)}))
        self.config = main

    @staticmethod
    def set_options(text, settings):
        for key, value in settings.items():
            line = f"{key} = {value}"
            text, n = re.subn(rf"(?m)^#?\s*{key}\s*=.*$", line, text, count=1)
            if n == 0:
                text += "\n" + line + "\n"
        return text

    def command(self):
        return ["e2guardian", "-N", "-c", str(self.config)]


def proxied_get(port, url):
    handler = urllib.request.ProxyHandler({"http": f"http://127.0.0.1:{port}"})
    with urllib.request.build_opener(handler).open(url, timeout=10) as answer:
        return answer.status, answer.read()


def main():
    ap = bench_arguments(__doc__, connections=20)
    args = ap.parse_args()

    rng = random.Random(20261213)
    words = vocabulary(rng)
    pages = {f"page{i}.html": page(rng, words, PAGE_BYTES) for i in range(PAGES)}
    weights = phrases(rng, words)

    work = Path(tempfile.mkdtemp(prefix="qr-bench-keyword-"))
    binary = args.binary or peers.build_release(work / "build.log")
    servers = {}
    try:
        origin = PageOrigin(work, pages, cpu=LOAD_CPU).start()
        servers["origin"] = origin
        servers["unfiltered"] = peers.Quillrook(work, cpu=PROXY_CPU, binary=binary,
                                                name="unfiltered").start()
        servers["keyword"] = KeywordQuillrook(work, weights, cpu=PROXY_CPU, binary=binary,
                                              name="keyword").start()
        servers["e2guardian"] = E2guardian(work, weights, cpu=PROXY_CPU).start()
        host = f"127.0.0.1:{origin.port}"
        names = ["unfiltered", "keyword", "e2guardian"]
        # every proxy passes the pages whole before anything is measured
        for name in names:
            for page_name, body in pages.items():
                status, got = proxied_get(servers[name].port, f"http://{host}/{page_name}")
                if status != 200 or got != body:
                    raise RuntimeError(f"{name} did not pass {page_name} whole ({status}, {len(got)} bytes)")
        results = {name: [] for name in names}
        for rnd in range(1, args.rounds + 1):
            print(f"round {rnd}/{args.rounds}", flush=True)
            for page_name in pages:
                path = f"http://{host}/{page_name}"
                for name in names:
                    results[name].append(measure(work, servers[name].port, path, host, args,
                                                 f"{page_name} {name:10}", unit="pages/s"))

        def ratios(a, b):
            return rps_ratios(results[a], results[b])

        for name in names:
            print(f"{name:10} median {fmt(median([r and r['rps'] for r in results[name]]), '{:.1f}')} pages/s")
        print(f"keyword-100KB keyword/e2guardian={fmt(median(ratios('keyword', 'e2guardian')))} "
              f"keyword/unfiltered={fmt(median(ratios('keyword', 'unfiltered')))}")
        return 0
    finally:
        for server in servers.values():
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
