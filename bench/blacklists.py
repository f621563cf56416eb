#!/usr/bin/python3
"""URL blacklists at the scale of real category lists: load time, resident
memory added, and 600 B forwarded with the lists in force against the same
daemon without them.

Generates 2,000,000 domains and 500,000 URLs in 60 categories, then starts
an nginx origin and two release daemons (cache off, as in run.py):
"no-lists" with the bundled configuration and "lists" with the URL
blacklists on and one block rule naming all 60 categories. Requests go to
a four-label host name that no list holds, so every request is checked
against every category and passes; both daemons resolve that name from a
private hosts file (nss_wrapper), so they differ only in the lists. The
report ends with

    blacklists-load domains=<n> urls=<n> load=<s> rss-added=<MiB> bytes-per-entry=<n>
    blacklists-600B lists/no-lists=<ratio>

    bench/blacklists.py [--domains 2000000] [--urls 500000] [--categories 60]
                        [--rounds 3] [--duration 5] [--warmup 1] [--connections 50] [--binary PATH]

Installs nothing: scripts/install-deps brings nginx-light, wrk and
libnss-wrapper.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402
from run import LOAD_CPU, PROXY_CPU, bench_arguments, fmt, measure_rounds, median, rps_ratios  # noqa: E402

HOST = "www.shop.bench-origin.example"
WORDS = ("shop", "news", "game", "play", "bet", "cloud", "media", "stream", "ads", "track", "cdn", "mail",
         "photo", "video", "music", "search", "social", "deal", "free", "best")
TLDS = ("com", "net", "org", "info", "de", "co.uk", "ru", "io", "fr", "nl")


def domain_name(i):
    """A distinct domain for every i, with one to three labels before the TLD."""
    word, tld = WORDS[i % len(WORDS)], TLDS[(i // len(WORDS)) % len(TLDS)]
    if i % 3 == 0:
        return f"{word}{i}.{tld}"
    if i % 3 == 1:
        return f"www.{word}{i}.{tld}"
    return f"{WORDS[(i // 7) % len(WORDS)]}.{word}{i}.{tld}"


def generate(directory, domains, urls, categories):
    """The list tree; returns its size in bytes."""
    directory.mkdir(parents=True, exist_ok=True)
    total = 0
    for c in range(categories):
        category = directory / f"category{c:02d}"
        category.mkdir()
        lines = [domain_name(i) for i in range(c, domains, categories)]
        text = "\n".join(lines) + "\n"
        (category / "domains").write_text(text)
        total += len(text)
        # two path prefixes per site; the sites are not in the domains files
        lines = [f"u{j // 2}.{domain_name(j // 2)}/{WORDS[j % len(WORDS)]}/{j}/"
                 for j in range(c, urls, categories)]
        text = "\n".join(lines) + "\n"
        (category / "urls").write_text(text)
        total += len(text)
    return total


class ListedQuillrook(peers.Quillrook):
    def __init__(self, workdir, lists, categories, **kwargs):
        super().__init__(workdir, **kwargs)
        path = self.dir / "config.xml"
        text = path.read_text()
        names = ",".join(f"category{c:02d}" for c in range(categories))
        rule = (f"<deny><enabled>true</enabled><comment>bench</comment><profiles/>"
                f"<categories>{names}</categories><template/></deny>")
        text = re.sub(r"<urlblacklist>.*?</urlblacklist>",
                      "<urlblacklist><enabled>true</enabled><deny_by_default>false</deny_by_default>"
                      f"<blacklist_dir>{lists}</blacklist_dir><template/>{rule}</urlblacklist>",
                      text, count=1, flags=re.S)
        path.write_text(text)

    def command(self):
        # the activity log gets the URL blacklist lines: the load time is read there
        argv = super().command()
        argv[argv.index("-d") + 1] = str(0x100000)
        return argv

    def loaded(self):
        """(seconds the daemon took to read the lists, table bytes) once
        the lists are in force, else None."""
        try:
            log = (self.dir / "quillrook.log").read_text(errors="replace")
        except OSError:
            return None
        m = re.search(r"(\d+) bytes, read in ([\d.]+) s", log)
        return (float(m.group(2)), int(m.group(1))) if m else None


def nss_environment(workdir):
    """The origin's name for both daemons, from a private hosts file."""
    out = subprocess.run(["dpkg", "-L", "libnss-wrapper"], capture_output=True, text=True).stdout
    library = next((l for l in out.splitlines() if l.endswith("/libnss_wrapper.so")), None)
    if not library:
        sys.exit("libnss-wrapper is not installed (scripts/install-deps --tests)")
    hosts = Path(workdir) / "hosts"
    hosts.write_text(f"127.0.0.1 localhost {HOST}\n")
    return {"LD_PRELOAD": library, "NSS_WRAPPER_HOSTS": str(hosts)}


def start_with(env, server):
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    try:
        return server.start()
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def main():
    ap = bench_arguments(__doc__)
    ap.add_argument("--domains", type=int, default=2_000_000)
    ap.add_argument("--urls", type=int, default=500_000)
    ap.add_argument("--categories", type=int, default=60)
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="qr-bench-bl-"))
    binary = args.binary or peers.build_release(work / "build.log")
    servers = {}
    try:
        started = time.monotonic()
        size = generate(work / "lists", args.domains, args.urls, args.categories)
        print(f"generated {args.domains} domains and {args.urls} urls in {args.categories} categories "
              f"({size / 2**20:.0f} MiB) in {time.monotonic() - started:.1f} s", flush=True)
        env = nss_environment(work)
        origin = peers.Nginx(work, cpu=LOAD_CPU).start()
        servers["origin"] = origin
        servers["no-lists"] = start_with(env, peers.Quillrook(work, cpu=PROXY_CPU, binary=binary,
                                                               name="no-lists"))
        listed = ListedQuillrook(work, work / "lists", args.categories, cpu=PROXY_CPU, binary=binary, name="lists")
        started = time.monotonic()
        servers["lists"] = start_with(env, listed)
        while listed.loaded() is None and time.monotonic() - started < 300 and listed.proc.poll() is None:
            time.sleep(0.05)
        wall = time.monotonic() - started
        if listed.loaded() is None:
            print(f"the lists were not loaded (daemon exit status {listed.proc.poll()}):\n"
                  + listed.output()[-2000:])
            return 1
        read_s, table_bytes = listed.loaded()
        time.sleep(1)
        added_kib = servers["lists"].rss_kib() - servers["no-lists"].rss_kib()
        entries = args.domains + args.urls
        print(f"lists read in {read_s:.2f} s ({wall:.2f} s from start to lists in force); "
              f"table {table_bytes / 2**20:.1f} MiB; resident memory added {added_kib / 1024:.1f} MiB "
              f"= {added_kib * 1024 / entries:.0f} bytes per entry", flush=True)

        path = f"http://{HOST}:{origin.port}/600B"
        host = f"{HOST}:{origin.port}"
        results = measure_rounds(work, servers, ["no-lists", "lists"], path, host, args)
        ratios = rps_ratios(results["lists"], results["no-lists"])
        print(f"blacklists-load domains={args.domains} urls={args.urls} load={read_s:.2f} "
              f"rss-added={added_kib / 1024:.1f} bytes-per-entry={added_kib * 1024 / entries:.0f}")
        print(f"blacklists-600B lists/no-lists={fmt(median(ratios))}")
        return 0
    finally:
        for server in servers.values():
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
