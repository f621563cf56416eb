"""The web interface in a real browser: Debian's Chromium, driven by
playwright-core (tests/e2e/browser), goes through the proxy to
http://quillrook.cfg/. A scenario fails on any page error, console error or
dialog, and leaves a screenshot of the page it failed on."""
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor

import pytest

from browser_rig import CHROMIUM, PASSWORD, PROFILE, USER, InterfaceProxy, interface_access, run_scenario
from harness import body_bytes, proxy_request, split_response
from policy import PolicyOrigin

pytestmark = pytest.mark.skipif(not CHROMIUM.exists(), reason=f"{CHROMIUM} is not installed "
                                "(scripts/install-deps --tests installs the chromium package)")

LOGIN = {"user": USER, "password": PASSWORD}


@pytest.fixture(scope="module")
def origin():
    with PolicyOrigin() as o:
        yield o


def test_login_session(tmp_path):
    with InterfaceProxy() as proxy:
        got = run_scenario("login", proxy, tmp_path, **LOGIN)
    # both a changed signature and a prolonged expiry were tried
    assert set(got["refused"]) == {"signature", "expiry"}, got


def saved_rules(path, section, subsection):
    root = ET.parse(path).getroot()
    return [{field.tag: (field.text or "") for field in rule} for rule in root.find(section).findall(subsection)]


def test_editor_round_trip(tmp_path, origin):
    existing = {"comment": "existing", "host": "^never\\.test$"}
    step = {**LOGIN, "profile": PROFILE, "comment": "stop blocked.test", "host": "^blocked\\.test$",
            "lineLength": "123", "blockedUrl": origin.url("/echo", host="blocked.test"),
            "allowedUrl": origin.url("/echo", host="allowed.test")}
    with InterfaceProxy(url_filter={"mode": "allow", "deny": [existing]}) as proxy:
        run_scenario("editor", proxy, tmp_path, **step)

        deny = saved_rules(proxy.config_file, "url-filtering", "deny")
        assert [r["comment"] for r in deny] == ["existing", step["comment"]], deny
        assert deny[1]["host"] == step["host"] and PROFILE in deny[1]["profiles"].split(","), deny[1]
        assert ET.parse(proxy.config_file).getroot().find("general/linelength").text == "123"

        proxy.restart()
        run_scenario("persisted", proxy, tmp_path, **step)


BAD_VALUES = [
    # a bad global next to a good one: neither is taken
    {"section": "general", "values": {"Line length": "150", "Pool size": "lots"},
     "message": "Pool size must be "},
    # a rule with a bad address list is not added
    {"section": "url-filtering", "subsection": "deny",
     "values": {"Comment": "bad addresses", "Addresses": "10.0.0.300"}, "message": "Addresses must be "},
    {"section": "limits", "subsection": "limit",
     "values": {"Comment": "bad count", "Maximum requests": "-5"}, "message": "Maximum requests must be "},
]


def test_bad_values_change_nothing(tmp_path):
    with InterfaceProxy() as proxy:
        before = proxy.config_file.read_bytes()
        run_scenario("bad_value", proxy, tmp_path, **LOGIN, cases=BAD_VALUES)
        assert proxy.config_file.read_bytes() == before  # nothing is written without saving


def test_upload_byte_for_byte(tmp_path):
    template = tmp_path / "banner.gif"
    template.write_bytes(b"GIF89a" + bytes(range(256)) + b"\r\n\x00\r\n--" + body_bytes(5000, seed=7))
    secret = tmp_path / "secret.bin"
    secret.write_bytes(b"not for upload")
    folder, tamper_folder, elsewhere = tmp_path / "templates" / "new", tmp_path / "second", tmp_path / "elsewhere"
    tampered = [
        {"field": "uploadId", "value": str(secret)},        # a path of the server's instead of the upload
        {"field": "uploadId", "value": "0" * 32},           # an upload that does not exist
        {"field": "destinationFolder", "value": str(elsewhere)},
    ]
    # the interface writes only into the directories it is given
    with InterfaceProxy(general={"interface_dirs": str(tmp_path)}) as proxy:
        got = run_scenario("upload", proxy, tmp_path / "shots", **LOGIN, file=str(template), folder=str(folder),
                           tamperFolder=str(tamper_folder), tampered=tampered)
    assert got["refused"] == [t["field"] for t in tampered]
    assert (folder / template.name).read_bytes() == template.read_bytes()
    for other in (tamper_folder, elsewhere):
        assert not (other / template.name).exists()
    assert secret.read_bytes() == b"not for upload"


COMMENT = 'a "quoted" & <script> window.__qrInjected = 1; alert(1) </script><qrmark data-qrmark=1>comment-xss</qrmark>'


def raw_get(proxy, origin, path):
    """A GET through the proxy with the target as raw bytes (a browser
    would percent-encode the markup); the answer's status."""
    head = f"GET {origin.url(path)} HTTP/1.1\r\nHost: origin.test:{origin.port}\r\nConnection: close\r\n\r\n"
    status, _, _ = split_response(proxy_request(proxy.port, head.encode(), timeout=30))
    return status


def test_markup_shows_as_text(tmp_path, origin):
    rule = {"comment": COMMENT, "host": "^never\\.test$"}
    done = ["/x/<qrmark>url</qrmark>", "/y/<script>alert(2)</script>"]
    # still in progress while the pages are visited, for the connection list
    live = "/slow/10?ms=15000&q=<qrmark>live</qrmark>"
    with InterfaceProxy(url_filter={"deny": [rule]}) as proxy:
        for path in done:
            assert raw_get(proxy, origin, path) == 404
        with ThreadPoolExecutor(1) as pool:
            in_flight = pool.submit(raw_get, proxy, origin, live)
            seen = run_scenario("escaping", proxy, tmp_path, **LOGIN, comment=COMMENT, commentWord="comment-xss",
                                urlTexts=done + [live])
            assert in_flight.result() == 200
    comment_pages = ["config?section=url-filtering", "config?matchname=comment&matchvalue=comment-xss",
                     "rule form"]
    missing = [page for page in comment_pages if not seen[page][0]]
    assert not missing, f"the comment is not readable on {missing}: {seen}"
    for i, path in enumerate(done, start=1):
        assert seen["log"][i], f"the log page does not show the request {path}: {seen}"
    assert seen["connections"][3], f"the connection list does not show the request in progress: {seen}"


def test_diagnostic_pages_show_live_state(tmp_path, origin):
    rights = ("proxy", "transparent", "hostheader", "connect", "interface", "urlcommands")
    cacheable = origin.url("/type?ct=text/plain&h=Cache-Control:max-age%3D600&h=X-Page:cacheable-page",
                           host="shop.example.com")
    echo = origin.url("/echo", host="origin.test").split("://", 1)[1]
    bounds = "show=yes&maepoch=on&mbcurtime=on&aaepoch=on&abcurtime=on&allsizes=on"
    pages = [
        ("connections", r"Transferring Total Active Connections: [1-9]"),
        ("dnscache", r"shop\.example\.com\s+127\.0\.0\.1"),
        ("headers", r"Filtered[\s\S]*Referer\s+http://quillrook\.cfg/"),
        ("pool", r"Idle Outbound Cnnections in Pool: \d+"),
        ("stats", r"\d"),
        ("log", r"request for web interface"),
        ("cache", r"Memory cache\s+\d+ entries / \d+ bytes / \d+% used"),
        ("cache?" + bounds + "&pattern=cacheable", r"shop\.example\.com[^\n]*/type[\s\S]*listed 1 files"),
        ("urlbl", r"Search URL blacklist"),
        ("ldap?show=yes", r"Total Entries Discovered: 0"),
        (f"http://xx--variables.{echo}", r"Variables for origin\.test/echo[\s\S]*SERVER\[content-type\]\s+text/plain"),
        (f"http://xx--headers.{echo}", r"Client header[\s\S]*Server header[\s\S]*Content-Type\s+text/plain"),
        (f"http://xx--raw.{echo}", r"Raw contents of origin\.test/echo[\s\S]*GET /echo HTTP/1\.1"),
        ("http://xx--cache." + cacheable.split("://", 1)[1], r"Cache information for[\s\S]*MD5 sum"),
    ]
    with InterfaceProxy(access=interface_access(rights)) as proxy:
        assert proxy.curl(cacheable).status == 200
        run_scenario("diagnostics", proxy, tmp_path, **LOGIN,
                     pages=[{"target": target, "wanted": wanted} for target, wanted in pages])


def test_pages_read_cleanly_on_a_laptop_and_a_phone(tmp_path):
    # a long address list on the access rule, which the rule display wraps
    addresses = ["127.0.0.1"] + [f"10.{n}.{n * 7 % 250}.{n * 13 % 250}" for n in range(1, 60)]
    access = interface_access()
    access["allow"][0]["client_ip"] = ",".join(addresses)
    pages = ["", "config", "config?section=access", "config?section=general", "connections", "stats", "log", "cache",
             "dnscache", "headers", "pool", "prefetch", "urlbl", "ldap", "password", "upload", "save", "load", "report"]
    with InterfaceProxy(access=access) as proxy:
        got = run_scenario("layout", proxy, tmp_path, **LOGIN, addresses=addresses, pages=pages)
    # the editor's yes/no: both buttons and both labels on one line
    assert max(got["yesNo"]) - min(got["yesNo"]) <= 3, got["yesNo"]
    # the address list wraps, and only between addresses
    lines = got["addressLines"]
    assert len(lines) > 1, lines
    assert all(piece in addresses for line in lines for piece in line.split(",") if piece), lines
    # the connection list's address and request count do not run together
    columns = got["columns"]
    assert columns["requests"] - columns["ip"] >= 8, columns
    # no page is wider than a phone's screen
    assert {page: width for page, width in got["widths"].items() if width > 390} == {}
