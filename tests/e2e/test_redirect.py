"""Redirect rules through curl -x and transparent requests: 302s built from
captures that keep the request's URL commands, in-place rewrites fetched
from a second origin port (also turning a transparent request into a proxy
request), rewritten Location headers, and new URLs with control bytes that
are never applied."""
import uuid
from urllib.parse import quote

import pytest

from harness import proxy_request, split_response
from policy import PolicyOrigin, PolicyProxy, access_rules, load_failure


@pytest.fixture(scope="module")
def origins():
    with PolicyOrigin() as first, PolicyOrigin() as second:
        yield first, second


@pytest.fixture(scope="module")
def proxy(origins):
    first, second = origins
    rules = [
        {"comment": "to-allowed", "match": r"^http://shop\.example\.com/(\w+)/(.*)$",
         "replace": f"http://allowed.test:{first.port}/$2?from=$1", "redirect": True},
        {"comment": "second-by-port", "match": r"^http://images\.example\.com (/.*)$",
         "replace": "http://origin.test$1", "port": second.port},
        {"comment": "second-by-url", "match": r"^http://other\.example\.org(/.*)$",
         "replace": f"http://origin.test:{second.port}$1"},
        {"comment": "path-only", "match": r"(/loop/.*)$", "replace": "/loop$1"},
        {"comment": "decoded", "match": r"^http://blocked\.test/(splice.*)$", "replace": "http://allowed.test/$1",
         "encode": 2, "redirect": True},
        {"comment": "decoded-in-place", "match": r"^http://blocked\.test/(inplace.*)$",
         "replace": f"http://origin.test:{second.port}/$1", "encode": 4},
        {"comment": "locations", "match": r"^http://shop\.example\.com:(\d+)/moved/(.*)$",
         "replace": "http://allowed.test:$1/new/$2", "applies_to": 0},
        {"comment": "location-decoded", "match": r"^http://shop\.example\.com:(\d+)/(bad.*)$",
         "replace": "http://allowed.test:$1/$2", "applies_to": 0, "encode": 4},
        {"comment": "location-only", "match": r"^http://allowed\.test(:\d+)?/gone/(.*)$",
         "replace": "http://allowed.test$1/here/$2", "applies_to": 0, "redirect": True},
        {"comment": "requests-only", "match": r"^http://shop\.example\.com:(\d+)/other/(.*)$",
         "replace": "http://allowed.test:$1/changed/$2", "applies_to": 1, "redirect": True},
    ]
    with PolicyProxy(access=access_rules(), redirect={"enabled": True, "rule": rules}) as p:
        yield p


def marker():
    return uuid.uuid4().hex


@pytest.mark.parametrize("host, location", [
    ("shop.example.com", "http://allowed.test:{port}/echo?from=a"),
    ("xx--fresh.shop.example.com", "http://xx--fresh.allowed.test:{port}/echo?from=a"),
    ("xx--bypass[r].shop.example.com", None),   # the bypass letter r: no redirect
])
def test_redirect_with_captures_keeps_url_commands(proxy, origins, host, location):
    first, _ = origins
    got = proxy.curl(first.url("/a/echo", host=host))
    if location is None:
        # fetched as asked: the origin knows no such path
        assert got.status == 404 and got.header("Location") is None, got
        assert any(h.startswith("GET /a/echo ") for h in first.heads)
        return
    expected = location.format(port=first.port)
    assert got.status == 302 and got.header("Location") == expected, got
    assert got.header("Content-Length") == "0" and got.body == b"", got
    record = proxy.wait_record(f'"redirect {expected}"')
    assert record and '" 302 0 ' in record, record


@pytest.mark.parametrize("host", ["images.example.com", "other.example.org"])
def test_in_place_rewrite_fetches_from_the_second_origin(proxy, origins, host):
    first, second = origins
    path = f"/echo?case={marker()}"
    got = proxy.curl(first.url(path, host=host))
    assert got.status == 200, got
    head = got.body.decode()
    assert head.startswith(f"GET {path} HTTP/1.1"), head
    assert f"Host: origin.test:{second.port}" in head, head
    assert not any(path in h for h in first.heads), "the first origin was asked"
    assert f"request for http://{host}{path} to http://origin.test{path}" in proxy.log()


def transparent(proxy, path, host):
    raw = f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
    return split_response(proxy_request(proxy.port, raw))


def test_transparent_request_redirected(proxy, origins):
    first, _ = origins
    status, headers, _ = transparent(proxy, "/b/echo", f"shop.example.com:{first.port}")
    assert status == 302, headers
    assert headers.get("location") == f"http://allowed.test:{first.port}/echo?from=b", headers


def test_transparent_request_rewritten_into_a_proxy_request(proxy, origins):
    first, second = origins
    path = f"/echo?case={marker()}"
    status, _, body = transparent(proxy, path, f"images.example.com:{first.port}")
    assert status == 200, body
    assert body.decode().startswith(f"GET {path} HTTP/1.1"), body
    assert any(path in h for h in second.heads) and not any(path in h for h in first.heads)
    assert "this was a HTTP request, it's now a proxy request" in proxy.log()


def test_one_in_place_rewrite_per_request(proxy, origins):
    # the path-only rule matches its own result, and the transparent request
    # passes the redirects twice: it still applies once
    first, _ = origins
    case = marker()
    status, _, body = transparent(proxy, f"/loop/{case}", f"origin.test:{first.port}")
    assert status == 404, body  # the origin knows no such path
    asked = [h.split(" ")[1] for h in first.heads if case in h]
    assert asked == [f"/loop/loop/{case}"], asked


@pytest.mark.parametrize("path, rule", [
    # decoded before matching, the new URL of a 302 would split the response
    ("/splice%0d%0aSet-Cookie:%20x=1", "decoded"),
    # decoded path of an in-place rewrite would break the request line
    ("/inplace%0d%0aX-Injected:%20yes", "decoded-in-place"),
    ("/inplace%20space", "decoded-in-place"),
])
def test_new_url_with_control_bytes_is_not_applied(proxy, origins, path, rule):
    first, _ = origins
    got = proxy.curl(first.url(path, host="blocked.test"))
    # the request goes on unchanged to the first origin
    assert got.status == 404 and got.header("Location") is None, got
    assert got.header("Set-Cookie") is None and got.header("X-Injected") is None, got
    assert any(f"GET {path} " in h for h in first.heads)
    assert "not applied: unusable new URL" in proxy.log()


@pytest.mark.parametrize("target, host, location", [
    ("http://shop.example.com:{port}/moved/x?y=1", "origin.test", "http://allowed.test:{port}/new/x?y=1"),
    # URL commands of the request are carried into the rewritten location
    ("http://shop.example.com:{port}/moved/x", "xx--fresh.origin.test", "http://xx--fresh.allowed.test:{port}/new/x"),
    ("/relative", "xx--fresh.origin.test", "http://xx--fresh.origin.test:{port}/relative"),
    ("http://allowed.test:{port}/gone/x", "origin.test", "http://allowed.test:{port}/here/x"),
    # a rule for requests alone leaves locations alone
    ("http://shop.example.com:{port}/other/x", "origin.test", "http://shop.example.com:{port}/other/x"),
    # a decoded path with a line break is never written into the header
    ("http://shop.example.com:{port}/bad%0d%0aX-Injected:%20yes", "origin.test",
     "http://shop.example.com:{port}/bad%0d%0aX-Injected:%20yes"),
])
def test_location_of_origin_redirect(proxy, origins, target, host, location):
    first, _ = origins
    target = target.format(port=first.port)
    got = proxy.curl(first.url("/redirect?to=" + quote(target, safe=""), host=host))
    assert got.status == 302, got
    assert got.header("Location") == location.format(port=first.port), got
    assert got.header("X-Injected") is None, got


def test_pattern_that_does_not_compile_is_refused_at_load(tmp_path):
    rule = {"match": "^http://(unclosed", "replace": "http://x.test/"}
    output = load_failure(tmp_path, redirect={"rule": [rule]})
    assert "redirect" in output and "does not compile" in output, output


def test_location_rule_leaves_requests_alone(proxy, origins):
    first, _ = origins
    path = f"/gone/{marker()}"
    got = proxy.curl(first.url(path, host="allowed.test"))
    assert got.status == 404 and got.header("Location") is None, got
    assert any(h.startswith(f"GET {path} ") for h in first.heads)
