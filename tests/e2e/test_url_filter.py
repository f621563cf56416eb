"""URL filter through curl -x: both modes, host and path rules, address
ranges, templates and their status, the web interface, the "filter" page."""
import uuid

import pytest

from policy import PolicyOrigin, PolicyProxy, access_rules, load_failure


@pytest.fixture(scope="module")
def origin():
    with PolicyOrigin() as o:
        yield o


@pytest.fixture(scope="module")
def allow_mode():
    rules = {
        "mode": "allow",
        "deny": [
            {"comment": "blocked-host", "host": "^blocked\\.test$"},
            {"comment": "loopback-shop", "host": "^shop\\.", "addresses": "127.0.0.1-127.0.0.255"},
            {"comment": "ten-net-images", "host": "^images\\.", "addresses": "10.0.0.0-10.255.255.255"},
            {"comment": "unresolvable", "host": "\\.invalid$", "addresses": "10.0.0.0-10.255.255.255"},
            {"comment": "own-template", "host": "^other\\.", "template": "noaccess"},
        ],
        "allow": [{"comment": "public-part", "host": "^blocked\\.test$", "file": "^/public"}],
    }
    with PolicyProxy(access=access_rules(), url_filter=rules,
                     templates={"template": [{"name": "noaccess", "code": 451}]}) as p:
        yield p


@pytest.mark.parametrize("host, path, status, template, reason", [
    ("blocked.test", "/echo", 403, "blocked", "blocked-host"),
    ("BLOCKED.test", "/echo", 403, "blocked", "blocked-host"),
    ("blocked.test.", "/echo", 403, "blocked", "blocked-host"),
    ("blocked.test", "/public/echo", 404, None, None),       # the allow rule overrides
    ("allowed.test", "/echo", 200, None, None),
    ("shop.example.com", "/echo", 403, "blocked", "loopback-shop"),
    ("images.example.com", "/echo", 200, None, None),        # resolves outside the range
    ("nowhere.invalid", "/echo", 403, "blocked", "unresolvable"),
    ("other.example.org", "/echo", 451, "noaccess", "own-template"),  # the template rule's code
])
def test_allow_mode(allow_mode, origin, host, path, status, template, reason):
    path += f"?case={uuid.uuid4().hex}"  # finds this request's records
    got = allow_mode.curl(origin.url(path, host=host))
    assert got.status == status, got
    assert got.header("X-Template") == template, got
    if reason is None:
        return
    url = f"{host.lower()}:{origin.port}{path}"
    native = allow_mode.wait_record(url, extended=False)
    assert native and " TCP_DENIED/403 " in native and " DIRECT/quillrook" in native, native
    extended = allow_mode.wait_record(url)
    assert extended and f'"url-filter {reason}"' in extended, extended
    if template == "blocked":
        assert f"{url} is blocked".encode() in got.body


@pytest.mark.parametrize("path, shown", [
    ("/<script>alert('x')</script>", "/&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"),
    ('/a"onmouseover="b&c', "/a&quot;onmouseover=&quot;b&amp;c"),
])
def test_blocked_page_escapes_the_request_path(allow_mode, origin, path, shown):
    got = allow_mode.curl(origin.url(path, host="blocked.test"))
    assert got.status == 403 and got.header("X-Template") == "blocked", got
    page = got.body.decode()
    assert f"blocked.test:{origin.port}{shown} is blocked" in page, page
    assert path not in page, page

def test_deny_mode_lets_only_listed_urls_through(origin):
    rules = {"mode": "deny", "allow": [{"host": "^allowed\\.test$"}]}
    with PolicyProxy(access=access_rules(), url_filter=rules) as proxy:
        passed = proxy.curl(origin.url("/echo", host="allowed.test"))
        assert passed.status == 200 and passed.body.startswith(b"GET /echo"), passed
        refused = proxy.curl(origin.url("/echo", host="shop.example.com"))
        assert refused.status == 403 and refused.header("X-Template") == "blocked", refused
        assert proxy.wait_record('"url-filter Global Policy"')
        # the web interface is never blocked by the URL filter
        interface = proxy.curl("http://quillrook.cfg/")
        assert interface.status != 403 and interface.header("X-Template") != "blocked", interface


def test_filter_page_shows_the_deciding_rule_escaped(origin):
    rules = {"mode": "allow", "deny": [{"comment": "<b>no</b> & more", "host": "^blocked\\.test$"}]}
    with PolicyProxy(access=access_rules(), url_filter=rules) as proxy:
        cases = [
            ("blocked.test", ["&lt;b&gt;no&lt;/b&gt; &amp; more", "^blocked\\.test$"]),
            ("allowed.test", ["None"]),
        ]
        for host, wanted in cases:
            got = proxy.curl(origin.url("/x", host="xx--filter." + host))
            assert got.status == 200 and got.header("Content-Type", "").startswith("text/html"), got
            page = got.body.decode()
            assert f"URL filter match for {host}/x" in page, page
            for text in wanted:
                assert text in page, (text, page)
            assert "<b>no</b>" not in page
    with PolicyProxy(access=access_rules(), url_filter={"mode": "deny"}) as proxy:
        page = proxy.curl(origin.url("/x", host="xx--filter.allowed.test")).body.decode()
        assert "Global Policy" in page, page


@pytest.mark.parametrize("section, rules", [
    ("url_filter", {"deny": [{"host": "^ok$"}, {"file": "(unclosed"}]}),
    ("mime_filter", {"allow": [{"mime": "[z-a]"}]}),
])
def test_pattern_that_does_not_compile_refuses_the_configuration(tmp_path, section, rules):
    output = load_failure(tmp_path, **{section: rules})
    name = {"url_filter": "url-filtering", "mime_filter": "mime-filtering"}[section]
    bad = next(v for rule in next(iter(rules.values())) for k, v in rule.items() if v != "^ok$")
    assert name in output and bad in output, output
