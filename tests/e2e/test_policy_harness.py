"""The configuration builder the policy tests rely on: what it writes, and
that a misspelt name stops a test at once."""
import xml.etree.ElementTree as ET

import pytest

from policy import ConfigMistake, config_text


def test_states_only_what_it_is_told():
    root = ET.fromstring(config_text(url_filter={"mode": "deny", "deny": [{"host": "^x$", "enabled": False}]}))
    section = root.find("url-filtering")
    assert section.findtext("mode") == "deny"
    rules = section.findall("deny")
    assert len(rules) == 1
    rule = rules[0]
    # every field of the rule is written, the unnamed ones with their defaults
    assert [c.tag for c in rule] == ["enabled", "comment", "profiles", "host", "file", "addresses", "template"]
    assert rule.findtext("host") == "^x$" and rule.findtext("enabled") == "false"
    assert rule.findtext("file") == ""
    # untouched sections keep the bundled values
    assert root.find("access").findall("allow")


@pytest.mark.parametrize("sections, named", [
    ({"url_filtre": {}}, "url_filtre"),
    ({"url_filter": {"mdoe": "deny"}}, "mdoe"),
    ({"url_filter": {"deny": [{"hots": "x"}]}}, "hots"),
    ({"header_filter": {"insert": {"name": "X"}}}, "insert"),
])
def test_misspelt_names_fail_at_once(sections, named):
    with pytest.raises(ConfigMistake) as caught:
        config_text(**sections)
    assert named in str(caught.value)


@pytest.fixture(scope="module")
def plain():
    from policy import PolicyOrigin, PolicyProxy
    with PolicyOrigin() as origin, PolicyProxy() as proxy:
        yield origin, proxy


def test_endpoints_of_the_policy_origin_through_the_proxy(plain):
    import gzip

    from harness import body_bytes
    from policy import png_bytes
    origin, proxy = plain
    cases = [
        ("/echo", 200, "text/plain", lambda b: b.startswith(b"GET /echo HTTP/1.1\r\n") and b"Host: shop.example.com:" in b),
        ("/type?ct=text/html;charset=utf-8&h=X-Extra:1", 200, "text/html;charset=utf-8", lambda b: b == b"typed body\n"),
        ("/chunked/3000", 200, "application/octet-stream", lambda b: b == body_bytes(3000)),
        ("/nul/10", 200, "application/octet-stream", lambda b: len(b) == 10 and b[0] == 0),
        ("/bytes/700", 200, "application/octet-stream", lambda b: b == body_bytes(700)),
        ("/png", 200, "image/png", lambda b: b == png_bytes()),
        ("/notype/5", 200, None, lambda b: b == body_bytes(5)),
        ("/slow/50?ms=100", 200, "application/octet-stream", lambda b: b == body_bytes(50)),
        ("/redirect?to=/echo", 302, None, lambda b: b == b""),
    ]
    for path, status, ctype, body_ok in cases:
        got = proxy.curl(origin.url(path, host="shop.example.com"))
        assert got.status == status, (path, got)
        assert got.header("Content-Type") == ctype, (path, got)
        assert body_ok(got.body), (path, got)
    assert proxy.curl(origin.url("/type?h=X-Extra:1")).header("X-Extra") == "1"
    assert proxy.curl(origin.url("/redirect?to=/echo")).header("Location") == "/echo"
    # the default cookie filter passes them as they came
    cookies = proxy.curl(origin.url("/cookies?n=2")).headers.get("set-cookie")
    assert cookies == ["c0=v0; Path=/", "c1=v1; Path=/"]
    # sent gzip whatever the request says: a client that takes gzip gets it
    # as sent, one that does not gets it decoded by the proxy
    packed = proxy.curl(origin.url("/gzip/400"), headers=["Accept-Encoding: gzip"])
    assert packed.header("Content-Encoding") == "gzip" and gzip.decompress(packed.body) == body_bytes(400)
    decoded = proxy.curl(origin.url("/gzip/400"))
    assert decoded.header("Content-Encoding") is None and decoded.body == body_bytes(400)
    assert "accept-encoding" not in origin.last_head().lower()
