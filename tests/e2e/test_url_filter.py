"""URL filter through curl -x: both modes, host and path rules, address
ranges, templates and their status, the web interface, the "filter" page."""
import socket
import uuid

import pytest

from harness import RawOrigin, parse_head, proxy_request, read_head, split_response, wait_until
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


@pytest.fixture(scope="module")
def path_and_address_rules():
    rules = {"mode": "allow", "deny": [
        {"comment": "secret-path", "file": "^/secret"},
        {"comment": "loopback-private", "host": "^127\\.0\\.0\\.1$", "file": "^/private"},
    ]}
    with PolicyProxy(access=access_rules(), url_filter=rules) as p:
        yield p


def raw_get(proxy, target, host):
    """A request sent byte for byte (curl would tidy the target itself)."""
    raw = f"GET {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
    return split_response(proxy_request(proxy.port, raw, timeout=15))


@pytest.mark.parametrize("host, path", [
    (host, path)
    for path in ("/secret", "/SECRET", "/%73ecret", "/%73%65cret/x", "//secret", "/./secret", "/x/../secret",
                 "/x/%2e%2e/secret", "/x/.%2E/secret", "/../secret?q")
    for host in ("origin.test",)
] + [
    (host, "/private")
    for host in ("127.0.0.1", "2130706433", "0x7f.0.0.1", "0x7f000001", "0177.0.0.1", "127.1",
                 "127.000.000.001")
])
def test_rules_see_the_path_and_address_the_origin_would(path_and_address_rules, origin, host, path):
    for target, host_line in [(f"http://{host}:{origin.port}{path}", f"{host}:{origin.port}"),
                              (path, f"{host}:{origin.port}")]:  # transparent, host from Host
        status, headers, _ = raw_get(path_and_address_rules, target, host_line)
        assert status == 403 and headers.get("x-template") == "blocked", (target, status)


@pytest.mark.parametrize("host, path, first_line, host_line", [
    # only unreserved escapes are decoded; the query is left as it came
    ("origin.test", "/x/%2e%2e//%65cho?a=%2F..%2F&b=//c/../%73", "GET /echo?a=%2F..%2F&b=//c/../%73", "origin.test"),
    ("origin.test", "/echo/a%2Fb%3Fc%25", "GET /echo/a%2Fb%3Fc%25", "origin.test"),
    ("origin.test", "/%2573ecret", "GET /%2573ecret", "origin.test"),
    ("0x7f.1", "/echo", "GET /echo", "127.0.0.1"),
    ("[::FFFF:7f00:1]", "/echo", "GET /echo", "127.0.0.1"),
])
def test_the_normalised_request_is_what_is_forwarded(path_and_address_rules, origin, host, path, first_line,
                                                       host_line):
    fresh = ("&" if "?" in path else "?") + uuid.uuid4().hex  # never an answer from the cache
    path, first_line = path + fresh, first_line + fresh
    status, _, _ = raw_get(path_and_address_rules, f"http://{host}:{origin.port}{path}", f"{host}:{origin.port}")
    assert status in (200, 404), status
    head = origin.last_head().split("\r\n")
    assert head[0] == first_line + " HTTP/1.1", head
    assert f"Host: {host_line}:{origin.port}" in head, head
    shown = f"{host_line}:{origin.port}{first_line[4:]}"
    assert path_and_address_rules.wait_record(shown, extended=False), shown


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


# ---- one spelling of an address literal, whichever entry names it ----

def target_request(entry, host, port, path="/echo"):
    """The request of one entry that names a target: a proxy-form URL, an
    origin-form request with its host in Host, or a CONNECT authority."""
    if entry == "url":
        return f"GET http://{host}:{port}{path} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n"
    if entry == "host":
        return f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n"
    return f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n"


def send_for_head(proxy, raw):
    """(status, headers) of the answer's head; an opened tunnel is left
    unused and closed."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=15) as s:
        s.sendall(raw.encode())
        with s.makefile("rb") as reader:
            head = read_head(reader)
    assert head, "no answer"
    _, status, headers = parse_head(head)
    return int(status), headers


def record_after(proxy, offset, *needles):
    """The first extended access-log record past `offset` holding every
    needle; None when none comes."""
    found = []

    def look():
        found[:] = [line for line in proxy.records()[offset:].splitlines() if all(n in line for n in needles)]
        return bool(found)

    wait_until(look)
    return found[0] if found else None


ENTRIES = ("url", "host", "connect")
ANY_CONNECT_PORT = {"general": [{"comment": "any port", "cportrange": "1-65535"}]}


@pytest.fixture(scope="module")
def loopback_host_rule():
    rules = {"mode": "allow", "deny": [{"comment": "loopback-host", "host": "^127\\.0\\.0\\.1$"}]}
    with PolicyProxy(access=access_rules(), url_filter=rules, general=ANY_CONNECT_PORT) as p:
        yield p


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("host", [
    "127.0.0.1", "2130706433",
    # IPv4-mapped IPv6 literals name the same host
    "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "[::FFFF:7F00:0001]", "[0:0:0:0:0:ffff:127.0.0.1]",
    "[0000:0000:0000:0000:0000:FFFF:7f00:0001]",
])
def test_host_rules_see_one_spelling_of_an_ipv4_address(loopback_host_rule, origin, entry, host):
    offset = len(loopback_host_rule.records())
    status, headers = send_for_head(loopback_host_rule, target_request(entry, host, origin.port))
    assert status == 403 and headers.get("x-template") == "blocked", (status, headers)
    record = record_after(loopback_host_rule, offset, '"url-filter loopback-host"')
    assert record and f"://127.0.0.1:{origin.port}/" in record, loopback_host_rule.records()[offset:]


@pytest.fixture(scope="module")
def origin_v6():
    with RawOrigin(host="::1") as o:
        yield o


@pytest.fixture(scope="module")
def loopback_address_rule():
    rules = {"mode": "allow", "deny": [{"comment": "loopback-addresses", "addresses": "127.0.0.0/8, ::1"}]}
    hosts = {"zero.test": "0.0.0.0", "zero6.test": "::"}
    with PolicyProxy(hosts=hosts, access=access_rules(), url_filter=rules, general=ANY_CONNECT_PORT) as p:
        yield p


# (host, logged host, family of the origin it would reach)
UNSPECIFIED = [
    ("0.0.0.0", "0.0.0.0", "ipv4"),
    ("0", "0.0.0.0", "ipv4"),
    ("0x0.0", "0.0.0.0", "ipv4"),
    ("[::ffff:0.0.0.0]", "0.0.0.0", "ipv4"),
    ("[::]", "[::]", "ipv6"),
    ("[0:0::0]", "[::]", "ipv6"),
    ("zero.test", "zero.test", "ipv4"),    # a name that resolves to 0.0.0.0
    ("zero6.test", "zero6.test", "ipv6"),  # and to ::
]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("host, logged, family", UNSPECIFIED)
def test_unspecified_address_is_refused_as_a_destination(loopback_address_rule, origin, origin_v6, entry, host,
                                                         logged, family):
    # the kernel takes the unspecified address for this host: it would
    # reach a loopback origin past the rule on loopback addresses
    port = (origin if family == "ipv4" else origin_v6).port
    offset = len(loopback_address_rule.records())
    status, headers = send_for_head(loopback_address_rule, target_request(entry, host, port))
    assert status == 403 and headers.get("x-template") == "noaccess", (status, headers)
    record = record_after(loopback_address_rule, offset, '"security-restrictions unspecified address"')
    assert record and f"://{logged}:{port}/" in record, loopback_address_rule.records()[offset:]
