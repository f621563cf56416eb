"""MIME filter through curl -x: deny rules with an allowed-host exception,
block_unlisted, the whole Content-Type, bodiless responses, no body byte
before the verdict, and the "mime" page."""
import pytest

from harness import body_bytes
from policy import PolicyOrigin, PolicyProxy, access_rules, png_bytes


@pytest.fixture(scope="module")
def origin():
    with PolicyOrigin() as o:
        yield o


@pytest.fixture(scope="module")
def deny_images():
    rules = {
        "block_unlisted": False,
        "deny": [
            {"comment": "images", "mime": "^image/"},
            {"comment": "latin1", "mime": "charset=latin1"},
            {"comment": "octets", "mime": "^application/octet-stream$"},
        ],
        "allow": [{"host": "^images\\.example\\.com$"}],
    }
    with PolicyProxy(access=access_rules(), mime_filter=rules) as p:
        yield p


@pytest.mark.parametrize("host, path, method, status, reason", [
    ("shop.example.com", "/png", None, 403, "image/png"),
    ("images.example.com", "/png", None, 200, None),   # the allowed host's exception
    ("IMAGES.example.com.", "/png", None, 200, None),  # the host as the rules see it
    ("shop.example.com", "/png", "HEAD", 200, None),   # HEAD is never examined
    ("shop.example.com", "/type?ct=text/html;charset=latin1", None, 403, "text/html;charset=latin1"),
    ("shop.example.com", "/type?ct=text/html;charset=utf-8", None, 200, None),
    # without a usable Content-Type the body's first bytes tell the type
    ("shop.example.com", "/notype/10", None, 403, "application/octet-stream"),
    ("shop.example.com", "/untyped/png", None, 403, "image/png"),
    ("shop.example.com", "/untyped/gif?te=chunked", None, 403, "image/gif"),
    ("shop.example.com", "/untyped/png?ce=gzip", None, 403, "image/png"),
    ("shop.example.com", "/untyped/png?late=1", None, 403, "image/png"),
    ("shop.example.com", "/untyped/png?te=chunked&ce=gzip&late=1", None, 403, "image/png"),
    ("shop.example.com", "/untyped/png?ct=unknown/unknown", None, 403, "image/png"),
    ("images.example.com", "/untyped/gif", None, 200, None),
    ("shop.example.com", "/untyped/html", None, 200, None),
    ("shop.example.com", "/untyped/png?ct=text/plain", None, 200, None),  # a declared type is taken
    # every declared type is judged
    ("shop.example.com", "/type?ct=image/png&h=Content-Type:text/plain", None, 403, "image/png"),
    ("shop.example.com", "/type?ct=text/plain,%20image/gif", None, 403, "image/gif"),
    ("shop.example.com", "/bytes/5000", None, 403, "application/octet-stream"),
    ("shop.example.com", "/chunked/5000", None, 403, "application/octet-stream"),
])
def test_deny_rules_with_host_exception(deny_images, origin, host, path, method, status, reason):
    got = deny_images.curl(origin.url(path, host=host), method=method)
    assert got.status == status, got
    if reason is None:
        assert got.header("X-Template") is None, got
        if path in ("/png", "/untyped/png?ct=text/plain") and method is None:
            assert got.body == png_bytes()
        return
    assert got.header("X-Template") == "blocked", got
    # the page replaces the response: none of the origin's bytes got through
    assert body_bytes(64)[:16] not in got.body and b"\x89PNG" not in got.body, got
    record = deny_images.wait_record(f"{host}:{origin.port}/", f'"mime-filter {reason}"')
    assert record, deny_images.records()
    native = deny_images.wait_record(f"{host}:{origin.port}{path.split('?')[0]}", extended=False)
    assert native and " TCP_DENIED/403 " in native, native


def test_mime_page_shows_the_deciding_rule(deny_images, origin):
    page = deny_images.curl(origin.url("/png", host="xx--mime.shop.example.com"))
    assert page.status == 200 and page.header("Content-Type", "").startswith("text/html"), page
    text = page.body.decode()
    assert "MIME filter match for shop.example.com/png" in text and "^image/" in text, text
    passing = deny_images.curl(origin.url("/png", host="xx--mime.images.example.com")).body.decode()
    assert "None" in passing, passing


def test_block_unlisted_judges_untyped_bodies_by_their_bytes(origin):
    rules = {"block_unlisted": True, "allow": [{"comment": "text", "mime": "^text/"}]}
    with PolicyProxy(access=access_rules(), mime_filter=rules) as proxy:
        assert proxy.curl(origin.url("/untyped/text")).status == 200
        assert proxy.curl(origin.url("/untyped/html?te=chunked")).status == 200
        blocked = proxy.curl(origin.url("/untyped/png"))
        assert blocked.status == 403 and b"\x89PNG" not in blocked.body, blocked
        # one allowed type does not carry another
        assert proxy.curl(origin.url("/type?ct=text/plain&h=Content-Type:image/png")).status == 403


def test_block_unlisted_blocks_everything_with_a_body(origin):
    with PolicyProxy(access=access_rules(), mime_filter={"block_unlisted": True}) as proxy:
        for path in ("/echo", "/notype/10", "/gzip/100"):
            got = proxy.curl(origin.url(path))
            assert got.status == 403 and got.header("X-Template") == "blocked", (path, got)
        head = proxy.curl(origin.url("/echo"), method="HEAD")
        assert head.status == 200, head
        page = proxy.curl(origin.url("/echo", host="xx--mime.origin.test")).body.decode()
        assert "Global Policy" in page, page
