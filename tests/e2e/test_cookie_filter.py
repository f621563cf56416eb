"""Cookie filter through curl -x: incoming cookies judged by domain (host-only
ones by the host that set them) and expiry window, outgoing cookies by mode
and direction and passed on byte for byte, the bypass letter c, and the
"cookies" page."""
import uuid
from urllib.parse import urlencode

import pytest

from policy import TEST_HOSTS, PolicyOrigin, PolicyProxy, access_rules, load_failure

HOSTS = TEST_HOSTS + ("tracker.test",)


@pytest.fixture(scope="module")
def origin():
    with PolicyOrigin() as o:
        yield o


def setting(*cookies):
    """Path of the origin endpoint that answers with these Set-Cookie lines."""
    query = [("ct", "text/plain")] + [("h", "Set-Cookie:" + c) for c in cookies]
    query.append(("case", uuid.uuid4().hex))
    return "/type?" + urlencode(query)


def echoed_cookies(reply):
    """Cookie lines the origin received, exactly as they arrived."""
    lines = reply.body.decode().split("\r\n")[1:]
    return [line for line in lines if line.lower().startswith(("cookie:", "cookie2:"))]


@pytest.fixture(scope="module")
def allow_mode():
    rules = {
        "mode": "allow",
        "deny": [
            {"comment": "trackers", "domain": "tracker", "direction": "incoming"},
            {"comment": "long-lived", "year": "2030,2040", "direction": "incoming"},
            # months count from 0: December 2029 alone
            {"comment": "december", "year": "2029,2029", "month": "11,11", "time_match": "each",
             "direction": "incoming"},
            {"comment": "outgoing-only", "domain": "allowed", "direction": "outgoing"},
        ],
    }
    with PolicyProxy(hosts=HOSTS, access=access_rules(), cookie_filter=rules) as p:
        yield p


@pytest.mark.parametrize("host, cookie, passes", [
    # by the Domain attribute, or for a host-only cookie by the host that set it
    ("allowed.test", "id=1; Domain=.tracker.test; Path=/", False),
    ("tracker.test", "id=2; Path=/", False),
    ("allowed.test", "id=3; Path=/", True),
    # an outgoing rule never touches Set-Cookie, whatever its domain pattern
    ("allowed.test", "id=4; Domain=allowed.test", True),
    # the expiry window: Max-Age before Expires; a session cookie has no date in it
    ("origin.test", "id=5; Expires=Sat, 09 Jun 2035 10:18:14 GMT", False),
    ("origin.test", "id=6; Expires=Wed, 09 Jun 2027 10:18:14 GMT", True),
    ("origin.test", "id=7; Max-Age=315360000; Expires=Wed, 09 Jun 2027 10:18:14 GMT", False),
    ("origin.test", "id=8; Max-Age=60; Expires=Sat, 09 Jun 2035 10:18:14 GMT", True),
    ("origin.test", "id=9; HttpOnly", True),
    ("origin.test", "id=10; Expires=Sun, 09 Dec 2029 10:18:14 GMT", False),
    ("origin.test", "id=11; Expires=Sat, 09 Jun 2029 10:18:14 GMT", True),
    # a bare value is a cookie with an empty name
    ("origin.test", "abc", True),
])
def test_incoming_cookie(allow_mode, origin, host, cookie, passes):
    got = allow_mode.curl(origin.url(setting(cookie, "keep=1; Domain=keep.test"), host=host))
    assert got.status == 200, got
    # what passes goes on byte for byte, as the server wrote it
    kept = "keep=1; Domain=keep.test"
    expected = [cookie, kept] if passes else [kept]
    assert got.headers.get("set-cookie") == expected, got
    if not passes:
        assert f"blocked: incoming from {host}" in allow_mode.log()


def test_long_cookie_passes_byte_for_byte(allow_mode, origin):
    got = allow_mode.curl(origin.url("/cookies?n=1&bare=20000"))
    assert got.status == 200, got
    assert got.headers.get("set-cookie") == ["c0=v0; Path=/", "v" * 20000], got


def test_outgoing_cookies_are_not_judged_by_domain(allow_mode, origin):
    # the outgoing deny rule's domain pattern names no cookie of this host:
    # outgoing cookies are judged by direction and profiles alone
    got = allow_mode.curl(origin.url("/echo", host="origin.test"), headers=["Cookie: a=1"])
    assert got.status == 200, got
    assert echoed_cookies(got) == [], got
    assert "blocked: outgoing to origin.test" in allow_mode.log()


@pytest.mark.parametrize("allow, cookie_passes", [
    ([], False),                              # deny mode without rules blocks both directions
    ([{"direction": "outgoing"}], True),      # only outgoing cookies are allowed
])
def test_deny_mode(origin, allow, cookie_passes):
    sent = ["Cookie: version=2.3.1; path=x; flag", "Cookie2: $Version=\"1\";  a=\"b;c\" ;d"]
    with PolicyProxy(cookie_filter={"mode": "deny", "allow": allow}) as proxy:
        echo = proxy.curl(origin.url("/echo"), headers=sent)
        assert echo.status == 200, echo
        assert echoed_cookies(echo) == (sent if cookie_passes else []), echo
        set_cookies = proxy.curl(origin.url("/cookies?n=2"))
        assert set_cookies.status == 200 and set_cookies.headers.get("set-cookie") is None, set_cookies
        assert "blocked: incoming from origin.test" in proxy.log()
        if not cookie_passes:
            assert "blocked: outgoing to origin.test" in proxy.log()


def test_bypass_letter_c_passes_every_cookie_unchanged(origin):
    sent = ["Cookie: a=1"]
    with PolicyProxy(access=access_rules(), cookie_filter={"mode": "deny"}) as proxy:
        plain = proxy.curl(origin.url("/echo"), headers=sent)
        assert echoed_cookies(plain) == [], plain
        bypassed = proxy.curl(origin.url("/echo", host="xx--bypass[c].origin.test"), headers=sent)
        assert echoed_cookies(bypassed) == sent, bypassed
        received = proxy.curl(origin.url("/cookies?n=2", host="xx--bypass[c].origin.test"))
        # not even rebuilt
        assert received.headers.get("set-cookie") == ["c0=v0; Path=/", "c1=v1; Path=/"], received
        other = proxy.curl(origin.url("/echo", host="xx--bypass[h].origin.test"), headers=sent)
        assert echoed_cookies(other) == [], other


def test_cookies_page_shows_both_sides_escaped(allow_mode, origin):
    path = setting("<b>n</b>=\"<i>v</i>&\"; Domain=shop.test; Path=/a<b>", "plain=1; Max-Age=60")
    got = allow_mode.curl(origin.url(path, host="xx--cookies.origin.test"),
                          headers=["Cookie: s<x>=1&2; t=\"q\""])
    assert got.status == 200 and got.header("Content-Type", "").startswith("text/html"), got
    page = got.body.decode()
    assert "<title>Cookies for origin.test/type?" in page, page
    assert page.count("Sent cookie") == 1 and page.count("Received cookie") == 2, page
    for shown in ("<td>s&lt;x&gt;</td><td>1&amp;2</td>", "<td>t</td><td>&quot;q&quot;</td>",
                  "<td>&lt;b&gt;n&lt;/b&gt;</td><td>&quot;&lt;i&gt;v&lt;/i&gt;&amp;&quot;</td>",
                  "<td>Domain</td><td>shop.test</td>", "<td>Path</td><td>/a&lt;b&gt;</td>",
                  "<td>plain</td><td>1</td>", "session cookie"):
        assert shown in page, shown
    assert "<b>n</b>" not in page and "<i>" not in page and "s<x>" not in page, page
    # the page answered instead of the origin's response, whose cookies never left
    assert got.headers.get("set-cookie") is None, got
    assert allow_mode.wait_record(path.split("case=")[1])


@pytest.mark.parametrize("rule", [{"domain": "(unclosed"}, {"path": "[z-a]"}])
def test_pattern_that_does_not_compile_is_refused_at_load(tmp_path, rule):
    output = load_failure(tmp_path, cookie_filter={"deny": [rule]})
    assert "cookies-filtering" in output and "does not compile" in output, output
