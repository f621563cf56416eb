"""What an administrator reads about the proxy's work: the counters of the
statistics page and of /metrics over a mixed run (HTTP, CONNECT, FTP, the
interface, refusals) add up with each other and with the access log; bytes
count by direction while they flow; disk stores report their figures; and
normal conditions leave no warnings (nor source locations) in the activity
log."""
import html
import re
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

from ftp_rig import FtpRig
from harness import ScriptedOrigin, TlsOrigin, body_bytes, read_body, wait_until
from policy import Browser, PolicyOrigin, PolicyProxy, access_rules

STORE_SIZE = 200 * 2**20
KINDS = ("http", "connect", "ftp", "interface", "prefetch")
# the statistics page's name of each kind of request
PAGE_KIND = {"http": "HTTP requests", "connect": "CONNECT requests", "ftp": "FTP requests",
             "interface": "interface requests", "prefetch": "prefetch requests"}
DIRECTIONS = ("client_to_proxy", "proxy_to_client", "proxy_to_server", "server_to_proxy")


@pytest.fixture
def tls_origin():
    with tempfile.TemporaryDirectory(prefix="qr-stats-tls-") as d:
        cert, key = Path(d) / "cert.pem", Path(d) / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                        "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        with TlsOrigin(cert, key) as origin:
            origin.cert = cert
            yield origin


def stats_page(browser):
    """{group: {counter: displayed value}} of the statistics page."""
    status, _, page = browser.get("stats")
    assert status == 200, page
    groups = {}
    for caption, body in re.findall(r"<caption>(.*?)</caption>(.*?)</table>", page, re.S):
        rows = re.findall(r'<tr class="list(?:even|odd)"><td>(.*?)</td><td>(.*?)</td>', body)
        groups[html.unescape(caption)] = {html.unescape(name): value for name, value in rows}
    return groups


def number(text):
    return int(text.split()[0])


def group_sum(groups, name):
    return sum(number(v) for v in groups.get(name, {}).values())


def scrape(browser):
    """{family: {labels: value}} of /metrics (counter families without _total)."""
    status, _, body = browser.get("metrics", referer=None)
    assert status == 200, body
    families = {}
    for family in text_string_to_metric_families(body):
        families[family.name] = {tuple(sorted(s.labels.items())): s.value for s in family.samples
                                 if not s.name.endswith("_created")}
    return families


def sample(families, name, **labels):
    return families.get(name, {}).get(tuple(sorted(labels.items())))


def records(proxy):
    """The native access log's records, each as its fields."""
    return [line.split() for line in proxy.records(extended=False).splitlines()
            if line.strip() and not line.startswith("#")]


def kind_of(record):
    method, url = record[5], record[6]
    if method == "CONNECT":
        return "connect"
    if "quillrook.cfg" in url:
        return "interface"
    if url.startswith("ftp://"):
        return "ftp"
    return "http"


def curl(proxy, *args):
    return subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                           "-x", proxy.proxy_url, *args], capture_output=True, text=True, timeout=30).stdout


def test_counters_reconcile_over_a_mixed_run(tmp_path, tls_origin):
    root = tmp_path / "ftp"
    (root / "pub").mkdir(parents=True)
    (root / "pub" / "notes.txt").write_bytes(b"plain notes\n")
    store = tmp_path / "store"
    with PolicyOrigin() as origin, FtpRig(root) as ftp, PolicyProxy(
            access=access_rules(), general={"general": [{"comment": "tests", "cportrange": f"443,{tls_origin.port}"}]},
            url_filter={"mode": "allow", "deny": [{"host": "^blocked\\.test$"}]},
            cache={"store": [{"enabled": True, "directory": str(store), "size": "200M", "free_extra": "10M"}]},
    ) as proxy:
        browser = Browser(proxy, tmp_path)
        # plain HTTP: with bodies, without one (HEAD), chunked
        for path in ("/bytes/5000", "/bytes/7000"):
            assert proxy.curl(origin.url(path)).status == 200
        assert proxy.curl(origin.url("/bytes/100"), method="HEAD").status == 200
        assert proxy.curl(origin.url("/chunked/3000")).status == 200
        # CONNECT tunnels to a TLS origin, not inspected
        for _ in range(2):
            assert curl(proxy, "--cacert", str(tls_origin.cert), f"https://127.0.0.1:{tls_origin.port}/") == "200"
        assert proxy.curl(ftp.url("/pub/notes.txt")).status == 200
        for page in ("cache", "connections"):
            assert browser.get(page)[0] == 200
        # refused: by the URL filter, and a CONNECT to a port not allowed
        assert proxy.curl(origin.url("/", host="blocked.test")).status == 403
        assert curl(proxy, "-p", "http://127.0.0.1:25/") != "200"
        made = 11

        assert wait_until(lambda: len(records(proxy)) == made), records(proxy)
        logged = records(proxy)
        by_kind = {k: sum(1 for r in logged if kind_of(r) == k) for k in KINDS}
        refused = sum(1 for r in logged if r[3].startswith("TCP_DENIED/"))
        with_user = sum(1 for r in logged if r[7] != "-")
        with_mime = sum(1 for r in logged if r[9] != "-")

        groups = stats_page(browser)
        counted = {k: number(groups["requests"].get(PAGE_KIND[k], "-1")) for k in KINDS}
        summary = {"page": counted, "log": by_kind}
        assert counted == by_kind, summary
        assert number(groups["requests"]["all requests"]) == made, groups["requests"]
        assert number(groups["requests"]["refused requests"]) == refused == 2, groups["requests"]
        # each request once by host, client address, user and MIME type
        assert group_sum(groups, "hosts") == made, groups["hosts"]
        assert group_sum(groups, "ip addresses") == made, groups["ip addresses"]
        assert group_sum(groups, "users") == with_user, (groups["users"], logged)
        assert group_sum(groups, "mimes") == with_mime, (groups["mimes"], logged)
        assert "uptime" in groups["system"], groups["system"]

        # /metrics says the same, the statistics page counted as an interface request
        assert wait_until(lambda: len(records(proxy)) == made + 1)
        families = scrape(browser)
        metered = {k: sample(families, "quillrook_requests", protocol=k) for k in KINDS}
        assert metered == dict(counted, interface=counted["interface"] + 1), families.get("quillrook_requests")
        assert sample(families, "quillrook_refused_requests") == refused
        assert sum(families["quillrook_blocked_requests"].values()) == refused
        assert sample(families, "quillrook_uptime_seconds") >= 0
        # bytes by direction, each moved in this run
        moved = {d: sample(families, "quillrook_bytes", direction=d) for d in DIRECTIONS}
        assert all(v and v > 0 for v in moved.values()), moved
        assert {"bytes client to proxy", "bytes proxy to client", "bytes proxy to server",
                "bytes server to proxy"} <= set(groups["network"]), groups["network"]
        # the disk store's figures
        directory = str(store)
        assert sample(families, "quillrook_cache_store_limit_bytes", store=directory) == STORE_SIZE, families
        assert sample(families, "quillrook_cache_store_objects", store=directory) is not None
        assert sample(families, "quillrook_cache_store_bytes", store=directory) is not None


class HeldOrigin(ScriptedOrigin):
    """Sends the head and the first part of a long body, then holds the
    rest until `release` is set."""

    TOTAL, FIRST = 4 * 2**20, 2**20

    def __init__(self):
        super().__init__()
        self.release = threading.Event()

    def answer(self, conn, reader, request):
        read_body(reader, request.headers)
        body = body_bytes(self.TOTAL)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     + f"Content-Length: {self.TOTAL}\r\nConnection: close\r\n\r\n".encode() + body[:self.FIRST])
        self.release.wait(60)
        conn.sendall(body[self.FIRST:])
        return False


def test_bytes_and_open_clients_count_while_a_transfer_runs(tmp_path):
    with HeldOrigin() as origin, PolicyProxy(access=access_rules()) as proxy:
        browser = Browser(proxy, tmp_path)
        before = scrape(browser)
        out = tmp_path / "long.bin"
        client = subprocess.Popen(["curl", "-s", "--max-time", "60", "-x", proxy.proxy_url, "-o", str(out),
                                   f"http://origin.test:{origin.port}/long"])
        try:
            def grown():
                now = scrape(browser)
                return {d: (sample(now, "quillrook_bytes", direction=d) or 0)
                        - (sample(before, "quillrook_bytes", direction=d) or 0) for d in DIRECTIONS}
            # the first megabyte went through, the connections are still open
            assert wait_until(lambda: grown()["server_to_proxy"] >= HeldOrigin.FIRST
                              and grown()["proxy_to_client"] >= HeldOrigin.FIRST // 2, timeout=20), grown()
            assert client.poll() is None
            moved = grown()
            assert moved["proxy_to_server"] > 0 and moved["client_to_proxy"] > 0, moved
            # two clients are open now: the one held, and the one asking
            assert sample(scrape(browser), "quillrook_active_connections") >= 2
        finally:
            origin.release.set()
            client.wait(70)
        assert out.stat().st_size == HeldOrigin.TOTAL


def test_normal_conditions_write_no_warnings(tmp_path, tls_origin):
    upload = tmp_path / "upload.bin"
    upload.write_bytes(body_bytes(200_000))
    with PolicyOrigin() as origin, PolicyProxy(access=access_rules(), general={"general": [
            {"comment": "tests", "cportrange": f"443,{tls_origin.port}", "maxubuffer": "64K"}]}) as proxy:
        # a CONNECT with inspection off, an upload streamed past the buffer,
        # answers without a body (HEAD)
        assert curl(proxy, "--cacert", str(tls_origin.cert), f"https://127.0.0.1:{tls_origin.port}/") == "200"
        assert curl(proxy, "--data-binary", f"@{upload}", "-H", "Content-Type: application/octet-stream",
                    origin.url("/echo")) == "200"
        assert proxy.curl(origin.url("/bytes/100"), method="HEAD").status == 200
        assert wait_until(lambda: len(records(proxy)) == 3), records(proxy)
        log = proxy.log()
        noisy = [line for line in log.splitlines()
                 if re.search(r"ssl scanning|exceeds maximum upload buffer|no content body expected|src/", line)]
        assert noisy == [], noisy


def seconds(text):
    return float(text.split()[0])


def test_process_figures_are_the_process_usage_now(tmp_path):
    # the page's CPU times and page faults are the process's own, read when
    # shown: between two readings of /metrics, whether workers ended or not
    with PolicyOrigin() as origin, PolicyProxy(access=access_rules()) as proxy:
        for n in range(20):
            assert curl(proxy, origin.url(f"/bytes/{20000 + n}", host="origin.test")) == "200"
        browser = Browser(proxy, tmp_path)
        before = sample(scrape(browser), "quillrook_process_cpu_seconds")
        shown = stats_page(browser)["system"]
        after = sample(scrape(browser), "quillrook_process_cpu_seconds")
        cpu = seconds(shown["user time"]) + seconds(shown["system time"])
        assert before > 0 and before - 0.001 <= cpu <= after + 0.001, (before, shown, after)
        assert number(shown["minor pagefaults"]) > 0, shown
