"""The category-rating plug-in with the stand-in vendor libraries, against a
local nginx as the update server: signed downloads of the library files and
the database, ratings by URL and by page words through curl -x, rules that
add and remove profiles, and the statistics."""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from harness import BUILD_DIR, SOURCE_DIR, ScriptedOrigin, free_port, stop_process, wait_for_port, wait_until
from policy import BASE, TEST_HOSTS, PolicyProxy, Schema, access_rules, schema

PLUGIN = BUILD_DIR / "modules" / "gradix.so"
STANDIN = BUILD_DIR / "gradix-standin"
VENDOR_FILES = ["libwfcore.so", "libotcore.so", "libasunicode.so", "libasregex.so", "ashttprbl.mdl",
                "ashttpph.mdl", "ashttpf.mdl", "ashttpdsp.mdl", "ashttpbr.mdl", "libWebFiltering.so",
                "libbdnc.so", "bdnc.ini"]
HOSTS = TEST_HOSTS + ("casino.test", "words.test", "news.test", "newcasino.test")
DATABASE = """# test categories
domain  casino.test      Gambling
url     news.test/sport/ Sports
word    poker            Gambling
word    roulette         Gambling
"""

# The plug-in's own section, for the configuration builder.
schema().sections.update(Schema(SOURCE_DIR / "modules" / "gradix" / "section.xml").sections)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def sign_dir(directory, key, version=1):
    """Writes MANIFEST (sha256sum format, with a "version" line unless
    version is None) and its Ed25519 signature."""
    names = sorted(p.name for p in directory.iterdir() if p.is_file() and not p.name.startswith("MANIFEST"))
    lines = [f"{hashlib.sha256((directory / n).read_bytes()).hexdigest()}  {n}\n" for n in names]
    if version is not None:
        lines.insert(0, f"version {version}\n")
    (directory / "MANIFEST").write_text("".join(lines))
    openssl("pkeyutl", "-sign", "-inkey", str(key), "-rawin", "-in", str(directory / "MANIFEST"),
            "-out", str(directory / "MANIFEST.sig"))


class UpdateServer:
    """nginx serving <root>/gradix/lib (the vendor files and the update
    library) and <root>/gradix/update (the database), each with a signed
    manifest."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True)
        self.key = self.dir / "signing.pem"
        self.public_key = self.dir / "signing.pub"
        openssl("genpkey", "-algorithm", "ed25519", "-out", str(self.key))
        openssl("pkey", "-in", str(self.key), "-pubout", "-out", str(self.public_key))
        self.lib = self.dir / "www" / "gradix" / "lib"
        self.update = self.dir / "www" / "gradix" / "update"
        self.lib.mkdir(parents=True)
        self.update.mkdir(parents=True)
        for name in VENDOR_FILES:
            (self.lib / name).write_bytes(f"vendor file {name}\n".encode())
        shutil.copy(STANDIN / "libWebFiltering.so", self.lib / "libWebFiltering.so")
        shutil.copy(STANDIN / "libbdupdatesdk.so", self.lib / "libbdupdatesdk.so")
        (self.update / "categories.db").write_text(DATABASE)
        self.sign()
        self.port = free_port()
        self.proc = None

    def sign(self):
        sign_dir(self.lib, self.key)
        sign_dir(self.update, self.key)

    def publish(self, database, version):
        """A signed database update set; returns its files' bytes, to be
        served again later."""
        (self.update / "categories.db").write_text(database)
        sign_dir(self.update, self.key, version)
        return {p.name: p.read_bytes() for p in self.update.iterdir()}

    def serve(self, update_set):
        for name, data in update_set.items():
            (self.update / name).write_bytes(data)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/gradix/"

    def __enter__(self):
        (self.dir / "tmp").mkdir()
        conf = self.dir / "nginx.conf"
        temp = self.dir / "tmp"
        conf.write_text(f"""
user root;
daemon off;
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log {self.dir}/access.log;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{self.port};
        root {self.dir}/www;
    }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-p", str(self.dir), "-c", str(conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_for_port(self.port), (self.dir / "error.log").read_text()
        return self

    def __exit__(self, *exc):
        stop_process(self.proc, timeout=10)

    def requested(self, path):
        log = (self.dir / "access.log").read_text()
        return f"GET /gradix/{path} " in log


def html_origin():
    """Every page is HTML with two gambling words; ?ct= sets the type."""
    def script(conn, reader, method, target, headers):
        ct = target.split("ct=", 1)[1].replace("%20", " ") if "ct=" in target else "text/html"
        body = b"<html><body><p>Poker tonight, roulette tomorrow.</p></body></html>"
        conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Type: {ct}\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        return True
    return ScriptedOrigin(script)


def gradix_rules(*rules, update_url):
    return {"enabled": True, "heuristics": True, "update_url": update_url, "category": list(rules)}


class Proxy(PolicyProxy):
    """The daemon with the plug-in in its module directory and the update
    server's public key installed."""

    def __init__(self, server, home, **sections):
        home.mkdir(exist_ok=True)
        shutil.copy(server.public_key, home / "gradix-update.pub")
        sections.setdefault("access", access_rules())
        # Every category with debug: the ratings are logged at that level.
        super().__init__(hosts=HOSTS, home=home, args=("-d", str(0x0FFFFFFF)), **sections)
        modules = self.daemon.dir / "modules"
        shutil.copy(PLUGIN, modules / "gradix.so")
        shutil.copy(SOURCE_DIR / "modules" / "gradix" / "section.xml", modules / "gradix.xml")

    def statistics(self):
        # The hit counters are brought up to date when the page is drawn.
        self.curl(BASE + "stats")
        return self.curl(BASE + "stats").body.decode(errors="replace")

    def status(self, name):
        found = re.search(re.escape(name) + r"</td>\s*<td[^>]*>([^<]*)<", self.statistics())
        return found.group(1) if found else None

    def wait_status(self, name, text, timeout=30):
        """The first status that holds text: the library may already be
        retrying (and saying so) by the time it is read again."""
        seen = []

        def holds():
            seen.append(self.status(name) or "")
            return text in seen[-1]
        wait_until(holds, timeout=timeout, step=0.3)
        return seen[-1]


@pytest.fixture
def server(tmp_path):
    with UpdateServer(tmp_path / "server") as s:
        yield s


def test_missing_files_are_fetched_verified_and_the_update_rates_requests(server, tmp_path):
    home = tmp_path / "home"
    rule = {"categories": "Gambling", "add_profiles": "gambling"}
    deny = {"deny": [{"comment": "no gambling", "profiles": "gambling"}]}
    with html_origin() as origin, Proxy(server, home, gradix=gradix_rules(rule, update_url=server.url),
                                       url_filter=deny) as proxy:
        assert "Using updates released until" in proxy.wait_status("Update Status", "Using updates"), proxy.log()
        assert proxy.status("Library Status") == "Loaded", proxy.log()
        for name in VENDOR_FILES:
            assert (home / "gradix" / name).read_bytes() == (server.lib / name).read_bytes(), name
        assert (home / "updatelibs" / "libbdupdatesdk.so").exists()
        assert (home / "gradix" / "parental_sig" / "categories.db").read_text() == DATABASE
        assert oct((home / "gradix").stat().st_mode & 0o777) == "0o750"

        blocked = proxy.curl(origin.url("/", host="casino.test"))
        assert blocked.status == 403, (blocked, proxy.log())
        assert origin.count("/") == 0
        assert proxy.curl(origin.url("/", host="www.casino.test")).status == 403
        assert proxy.curl(origin.url("/x?ct=text/plain", host="origin.test")).status == 200

        stats = proxy.statistics()
        assert "WebProfiles" in stats
        assert re.search(r"Gambling</td><td>2 \(", stats), stats[stats.find("WebProfiles"):][:600]
        assert "gradix: Added Profile: gambling" in proxy.log()


def test_an_unrated_page_is_rated_by_its_words_for_the_next_request(server, tmp_path):
    rule = {"categories": "Gambling", "add_profiles": "gambling"}
    deny = {"deny": [{"comment": "no gambling", "profiles": "gambling"}]}
    with html_origin() as origin, Proxy(server, tmp_path / "home", gradix=gradix_rules(rule, update_url=server.url),
                                       url_filter=deny) as proxy:
        proxy.wait_status("Update Status", "Using updates")
        # Rated once the body is there: the page itself is already on its way.
        first = proxy.curl(origin.url("/poker.html", host="words.test"))
        assert first.status == 200 and b"Poker" in first.body
        assert "gradix: [url:words.test:%d/poker.html] categories discovered: Gambling" % origin.port in proxy.log()
        assert proxy.curl(origin.url("/poker.html", host="words.test")).status == 403
        # Only an exact text/html body is rated by its words.
        typed = origin.url("/typed.html?ct=text/html;%20charset=utf-8", host="words.test")
        assert proxy.curl(typed).status == 200
        assert proxy.curl(typed).status == 200
        # Other types are not held back for a rating.
        image = origin.url("/img?ct=image/png", host="words.test")
        assert proxy.curl(image).status == 200
        assert proxy.curl(image).status == 200


def test_a_rule_removes_profiles(server, tmp_path):
    access = access_rules()
    access["allow"][0]["add_profiles"] = "staff"
    rule = {"categories": "Sports,NoSuchCategory", "remove_profiles": "staff", "add_profiles": "sport"}
    deny = {"deny": [{"comment": "staff only", "profiles": "!staff"}]}
    with html_origin() as origin, Proxy(server, tmp_path / "home", access=access, url_filter=deny,
                                       gradix=gradix_rules(rule, update_url=server.url)) as proxy:
        proxy.wait_status("Update Status", "Using updates")
        assert proxy.curl(origin.url("/sport/results?ct=text/plain", host="news.test")).status == 403
        assert proxy.curl(origin.url("/weather?ct=text/plain", host="news.test")).status == 200
        assert "illegal category NoSuchCategory" in proxy.log()


def tamper(server):
    (server.lib / "libotcore.so").write_bytes(b"not what was signed\n")


def missing(server):
    (server.lib / "ashttpf.mdl").unlink()


def unsigned(server):
    (server.lib / "MANIFEST.sig").unlink()


def wrong_key(server):
    openssl("genpkey", "-algorithm", "ed25519", "-out", str(server.dir / "other.pem"))
    sign_dir(server.lib, server.dir / "other.pem")


@pytest.mark.parametrize("spoil, status, absent", [
    (tamper, "failed to verify libotcore.so", "libotcore.so"),
    (missing, "failed to download ashttpf.mdl", "ashttpf.mdl"),
    (unsigned, "failed to verify libwfcore.so", "libwfcore.so"),
    (wrong_key, "failed to verify libwfcore.so", "libwfcore.so"),
], ids=["tampered", "404", "unsigned", "wrong-key"])
def test_library_files_that_fail_are_refused(server, tmp_path, spoil, status, absent):
    home = tmp_path / "home"
    spoil(server)
    with Proxy(server, home, gradix=gradix_rules({"categories": "Gambling", "add_profiles": "g"},
                                                  update_url=server.url)) as proxy:
        assert proxy.wait_status("Library Status", status) == status, proxy.log()
        assert not (home / "gradix" / absent).exists()
        assert not (home / "gradix" / "libWebFiltering.so").exists()


def test_a_tampered_database_update_is_not_installed(server, tmp_path):
    home = tmp_path / "home"
    (server.update / "categories.db").write_text(DATABASE + "domain evil.test Gambling\n")
    with Proxy(server, home, gradix=gradix_rules({"categories": "Gambling", "add_profiles": "g"},
                                                  update_url=server.url)) as proxy:
        assert proxy.wait_status("Update Status", "failed to verify") == "failed to verify categories.db", proxy.log()
        assert not (home / "gradix" / "parental_sig" / "categories.db").exists()
        assert proxy.status("Library Status") != "Loaded"


def test_a_plugin_others_could_change_is_not_loaded(server, tmp_path):
    proxy = Proxy(server, tmp_path / "home", gradix=gradix_rules(update_url=server.url))
    os.chmod(proxy.daemon.dir / "modules" / "gradix.so", 0o775)
    with proxy:
        assert wait_until(lambda: "gradix.so refused" in proxy.log(), timeout=10)
        assert "writable by group or others" in proxy.log()
        assert "initializing gradix module" not in proxy.log()


NEWER_DATABASE = DATABASE + "domain newcasino.test Gambling\n"
GAMBLING = {"categories": "Gambling", "add_profiles": "gambling"}
NO_GAMBLING = {"deny": [{"comment": "no gambling", "profiles": "gambling"}]}


def rating_proxy(server, home):
    return Proxy(server, home, gradix=gradix_rules(GAMBLING, update_url=server.url), url_filter=NO_GAMBLING)


def update_outcome(proxy):
    """The update status once the first check has ended one way or another."""
    done = ("Using updates", "update refused", "update not installed")
    wait_until(lambda: any(t in (proxy.status("Update Status") or "") for t in done), timeout=30, step=0.3)
    return proxy.status("Update Status")


@pytest.mark.parametrize("old_version, refusal", [
    (1, "update refused: version 1 is not newer than the installed version 2"),
    (None, "update refused: the manifest has no version"),
], ids=["older", "unversioned"])
def test_an_older_signed_update_set_is_refused(server, tmp_path, old_version, refusal):
    home = tmp_path / "home"
    old_set = server.publish(DATABASE, old_version)
    server.publish(NEWER_DATABASE, 2)
    with html_origin() as origin, rating_proxy(server, home) as proxy:
        assert "Using updates" in update_outcome(proxy), proxy.log()
        assert proxy.curl(origin.url("/", host="newcasino.test")).status == 403
    server.serve(old_set)
    # The replayed set is refused at the first check, and after a restart again.
    for _ in range(2):
        with html_origin() as origin, rating_proxy(server, home) as proxy:
            assert update_outcome(proxy) == refusal, proxy.log()
            assert proxy.curl(origin.url("/", host="newcasino.test")).status == 403, proxy.log()
            assert proxy.status("Library Status") == "Loaded"
            assert proxy.log().count("gradix: update refused") == 1, proxy.log()
        assert (home / "gradix" / "parental_sig" / "categories.db").read_text() == NEWER_DATABASE


def test_the_first_check_after_an_upgrade_records_the_installed_version(server, tmp_path):
    # A database installed before update sets carried a version.
    home = tmp_path / "home"
    (home / "gradix" / "parental_sig").mkdir(parents=True)
    (home / "gradix" / "parental_sig" / "categories.db").write_text(NEWER_DATABASE)
    old_set = server.publish(DATABASE, 4)
    server.publish(NEWER_DATABASE, 5)
    with rating_proxy(server, home) as proxy:
        assert "Using updates" in update_outcome(proxy), proxy.log()
    assert not server.requested("update/categories.db"), "the installed database was fetched again"
    assert "version 5\n" in (home / "gradix" / "parental_sig" / "MANIFEST").read_text()
    server.serve(old_set)
    with rating_proxy(server, home) as proxy:
        assert "not newer than the installed version 5" in update_outcome(proxy), proxy.log()


def test_a_database_the_library_refuses_leaves_the_one_in_force(server, tmp_path):
    home = tmp_path / "home"
    with html_origin() as origin, rating_proxy(server, home) as proxy:
        assert "Using updates" in update_outcome(proxy), proxy.log()
    # Signed, but the rating library cannot read it.
    server.publish(DATABASE + "domain newcasino.test NoSuchCategory\n", 2)
    with html_origin() as origin, rating_proxy(server, home) as proxy:
        status = update_outcome(proxy)
        assert status.startswith("update not installed: the rating library refused it "
                                 "(BD_WEB_FILTERING_SDK_ERROR_CORE_ENGINE"), (status, proxy.log())
        assert status.endswith("the database in force is kept")
        assert proxy.status("Library Status") == "Loaded", proxy.log()
        assert proxy.curl(origin.url("/", host="casino.test")).status == 403, proxy.log()
        assert "gradix: update not installed" in proxy.log()
    assert (home / "gradix" / "parental_sig" / "categories.db").read_text() == DATABASE
    assert not (home / "gradix" / "parental_sig.new").exists()
    # A good update after it is taken.
    server.publish(NEWER_DATABASE, 3)
    with html_origin() as origin, rating_proxy(server, home) as proxy:
        assert "Using updates" in update_outcome(proxy), proxy.log()
        assert proxy.curl(origin.url("/", host="newcasino.test")).status == 403, proxy.log()
