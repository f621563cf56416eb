"""Header filter through curl -x: removal of request and response lines
(dedicated fields included), insert rules, deny mode, and the rules that
are refused at load."""
import time

import pytest

from harness import wait_until
from policy import PolicyOrigin, PolicyProxy, load_failure


@pytest.fixture(scope="module")
def origin():
    with PolicyOrigin() as o:
        yield o


def echoed(reply):
    """Header lines the origin received, as (lower-case name, value)."""
    lines = reply.body.decode().split("\r\n")[1:]
    return [(n.strip().lower(), v.strip()) for n, _, v in (l.partition(":") for l in lines if l)]


@pytest.fixture(scope="module")
def allow_mode():
    rules = {
        "mode": "allow",
        "deny": [
            {"name": "^referer$", "direction": "client"},
            {"name": "^cookie$", "direction": "client"},
            {"name": "^x-secret$", "direction": "server"},
            {"name": "^x-debug$", "value": "^on$"},
            {"name": "^x-evil$"},
        ],
        "insert": [
            {"name": "X-Inserted", "value": "yes", "direction": "server"},
            {"name": "X-From-Proxy", "value": "1", "direction": "client"},
            {"name": "User-Agent", "value": "qr-agent", "direction": "client"},
            {"name": "X-Empty", "value": "", "direction": "client,server"},
        ],
    }
    with PolicyProxy(header_filter=rules) as p:
        yield p


def test_request_lines_removed_and_inserted(allow_mode, origin):
    got = allow_mode.curl(origin.url("/echo"), headers=[
        "Referer: http://secret.example/page", "Cookie: a=b", "X-Debug: on", "X-Debug-Keep: on",
        "X-Other: kept"])
    lines = echoed(got)
    names = [n for n, _ in lines]
    for gone in ("referer", "cookie", "x-empty"):
        assert gone not in names, lines
    assert ("x-debug", "on") not in lines and ("x-debug-keep", "on") in lines, lines
    assert ("x-other", "kept") in lines and ("x-from-proxy", "1") in lines, lines
    # an insert of a dedicated header sets it: one User-Agent, the rule's
    assert [v for n, v in lines if n == "user-agent"] == ["qr-agent"], lines
    assert any(n == "host" for n in names), lines
    log = allow_mode.log()
    assert "removed: from client: Referer: http://secret.example/page" in log
    assert "added: to client: X-From-Proxy: 1" in log


def test_removal_logged_only_when_it_happened(allow_mode, origin):
    marker = f"/echo?quiet={time.time()}"
    before = allow_mode.log().count("removed: from client: Referer")
    got = allow_mode.curl(origin.url(marker))
    assert got.status == 200
    assert wait_until(lambda: marker in allow_mode.records(extended=False))
    assert allow_mode.log().count("removed: from client: Referer") == before


def test_response_lines_removed_and_inserted(allow_mode, origin):
    got = allow_mode.curl(origin.url("/type?ct=text/plain&h=X-Secret:s3&h=X-Public:p&h=X-Debug:on"))
    assert got.status == 200, got
    assert got.header("X-Secret") is None and got.header("X-Debug") is None, got
    assert got.header("X-Public") == "p" and got.header("X-Inserted") == "yes", got
    assert got.header("X-Empty") is None, got
    # request-only rules leave the response's cookies alone (the default
    # cookie filter passes them as they came)
    cookies = allow_mode.curl(origin.url("/cookies?n=3"))
    assert cookies.headers.get("set-cookie") == [f"c{i}=v{i}; Path=/" for i in range(3)], cookies
    assert "removed: from server: X-Secret: s3" in allow_mode.log()


def test_underscores_in_names_match_as_hyphens(allow_mode, origin):
    # CGI-style back ends read X_Evil as X-Evil: one rule holds for both
    got = allow_mode.curl(origin.url("/echo"), headers=["X_Evil: 1", "x-evil: 2", "X_Evil_Twin: 3"])
    names = [n for n, _ in echoed(got)]
    assert "x_evil" not in names and "x-evil" not in names and "x_evil_twin" in names, names
    got = allow_mode.curl(origin.url("/type?ct=text/plain&h=X_Evil:s&h=X_Secret:s3&h=X_Public:p"))
    assert got.header("X_Evil") is None and got.header("X_Secret") is None, got
    assert got.header("X_Public") == "p", got
    assert "removed: from client: X_Evil: 1" in allow_mode.log()


def test_pattern_written_with_underscore_matches_both_spellings(origin):
    with PolicyProxy(header_filter={"deny": [{"name": "^x_evil$"}]}) as proxy:
        got = proxy.curl(origin.url("/echo"), headers=["X-Evil: 1", "X_Evil: 2", "X-Good: 3"])
        assert got.status == 200, got
        names = [n for n, _ in echoed(got)]
        assert "x-evil" not in names and "x_evil" not in names and "x-good" in names, names


def test_deny_mode_removes_everything_but_framing(origin):
    rules = {"mode": "deny", "insert": [{"name": "X-Added", "value": "v", "direction": "client"}]}
    with PolicyProxy(header_filter=rules) as proxy:
        got = proxy.curl(origin.url("/echo"), headers=["X-One: 1", "Referer: http://r.example/"])
        assert got.status == 200, got
        names = [n for n, _ in echoed(got)]
        assert "x-one" not in names and "referer" not in names and "user-agent" not in names, names
        assert "host" in names and ("x-added" in names), names
        assert got.header("Content-Length") == str(len(got.body)), got


@pytest.mark.parametrize("rule, message", [
    ({"deny": [{"name": "^content-length$"}]}, "Content-Length"),
    ({"deny": [{"name": "^(transfer-encoding|te)$"}]}, "Transfer-Encoding"),
    ({"allow": [{"name": "^host$"}]}, "Host"),
    ({"insert": [{"name": "Connection", "value": "close"}]}, "Connection"),
    ({"insert": [{"name": "Bad Name", "value": "x"}]}, "Bad Name"),
    ({"insert": [{"name": "X-Split", "value": "a\nInjected: yes"}]}, "X-Split"),
    ({"deny": [{"name": "(unclosed"}]}, "(unclosed"),
])
def test_refused_at_load(tmp_path, rule, message):
    output = load_failure(tmp_path, header_filter=rule)
    assert "header-filtering" in output and message in output, output
