#!/usr/bin/python3
"""Cost of category rating: 600 B forwarded through the daemon with the
category-rating plug-in rating every request against a 1,000,000-entry
category database (the stand-in rating library), against the same daemon
without the plug-in.

Starts an nginx origin and two release daemons (cache off, as in run.py):
"plugin-off" with an empty module directory and "rating" with the plug-in
switched on, one rule naming the database's category, and the library
files and the database already installed (no update server). Each round
measures both in turn with wrk; the report gives the medians and, on the
last line,

    gradix-600B rating/plugin-off=<ratio>

    bench/gradix_rating.py [--rounds 3] [--duration 5] [--connections 50] [--entries 1000000]
                           [--binary PATH]

Installs nothing: scripts/install-deps brings nginx-light and wrk. The
plug-in and the stand-in libraries are built beside the release daemon.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402
from run import LOAD_CPU, PROXY_CPU, bench_arguments, fmt, measure_rounds, median, rps_ratios  # noqa: E402

VENDOR_FILES = ["libwfcore.so", "libotcore.so", "libasunicode.so", "libasregex.so", "ashttprbl.mdl",
                "ashttpph.mdl", "ashttpf.mdl", "ashttpdsp.mdl", "ashttpbr.mdl", "libWebFiltering.so",
                "libbdnc.so", "bdnc.ini"]
GRADIX_TARGETS = ["gradix", "gradix_webfiltering", "gradix_updatesdk"]


def build_plugin(build_dir, log):
    with open(log, "ab") as out:
        subprocess.run(["cmake", "--build", str(build_dir), "-j2", "--target", *GRADIX_TARGETS],
                       stdout=out, stderr=subprocess.STDOUT, check=True)


def write_database(path, entries):
    """Domains, URL prefixes and words, none of which the benchmark's
    origin (127.0.0.1) matches: every request costs a full look-up."""
    with open(path, "w") as out:
        out.write("# benchmark database\n")
        for i in range(entries):
            if i % 10 == 9:
                out.write(f"url site{i}.bench.example/path/{i}/ Gambling\n")
            else:
                out.write(f"domain site{i}.bench.example Gambling\n")
        out.write("word poker Gambling\n")


def install_home(home, build_dir, entries):
    """The installation directory as an update would have left it."""
    lib = home / "gradix"
    (lib / "parental_sig").mkdir(parents=True)
    (home / "updatelibs").mkdir()
    for d in (home, lib, lib / "parental_sig", home / "updatelibs"):
        os.chmod(d, 0o750)
    for name in VENDOR_FILES:
        (lib / name).write_text(f"vendor file {name}\n")
    shutil.copy(build_dir / "gradix-standin" / "libWebFiltering.so", lib / "libWebFiltering.so")
    shutil.copy(build_dir / "gradix-standin" / "libbdupdatesdk.so", home / "updatelibs" / "libbdupdatesdk.so")
    write_database(lib / "parental_sig" / "categories.db", entries)


GRADIX_CONFIG = """<gradix>
    <enabled>true</enabled><heuristics>true</heuristics><update_url/>
    <category><enabled>true</enabled><comment>bench</comment><categories>Gambling</categories>
      <add_profiles>gambling</add_profiles><remove_profiles/></category>
  </gradix>"""


# Refuses rated sites only: shows when the library is in force.
URL_FILTER_RULE = ("<deny><enabled>true</enabled><comment>gambling</comment><profiles>gambling</profiles>"
                   "<host/><file/><addresses/><template/></deny>\n")


class RatingQuillrook(peers.Quillrook):
    def __init__(self, workdir, build_dir, **kwargs):
        # The plug-in is loaded only from a directory no other account can change.
        modules = Path(workdir) / "rating-modules"
        modules.mkdir(mode=0o755)
        shutil.copy(build_dir / "modules" / "gradix.so", modules / "gradix.so")
        shutil.copy(build_dir / "modules" / "gradix.xml", modules / "gradix.xml")
        kwargs["extra"] = list(kwargs.get("extra", ())) + ["-m", str(modules)]
        super().__init__(workdir, **kwargs)
        path = self.dir / "config.xml"
        text = path.read_text().replace("</url-filtering>", URL_FILTER_RULE + "</url-filtering>", 1)
        # The bundled configuration has the section, switched off.
        path.write_text(re.sub(r"<gradix>.*?</gradix>", GRADIX_CONFIG, text, count=1, flags=re.S))


def wait_loaded(server, timeout=300):
    """The database is read when the update thread starts the library: a
    rated site is refused from then on."""
    import time
    import urllib.error
    import urllib.request
    opener = urllib.request.build_opener(urllib.request.ProxyHandler(
        {"http": f"http://127.0.0.1:{server.port}"}))
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            opener.open("http://site0.bench.example/", timeout=10)
        except urllib.error.HTTPError as e:
            if e.code == 403:
                return True
        except OSError:
            pass
        time.sleep(0.5)
    return False


def main():
    ap = bench_arguments(__doc__, binary_help="; the plug-in and the stand-ins are taken, as built, "
                                              "from its build directory")
    ap.add_argument("--entries", type=int, default=1_000_000)
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="qr-bench-gradix-"))
    binary = Path(args.binary or peers.build_release(work / "build.log")).resolve()
    build_dir = binary.parent
    servers = {}
    try:
        if not args.binary:
            build_plugin(build_dir, work / "build.log")
        home = work / "home"
        install_home(home, build_dir, args.entries)
        os.environ["QUILLROOK_HOME"] = str(home)
        # Both daemons keep root: the installation directory is root's.
        common = dict(cpu=PROXY_CPU, binary=binary)
        origin = peers.Nginx(work, cpu=LOAD_CPU).start()
        servers["origin"] = origin
        servers["plugin-off"] = peers.Quillrook(work, name="plugin-off", extra=["-u", "root"], **common).start()
        rating = RatingQuillrook(work, build_dir, name="rating", extra=["-u", "root"], **common)
        servers["rating"] = rating.start()
        if not wait_loaded(rating):
            print("the rating library did not start:\n" + rating.output()[-3000:])
            return 1
        host = f"127.0.0.1:{origin.port}"
        path = f"http://{host}/600B"
        results = measure_rounds(work, servers, ["plugin-off", "rating"], path, host, args)
        ratios = rps_ratios(results["rating"], results["plugin-off"])
        print(f"gradix-600B rating/plugin-off={fmt(median(ratios))}")
        return 0
    finally:
        for server in servers.values():
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
