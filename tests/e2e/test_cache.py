"""The object cache through the real daemon: misses and hits (byte-exact,
with X-Cache and Age), revalidation, what a shared cache must never keep,
Vary, invalidation by unsafe methods, stale copies when the origin is
gone, and many clients reading one object while it is stored. Static files
come from a private Debian nginx, programmable answers from a loopback
origin of the test's own."""
import email.utils
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from harness import (BUILD_DIR, SOURCE_DIR, ScriptedOrigin, StaticNginx, body_bytes, free_port, wait_for_port,
                     wait_until)
from policy import PolicyProxy, access_rules

pytestmark = pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")


def http_date(t):
    return email.utils.formatdate(t, usegmt=True)


class CacheOrigin(ScriptedOrigin):
    """Answers each path from `objects` (path -> dict with status, lines,
    body, etag, modified); a request whose If-None-Match or
    If-Modified-Since matches gets 304 (any conditional request does when
    the object says always_304).

    framing: "length" (the default), "chunked" or "close" (the body ends
    with the connection). cut: only that many body bytes go, then the
    connection ends without the rest (reset for "close"). hold: an Event
    the answer waits for (`holding` counts the answers waiting). status
    "close" closes the connection without any answer."""

    def __init__(self):
        super().__init__(read_body=True)
        self.objects = {}
        self.pace = 0.0  # seconds between blocks of a body
        self.holding = 0

    def url(self, path, host="origin.test"):
        return f"http://{host}:{self.port}{path}"

    def answer(self, conn, reader, request):
        with self.lock:
            obj = dict(self.objects.get(request.path, {"status": "404 Not Found", "body": b"none\n"}))
        if obj.get("hold"):
            with self.lock:
                self.holding += 1
            obj["hold"].wait(20)
            with self.lock:
                self.holding -= 1
        if obj.get("status") == "close":
            return False
        return self._answer(conn, request.method, obj, request.headers)

    def _answer(self, conn, method, obj, headers):
        lines = list(obj.get("lines", []))
        if obj.get("etag"):
            lines.append(("ETag", obj["etag"]))
        if obj.get("modified"):
            lines.append(("Last-Modified", http_date(obj["modified"])))
        unchanged = (obj.get("etag") and headers.get("if-none-match") == obj["etag"]) or (
            obj.get("modified") and headers.get("if-modified-since") == http_date(obj["modified"])) or (
            obj.get("always_304") and ("if-none-match" in headers or "if-modified-since" in headers))
        body = obj.get("body", b"")
        status = obj.get("status", "200 OK")
        if unchanged:
            status, body = "304 Not Modified", b""
        framing = "length" if unchanged else obj.get("framing", "length")
        head = f"HTTP/1.1 {status}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in lines)
        if framing == "length" and not unchanged:
            head += f"Content-Length: {len(body)}\r\n"
        elif framing == "chunked":
            head += "Transfer-Encoding: chunked\r\n"
        elif framing == "close":
            head += "Connection: close\r\n"
        conn.sendall((head + "\r\n").encode())
        if method == "HEAD" or (not body and framing == "length"):
            return None
        cut = obj.get("cut")
        sent = body if cut is None else body[:cut]
        step = 16384
        for i in range(0, len(sent), step):
            block = sent[i:i + step]
            conn.sendall(b"%x\r\n%s\r\n" % (len(block), block) if framing == "chunked" else block)
            if self.pace:
                time.sleep(self.pace)
        if cut is not None:
            if framing == "close":
                # a reset, not the orderly end that closes a whole body
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        if framing == "chunked":
            conn.sendall(b"0\r\n\r\n")
        return framing != "close"


@pytest.fixture
def origin():
    with CacheOrigin() as server:
        yield server


@pytest.fixture
def proxy():
    with PolicyProxy(access=access_rules()) as p:
        yield p


def cached(body, cache_control="max-age=600", **extra):
    lines = [("Content-Type", "application/octet-stream")]
    if cache_control:
        lines.append(("Cache-Control", cache_control))
    return dict(lines=lines + extra.pop("lines", []), body=body, **extra)


def codes(proxy, url, n):
    """The cache codes of the native access-log records of url (once there
    are n), in the order the requests started. A record is written after
    its answer, so the next request's record may come first in the file."""
    def enough():
        return len([l for l in proxy.records(extended=False).splitlines() if url in l]) >= n
    wait_until(enough)
    lines = [l for l in proxy.records(extended=False).splitlines() if url in l]
    lines.sort(key=lambda l: float(l.split()[0]))
    return [next((w.split("/")[0] for w in l.split() if w.startswith(("TCP_", "UDP_"))), None) for l in lines]


@pytest.mark.skipif(shutil.which("nginx") is None, reason="nginx is not installed")
def test_static_file_miss_then_hit_byte_exact(proxy):
    files = {"small.bin": body_bytes(600, seed=1), "large.bin": body_bytes(3 << 20, seed=2)}
    with StaticNginx(files) as nginx:
        for name, data in files.items():
            first = proxy.curl(nginx.url(name))
            second = proxy.curl(nginx.url(name))
            assert first.status == second.status == 200
            assert first.body == data and second.body == data
            assert first.header("X-Cache", "").startswith("MISS from Quillrook")
            assert second.header("X-Cache", "").startswith("HIT from Quillrook")
            assert int(second.header("Age")) >= 0
            assert second.header("Content-Length") == str(len(data))
            assert codes(proxy, nginx.url(name), 2) == ["TCP_MISS", "TCP_HIT"]


def test_age_counts_the_time_in_the_cache_and_the_origins_age(proxy, origin):
    origin.objects["/aged"] = cached(b"x" * 100, lines=[("Age", "100")])
    proxy.curl(origin.url("/aged"))
    time.sleep(1.1)
    hit = proxy.curl(origin.url("/aged"))
    assert hit.header("X-Cache").startswith("HIT")
    assert len(hit.headers["age"]) == 1
    assert 101 <= int(hit.header("Age")) <= 110
    assert origin.count("/aged") == 1


@pytest.mark.parametrize("validator", ["etag", "modified"])
def test_revalidation_not_modified_then_changed(proxy, origin, validator):
    path = f"/reval-{validator}"
    old = time.time() - 3600
    token = {"etag": '"v1"'} if validator == "etag" else {"modified": old}
    origin.objects[path] = cached(body_bytes(5000, seed=3), "max-age=1", **token)
    assert proxy.curl(origin.url(path)).body == body_bytes(5000, seed=3)
    time.sleep(2.1)
    again = proxy.curl(origin.url(path))
    assert again.status == 200 and again.body == body_bytes(5000, seed=3)
    assert again.header("X-Cache").startswith("HIT")
    sent = origin.sent(path)[-1]
    if validator == "etag":
        assert sent.get("if-none-match") == '"v1"'
    else:
        assert sent.get("if-modified-since") == http_date(old)

    # The object changes at the origin: the new one replaces the copy.
    time.sleep(2.1)
    changed = {"etag": '"v2"'} if validator == "etag" else {"modified": old + 60}
    origin.objects[path] = cached(body_bytes(7000, seed=4), "max-age=600", **changed)
    fresh = proxy.curl(origin.url(path))
    assert fresh.body == body_bytes(7000, seed=4)
    hit = proxy.curl(origin.url(path))
    assert hit.body == body_bytes(7000, seed=4) and hit.header("X-Cache").startswith("HIT")
    assert codes(proxy, origin.url(path), 4) == ["TCP_MISS", "TCP_REFRESH_HIT", "TCP_REFRESH_MISS", "TCP_HIT"]
    assert origin.count(path) == 3


@pytest.mark.parametrize("what,token,second", [
    # Stale from the start and nothing to revalidate with: keeping it only
    # turned every request into a "failed validation" and a second write.
    ("neither", {}, "TCP_MISS"),
    ("an ETag", {"etag": '"e1"'}, "TCP_REFRESH_HIT"),
    ("a Last-Modified", {"modified": -30}, "TCP_REFRESH_HIT"),  # seconds before the test runs
])
def test_answer_without_validator_or_freshness_is_not_stored(proxy, origin, what, token, second):
    path = "/bare-" + what.replace(" ", "-")
    # Taken when the test runs, not when it was collected: an older date
    # would earn a heuristic lifetime and make the second answer a hit.
    if "modified" in token:
        token = {"modified": time.time() + token["modified"]}
    origin.objects[path] = cached(b"bare", None, **token)
    for _ in range(2):
        assert proxy.curl(origin.url(path)).body == b"bare"
    assert codes(proxy, origin.url(path), 2) == ["TCP_MISS", second]
    assert (origin.sent(path)[-1].get("if-none-match") == '"e1"') == (what == "an ETag")
    if what == "neither":
        assert "failed validation" not in proxy.log()


def test_client_conditions_are_not_mixed_into_revalidation(proxy, origin):
    origin.objects["/cond"] = cached(b"body", "max-age=1", etag='"A"')
    proxy.curl(origin.url("/cond"))
    time.sleep(2.1)
    reply = proxy.curl(origin.url("/cond"), headers=['If-None-Match: "client"',
                                                     "If-Modified-Since: " + http_date(time.time())])
    sent = origin.sent("/cond")[-1]
    assert sent.get("if-none-match") == '"A"' and "if-modified-since" not in sent
    assert reply.status == 200 and reply.body == b"body"


@pytest.mark.parametrize("what,request_headers,lines,cache_control", [
    ("no-store", [], [], "no-store, max-age=600"),
    ("private", [], [], "private, max-age=600"),
    ("no-cache with a field", [], [], 'no-cache="Set-Cookie", max-age=600'),
    ("Set-Cookie", [], [("Set-Cookie", "id=1")], "max-age=600"),
    ("Vary: *", [], [("Vary", "*")], "max-age=600"),
    ("request with Cookie", ["Cookie: session=1"], [], "max-age=600"),
    ("request with Authorization", ["Authorization: Basic dTpw"], [], "public, max-age=600"),
    ("Range request", ["Range: bytes=0-3"], [], "max-age=600"),
])
def test_private_or_unsafe_answers_are_never_stored(proxy, origin, what, request_headers, lines, cache_control):
    path = "/private-" + what.replace(" ", "-")
    origin.objects[path] = cached(b"secret for one user", cache_control, lines=lines)
    for _ in range(2):
        reply = proxy.curl(origin.url(path), headers=request_headers)
        assert reply.status == 200
        assert not reply.header("X-Cache", "").startswith("HIT")
    # Nobody else gets it from the cache either.
    proxy.curl(origin.url(path))
    assert origin.count(path) == 3
    assert "TCP_HIT" not in codes(proxy, origin.url(path), 3)


@pytest.mark.parametrize("request_headers,lines", [
    (["Cookie: session=1"], [("Cache-Control", "public, max-age=600")]),
    ([], [("Vary", "Accept-Encoding")]),
])
def test_shareable_answers_are_stored(proxy, origin, request_headers, lines):
    path = "/shared-" + str(len(request_headers))
    origin.objects[path] = cached(b"for everyone", None, lines=[("Cache-Control", "max-age=600")] + lines)
    proxy.curl(origin.url(path), headers=request_headers)
    hit = proxy.curl(origin.url(path), headers=["Accept-Encoding: gzip"])
    assert hit.body == b"for everyone" and hit.header("X-Cache").startswith("HIT")
    assert origin.count(path) == 1


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH"])
def test_successful_unsafe_method_invalidates_the_url(proxy, origin, method):
    path = "/unsafe-" + method
    origin.objects[path] = cached(b"version 1")
    proxy.curl(origin.url(path))
    assert proxy.curl(origin.url(path)).header("X-Cache").startswith("HIT")
    proxy.curl(origin.url(path), "--data-binary", "x", method=method)
    origin.objects[path] = cached(b"version 2")
    after = proxy.curl(origin.url(path))
    assert after.body == b"version 2" and after.header("X-Cache").startswith("MISS")


@pytest.mark.parametrize("cache_control,served", [
    ("max-age=1", True),
    ("max-age=1, must-revalidate", False),
    ("max-age=1, proxy-revalidate", False),
    ("s-maxage=1", False),
])
def test_stale_copy_when_the_origin_is_gone(proxy, cache_control, served):
    with CacheOrigin() as gone:
        gone.objects["/stale"] = cached(b"last known", cache_control, modified=time.time() - 7200)
        url = gone.url("/stale")
        assert proxy.curl(url).body == b"last known"
    time.sleep(2.1)
    reply = proxy.curl(url)
    if served:
        assert reply.status == 200 and reply.body == b"last known"
        assert reply.header("Warning") == "110 stale cache"
        assert proxy.daemon.log() and "using unvalidated cache for failed connection" in proxy.log()
        assert codes(proxy, url, 2)[1] == "TCP_REF_FAIL_HIT"
    else:
        assert reply.status == 503 and b"last known" not in reply.body


def test_offline_and_fresh_url_commands(proxy, origin):
    origin.objects["/cmd"] = cached(b"kept")
    offline_miss = proxy.curl(origin.url("/cmd", host="xx--offline.origin.test"))
    assert offline_miss.status == 404 and origin.count("/cmd") == 0
    proxy.curl(origin.url("/cmd"))
    assert proxy.curl(origin.url("/cmd", host="xx--offline.origin.test")).body == b"kept"
    proxy.curl(origin.url("/cmd", host="xx--fresh.origin.test"))
    assert origin.count("/cmd") == 2


def test_cache_page_shows_the_object(proxy, origin):
    origin.objects["/shown"] = cached(b"z" * 321, etag='"e"')
    proxy.curl(origin.url("/shown"))
    page = proxy.curl(origin.url("/shown", host="xx--cache.origin.test"))
    text = page.body.decode(errors="replace")
    assert page.status == 200
    assert "Cache information for" in text and "CACHE_MEM" in text and "ETag" in text
    missing = proxy.curl(origin.url("/nothing", host="xx--cache.origin.test"))
    assert "Nothing found" in missing.body.decode(errors="replace")


def fetch_raw(port, url, out, index):
    """One GET through the proxy on a raw socket; the body is kept."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n".encode())
        data = b"".join(iter(lambda: s.recv(65536), b""))
    head, _, body = data.partition(b"\r\n\r\n")
    out[index] = (head, body)


def test_fifty_clients_reading_an_object_while_it_is_stored(proxy, origin):
    data = body_bytes(4 << 20, seed=9)
    origin.objects["/big"] = cached(data)
    origin.pace = 0.002  # the body takes about half a second
    url = origin.url("/big")
    results = [None] * 50
    threads = [threading.Thread(target=fetch_raw, args=(proxy.port, url, results, i)) for i in range(50)]
    # The first request starts storing; the others arrive while it is
    # written, once the cache page shows the object begun.
    threads[0].start()
    assert wait_until(lambda: origin.count("/big") == 1)
    page = origin.url("/big", host="xx--cache.origin.test")
    assert wait_until(lambda: "<td>Flags</td>" in proxy.curl(page).body.decode(errors="replace"))
    for t in threads[1:]:
        t.start()
    for t in threads:
        t.join(90)
    assert all(r is not None for r in results)
    for head, body in results:
        assert b" 200 " in head.split(b"\r\n")[0]
        assert body == data
    assert origin.count("/big") == 1
    # Afterwards the copy is complete and served whole.
    origin.pace = 0.0
    hit = proxy.curl(url)
    assert hit.body == data and hit.header("X-Cache").startswith("HIT")


def test_slow_buffered_download_continues_behind_the_downloading_page(origin):
    import gzip
    data = body_bytes(1 << 20, seed=11)
    origin.objects["/slow.gz"] = cached(gzip.compress(data), lines=[("Content-Encoding", "gzip")])
    # About ten seconds for the whole body: the two pages below must come
    # while it still runs, however slowly a loaded proxy gets to them.
    origin.pace = 0.15
    with PolicyProxy(access=access_rules(), general={"general": [{"comment": "quick", "bufferwait": 1}]}) as proxy:
        url = origin.url("/slow.gz")
        # The client takes no encoded content: the body is buffered to be decoded.
        first = proxy.curl(url, headers=["Accept-Encoding:"])
        assert first.status == 200 and b"Download in progress" in first.body
        assert b"Transferred" in first.body
        again = proxy.curl(url, headers=["Accept-Encoding:"])
        assert b"Download in progress" in again.body
        done = []

        def whole():
            done[:] = [proxy.curl(url, headers=["Accept-Encoding:"])]
            return done[0].body == data

        assert wait_until(whole, timeout=60, step=0.25), done[0]
        assert origin.count("/slow.gz") == 1


# ---- answers from the copy: 304 to conditional requests, 206 to ranges ----

@pytest.mark.parametrize("what,validators,answer", [
    ("matching tag", ['If-None-Match: "v1"'], 304),
    ("weak form of the tag", ['If-None-Match: W/"v1"'], 304),
    ("one of a list", ['If-None-Match: "x", "v1"'], 304),
    ("star", ["If-None-Match: *"], 304),
    ("date not older than Last-Modified", ["If-Modified-Since: " + http_date(time.time() - 60)], 304),
    ("older date", ["If-Modified-Since: " + http_date(time.time() - 7200)], 200),
    ("other tag wins over a matching date", ['If-None-Match: "x"', "If-Modified-Since: " + http_date(time.time())],
     200),
])
def test_client_conditional_request_is_answered_from_the_copy(proxy, origin, what, validators, answer):
    path = "/cond-" + what.replace(" ", "-")
    origin.objects[path] = cached(b"z" * 100, "max-age=600", etag='"v1"', modified=time.time() - 3600,
                                  lines=[("Content-Location", "/where"), ("X-Other", "1")])
    proxy.curl(origin.url(path))
    reply = proxy.curl(origin.url(path), headers=validators)
    assert reply.status == answer
    assert origin.count(path) == 1
    if answer == 304:
        assert reply.body == b"" and reply.header("ETag") == '"v1"'
        assert reply.header("Cache-Control") == "max-age=600" and reply.header("Content-Location") == "/where"
        assert reply.header("Last-Modified") and reply.header("Date")
        assert reply.header("Content-Type") is None and reply.header("X-Other") is None
    else:
        assert reply.body == b"z" * 100


def test_stale_copy_revalidated_with_the_proxys_validators_then_304_to_the_client(proxy, origin):
    origin.objects["/stale-cond"] = cached(b"y" * 100, "max-age=1", etag='"v1"')
    proxy.curl(origin.url("/stale-cond"))
    time.sleep(2.1)
    reply = proxy.curl(origin.url("/stale-cond"), headers=['If-None-Match: W/"v1"'])
    assert reply.status == 304 and reply.header("ETag") == '"v1"'
    assert origin.sent("/stale-cond")[-1].get("if-none-match") == '"v1"'
    assert codes(proxy, origin.url("/stale-cond"), 2) == ["TCP_MISS", "TCP_REFRESH_HIT"]


def stored_date(offset=0):
    return http_date(time.time() + offset)


@pytest.mark.parametrize("what,lines,cache_control", [
    # both ahead of the clock, so that "fresh for the rest of the second" would show
    ("Expires equal to Date", lambda: [("Date", stored_date(5)), ("Expires", stored_date(5))], None),
    ("Age counted against Expires", lambda: [("Date", stored_date()), ("Expires", stored_date(20)),
                                             ("Age", "25")], None),
    ("Expires with a one-digit hour", lambda: [("Expires", "Thu, 18 Aug 2050 2:01:18 GMT")], None),
    ("Expires with extra spaces", lambda: [("Expires", "Thu, 18  Aug  2050 02:01:18 GMT")], None),
    ("Expires on two lines", lambda: [("Expires", stored_date(600)), ("Expires", stored_date(600))], None),
    # a list, or a repeated line, counts by its first member
    ("Age with a suffix", lambda: [("Age", "7200,0")], "max-age=3600"),
    ("Age on two lines", lambda: [("Age", "7200"), ("Age", "0")], "max-age=3600"),
    ("no-cache on the first of two lines", lambda: [("Cache-Control", "no-cache"),
                                                    ("Cache-Control", "max-age=3600")], None),
])
def test_stale_at_once(proxy, origin, what, lines, cache_control):
    path = "/stale-" + what.replace(" ", "-")
    origin.objects[path] = cached(b"s" * 50, cache_control, lines=lines())
    proxy.curl(origin.url(path))
    again = proxy.curl(origin.url(path))
    assert again.status == 200 and again.body == b"s" * 50
    assert not again.header("X-Cache", "").startswith("HIT")
    assert origin.count(path) == 2


def test_expires_ahead_of_date_and_age_stays_fresh(proxy, origin):
    origin.objects["/fresh-expires"] = cached(b"f" * 50, None, lines=[
        ("Date", stored_date()), ("Expires", stored_date(600)), ("Age", "25")])
    proxy.curl(origin.url("/fresh-expires"))
    assert proxy.curl(origin.url("/fresh-expires")).header("X-Cache").startswith("HIT")
    assert origin.count("/fresh-expires") == 1


@pytest.mark.parametrize("method,lines,invalidated", [
    ("M-SEARCH", [], ["/inv-a"]),
    ("POST", [("Location", "/inv-b")], ["/inv-a", "/inv-b"]),
    ("PUT", [("Content-Location", "inv-b")], ["/inv-a", "/inv-b"]),
    ("DELETE", [("Location", "http://other.test:{port}/inv-b")], ["/inv-a"]),
])
def test_unsafe_request_invalidates_its_url_and_same_origin_locations(proxy, origin, method, lines, invalidated):
    for path in ("/inv-a", "/inv-b"):
        origin.objects[path] = cached(b"v1 " + path.encode())
        proxy.curl(origin.url(path))
    answer = [(n, v.format(port=origin.port)) for n, v in lines]
    origin.objects["/inv-a"] = cached(b"v1 /inv-a", lines=answer)
    assert proxy.curl(origin.url("/inv-a"), method=method).status == 200
    for path in ("/inv-a", "/inv-b"):
        reply = proxy.curl(origin.url(path))
        assert reply.header("X-Cache").startswith("MISS" if path in invalidated else "HIT"), path


def test_failed_unsafe_request_keeps_the_copy(proxy, origin):
    origin.objects["/kept"] = cached(b"kept")
    proxy.curl(origin.url("/kept"))
    origin.objects["/kept"] = dict(cached(b"no"), status="500 Internal Server Error")
    proxy.curl(origin.url("/kept"), method="M-SEARCH")
    assert proxy.curl(origin.url("/kept")).header("X-Cache").startswith("HIT")


@pytest.mark.parametrize("field,first,second", [
    ("Accept-Language", "en", "de"),
    ("Origin", "http://one.test", "http://two.test"),
])
def test_vary_keeps_one_copy_per_variant(proxy, origin, field, first, second):
    path = "/vary-" + field
    origin.objects[path] = cached(b"variant body", "max-age=600", lines=[("Vary", field)])
    url = origin.url(path)
    proxy.curl(url, headers=[f"{field}: {first}"])
    assert proxy.curl(url, headers=[f"{field}: {first}"]).header("X-Cache").startswith("HIT")
    assert proxy.curl(url, headers=[f"{field}: {second}"]).header("X-Cache").startswith("MISS")
    assert proxy.curl(url, headers=[f"{field}: {second}"]).header("X-Cache").startswith("HIT")
    assert proxy.curl(url).header("X-Cache").startswith("MISS")  # without the field: another variant
    assert proxy.curl(url, headers=[f"{field}: {first}"]).header("X-Cache").startswith("HIT")
    assert origin.count(path) == 3


def test_vary_star_never_hits(proxy, origin):
    origin.objects["/vary-star"] = cached(b"each time", "max-age=600", lines=[("Vary", "*")])
    for _ in range(2):
        assert not proxy.curl(origin.url("/vary-star")).header("X-Cache", "").startswith("HIT")
    assert origin.count("/vary-star") == 2


def test_variant_is_revalidated_with_its_own_validators(proxy, origin):
    origin.objects["/vary-reval"] = cached(b"en body", "max-age=1", etag='"en-1"', lines=[("Vary", "Accept-Language")])
    url = origin.url("/vary-reval")
    proxy.curl(url, headers=["Accept-Language: en"])
    time.sleep(2.1)
    again = proxy.curl(url, headers=["Accept-Language: en"])
    assert again.status == 200 and again.body == b"en body"
    sent = origin.sent("/vary-reval")[-1]
    assert sent.get("if-none-match") == '"en-1"' and sent.get("accept-language") == "en"
    assert codes(proxy, url, 2) == ["TCP_MISS", "TCP_REFRESH_HIT"]


def dechunk_multipart(reply):
    boundary = reply.header("Content-Type").split("boundary=", 1)[1]
    parts = []
    for section in reply.body.split(b"--" + boundary.encode())[1:-1]:
        head, _, data = section.strip(b"\r\n").partition(b"\r\n\r\n")
        parts.append((head.decode(), data))
    return parts


@pytest.mark.parametrize("range_value,if_range,status,content_range,expected", [
    ("bytes=0-9", None, 206, "bytes 0-9/1000", lambda b: b[:10]),
    ("bytes=-5", None, 206, "bytes 995-999/1000", lambda b: b[-5:]),
    ("bytes=990-", None, 206, "bytes 990-999/1000", lambda b: b[990:]),
    ("bytes=2000-", None, 416, "bytes */1000", lambda b: b""),
    ("bytes=0-9", '"r1"', 206, "bytes 0-9/1000", lambda b: b[:10]),
    ("bytes=0-9", '"other"', 200, None, lambda b: b),
    ("bytes=9-0", None, 200, None, lambda b: b),  # malformed: ignored
])
def test_range_request_is_answered_from_the_copy(proxy, origin, range_value, if_range, status, content_range,
                                                 expected):
    body = body_bytes(1000, seed=21)
    path = "/range-" + range_value.replace("=", "").replace("-", "_") + str(if_range)
    origin.objects[path] = cached(body, etag='"r1"')
    proxy.curl(origin.url(path))
    headers = [f"Range: {range_value}"] + ([f"If-Range: {if_range}"] if if_range else [])
    reply = proxy.curl(origin.url(path), headers=headers)
    assert reply.status == status
    assert reply.header("Content-Range") == content_range
    assert reply.body == expected(body)
    assert int(reply.header("Content-Length")) == len(reply.body)
    assert origin.count(path) == 1


def test_several_ranges_come_as_multipart_byteranges(proxy, origin):
    body = body_bytes(1000, seed=22)
    origin.objects["/ranges"] = cached(body)
    proxy.curl(origin.url("/ranges"))
    reply = proxy.curl(origin.url("/ranges"), headers=["Range: bytes=0-1, 500-509, -3"])
    assert reply.status == 206 and reply.header("Content-Type").startswith("multipart/byteranges; boundary=")
    assert int(reply.header("Content-Length")) == len(reply.body)
    parts = dechunk_multipart(reply)
    assert [data for _, data in parts] == [body[0:2], body[500:510], body[997:]]
    assert all("Content-Type: application/octet-stream" in head for head, _ in parts)
    assert [head.split("Content-Range: ")[1] for head, _ in parts] == [
        "bytes 0-1/1000", "bytes 500-509/1000", "bytes 997-999/1000"]
    assert origin.count("/ranges") == 1


# ---- the stored representation under compression towards the client ----

TEXT = b"<p>" + b"cacheable text " * 100 + b"</p>"


def text_object(body=TEXT, cache_control="max-age=600", content_type="text/html", **extra):
    obj = cached(body, cache_control, **extra)
    obj["lines"] = [("Content-Type", content_type)] + [l for l in obj["lines"] if l[0] != "Content-Type"]
    return obj


def test_copy_keeps_the_origins_representation_and_compresses_on_the_way_out(proxy, origin):
    import gzip
    origin.objects["/text"] = text_object(etag='"t1"')
    first = proxy.curl(origin.url("/text"), headers=["Accept-Encoding: gzip"])
    assert first.header("Content-Encoding") == "gzip" and gzip.decompress(first.body) == TEXT
    assert first.header("ETag") == 'W/"t1"' and "Accept-Encoding" in first.header("Vary")
    plain = proxy.curl(origin.url("/text"))
    assert plain.header("X-Cache").startswith("HIT")
    assert plain.body == TEXT and plain.header("ETag") == '"t1"' and plain.header("Vary") is None
    assert plain.header("Content-Length") == str(len(TEXT))
    packed = proxy.curl(origin.url("/text"), headers=["Accept-Encoding: gzip"])
    assert packed.header("X-Cache").startswith("HIT") and gzip.decompress(packed.body) == TEXT
    # The client that holds the compressed body is told so in terms it knows.
    again = proxy.curl(origin.url("/text"), headers=["Accept-Encoding: gzip", 'If-None-Match: W/"t1"'])
    assert again.status == 304 and again.header("ETag") == 'W/"t1"'
    assert proxy.curl(origin.url("/text"), headers=['If-None-Match: "t1"']).header("ETag") == '"t1"'
    assert origin.count("/text") == 1


def test_short_bodies_are_not_compressed(proxy, origin):
    origin.objects["/short"] = text_object(b"<p>short</p>", etag='"s1"')
    reply = proxy.curl(origin.url("/short"), headers=["Accept-Encoding: gzip"])
    assert reply.header("Content-Encoding") is None and reply.body == b"<p>short</p>"
    assert reply.header("ETag") == '"s1"' and reply.header("Content-Length") == "12"


@pytest.mark.parametrize("not_modified_etag,updated", [('"t1"', True), ('"t2"', False)])
def test_not_modified_updates_the_stored_head_by_its_etag(proxy, origin, not_modified_etag, updated):
    path = "/update-" + str(updated)
    origin.objects[path] = text_object(cache_control="max-age=1", etag='"t1"', lines=[("X-Version", "1")])
    proxy.curl(origin.url(path), headers=["Accept-Encoding: gzip"])
    time.sleep(2.1)
    origin.objects[path] = dict(text_object(cache_control="max-age=600", content_type="text/plain",
                                            etag=not_modified_etag, lines=[("X-Version", "2")]),
                                always_304=True)
    revalidated = proxy.curl(origin.url(path), headers=["Accept-Encoding: gzip"])
    assert revalidated.status == 200
    assert origin.sent(path)[-1].get("if-none-match") == '"t1"'
    after = proxy.curl(origin.url(path))
    assert after.body == TEXT and after.header("ETag") == '"t1"'
    if updated:
        assert after.header("X-Version") == "2" and after.header("Content-Type") == "text/plain"
        assert after.header("X-Cache").startswith("HIT")
    else:
        assert after.header("X-Version") == "1" and after.header("Content-Type") == "text/html"


def test_response_head_processors_see_the_stored_head_on_every_hit(origin):
    """A plug-in's response-head processor passes over the stored head on
    every hit: what it changes there is served, a head it leaves alone is
    served as stored. The test plug-in adds an X-Qrtest-Pass line to heads
    that carry one, each time they pass."""
    proxy = PolicyProxy(access=access_rules())
    modules = proxy.daemon.dir / "modules"
    shutil.copy(BUILD_DIR / "test-modules" / "qrtest_module.so", modules)
    section = (SOURCE_DIR / "tests" / "modules" / "qrtest_module.xml").read_text()
    heads_off = "<value>false</value><type>BOOL</type><desc>whether response heads"
    assert heads_off in section
    (modules / "qrtest_module.xml").write_text(section.replace(heads_off, heads_off.replace("false", "true")))
    origin.objects["/passes"] = cached(b"p" * 100, lines=[("X-Qrtest-Pass", "origin")])
    origin.objects["/plain"] = cached(b"q" * 100, lines=[("X-Plain", "kept")])
    with proxy:
        replies = [proxy.curl(origin.url("/passes")) for _ in range(3)]
        assert [r.header("X-Cache", "")[:4] for r in replies] == ["MISS", "HIT ", "HIT "]
        assert all(r.body == b"p" * 100 for r in replies)
        # Stored as the miss was served; a hit adds its own pass to that.
        assert [len(r.headers.get("x-qrtest-pass", [])) for r in replies] == [2, 3, 3]
        plain = [proxy.curl(origin.url("/plain")) for _ in range(2)]
        assert plain[1].header("X-Cache", "").startswith("HIT")
        assert plain[1].header("X-Plain") == "kept" and plain[1].body == b"q" * 100
        assert "x-qrtest-pass" not in plain[1].headers
        assert origin.count("/passes") == origin.count("/plain") == 1


# ---- Age spellings, serving stale (RFC 5861), Via on hits ----

@pytest.mark.parametrize("what,ages,least", [
    ("word", ["abc"], 0),  # not a number: as if there were no Age
    ("negative", ["-7200"], 0),
    ("fraction", ["7200.0"], 0),
    ("list", ["0, 0"], 0),  # a list counts by its first member
    ("list led by 30", ["30, 7200"], 30),
    ("two lines", ["30", "7200"], 30),  # and so do repeated lines
])
def test_age_that_is_not_one_plain_number_is_stored(proxy, origin, what, ages, least):
    path = "/age-" + what.replace(" ", "-")
    origin.objects[path] = cached(b"a" * 60, "max-age=600", lines=[("Age", a) for a in ages])
    assert proxy.curl(origin.url(path)).body == b"a" * 60
    hit = proxy.curl(origin.url(path))
    assert hit.header("X-Cache", "").startswith("HIT"), hit
    assert hit.body == b"a" * 60
    assert len(hit.headers["age"]) == 1 and least <= int(hit.header("Age")) <= least + 60
    assert origin.count(path) == 1


def test_hits_carry_the_via_of_misses(proxy, origin):
    origin.objects["/via"] = cached(b"v" * 60, etag='"v"', lines=[("Via", "1.1 upstream.example")])
    url = origin.url("/via")
    miss = proxy.curl(url)
    hit = proxy.curl(url)
    confirmed = proxy.curl(url, headers=["Cache-Control: no-cache"])  # the origin answers 304
    assert [r.header("X-Cache", "")[:4] for r in (miss, hit, confirmed)] == ["MISS", "HIT ", "HIT "]
    entries = [e.strip() for e in miss.header("Via").split(",")]
    assert len(entries) == 2 and entries[0] == "1.1 upstream.example" and "Quillrook" in entries[1]
    for reply in (hit, confirmed):
        assert reply.headers.get("via") == miss.headers["via"], reply
    assert codes(proxy, url, 3) == ["TCP_MISS", "TCP_HIT", "TCP_REFRESH_HIT"]


def stale_object(body, cache_control, **extra):
    """Stored already stale: its Age is past its max-age."""
    return cached(body, cache_control, lines=[("Age", "5")], **extra)


def test_stale_while_revalidate_answers_at_once_and_revalidates_once_behind(proxy, origin):
    url = origin.url("/swr")
    origin.objects["/swr"] = stale_object(b"version 1", "max-age=1, stale-while-revalidate=600")
    assert proxy.curl(url).body == b"version 1"
    # The origin holds the revalidation until the test lets it go.
    release = threading.Event()
    origin.objects["/swr"] = dict(cached(b"version 2", "max-age=600"), hold=release)
    try:
        replies = [proxy.curl(url) for _ in range(3)]
        # Every client has its answer while the one revalidation is still held.
        assert wait_until(lambda: origin.holding == 1)
        for reply in replies:
            assert reply.status == 200 and reply.body == b"version 1", reply
            assert reply.header("X-Cache", "").startswith("HIT")
            assert reply.header("Warning") == "110 stale cache"
        assert origin.count("/swr") == 2
    finally:
        release.set()
    assert wait_until(lambda: proxy.curl(url).body == b"version 2")
    fresh = proxy.curl(url)
    assert fresh.header("Warning") is None and fresh.header("X-Cache", "").startswith("HIT")
    assert origin.count("/swr") == 2
    assert codes(proxy, url, 5).count("TCP_REFRESH_MISS") == 1


def test_background_revalidations_are_bounded(proxy, origin):
    paths = [f"/bound-{i}" for i in range(9)]  # one more than may run at once
    for path in paths:
        origin.objects[path] = stale_object(b"version 1", "max-age=1, stale-while-revalidate=600")
        proxy.curl(origin.url(path))
    release = threading.Event()
    for path in paths:
        origin.objects[path] = dict(cached(b"version 2", "max-age=600"), hold=release)
    result = {}
    ninth = threading.Thread(target=lambda: result.update(reply=proxy.curl(origin.url(paths[8]), timeout=40)))
    try:
        assert all(proxy.curl(origin.url(path)).body == b"version 1" for path in paths[:8])
        assert wait_until(lambda: origin.holding == 8)
        # No room for a ninth: that request revalidates its copy itself.
        ninth.start()
        assert wait_until(lambda: origin.holding == 9)
        assert "reply" not in result
    finally:
        release.set()
    ninth.join(40)
    assert result["reply"].body == b"version 2" and result["reply"].header("Warning") is None


@pytest.mark.parametrize("what,cache_control,request_headers", [
    ("window passed", "max-age=1, stale-while-revalidate=2", []),
    ("must-revalidate", "max-age=1, must-revalidate, stale-while-revalidate=600", []),
    ("client asks the origin", "max-age=1, stale-while-revalidate=600", ["Cache-Control: no-cache"]),
])
def test_stale_while_revalidate_does_not_apply(proxy, origin, what, cache_control, request_headers):
    path = "/swr-" + what.replace(" ", "-")
    age = "100" if what == "window passed" else "5"
    origin.objects[path] = cached(b"version 1", cache_control, lines=[("Age", age)])
    proxy.curl(origin.url(path))
    origin.objects[path] = cached(b"version 2", "max-age=600")
    reply = proxy.curl(origin.url(path), headers=request_headers)
    assert reply.body == b"version 2" and reply.header("Warning") is None
    assert origin.count(path) == 2


@pytest.mark.parametrize("what,cache_control,request_headers,error,served", [
    ("503 in the window", "max-age=1, stale-if-error=600", [], "503 Service Unavailable", True),
    ("500 in the window", "max-age=1, stale-if-error=600", [], "500 Internal Server Error", True),
    ("504 in the client's window", "max-age=1", ["Cache-Control: stale-if-error=600"], "504 Gateway Timeout", True),
    ("closed in the window", "max-age=1, stale-if-error=600", [], "close", True),
    ("503 past the window", "max-age=1, stale-if-error=2", [], "503 Service Unavailable", False),
    ("503 without the directive", "max-age=1", [], "503 Service Unavailable", False),
    ("503 and must-revalidate", "max-age=1, must-revalidate, stale-if-error=600", [], "503 Service Unavailable",
     False),
    ("404 is no error", "max-age=1, stale-if-error=600", [], "404 Not Found", False),
])
def test_stale_if_error(proxy, origin, what, cache_control, request_headers, error, served):
    path = "/sie-" + what.replace(" ", "-").replace("'", "")
    age = "100" if "past" in what else "5"
    origin.objects[path] = cached(b"last good", cache_control, etag='"g"', lines=[("Age", age)])
    proxy.curl(origin.url(path))
    origin.objects[path] = {"status": error, "body": b"trouble"}
    reply = proxy.curl(origin.url(path), headers=request_headers)
    # a connection that closes unanswered is tried again on a fresh one
    assert origin.count(path) >= 2 if error == "close" else origin.count(path) == 2
    if served:
        assert reply.status == 200 and reply.body == b"last good", reply
        assert reply.header("Warning") == "110 stale cache"
        assert codes(proxy, origin.url(path), 2)[1] == "TCP_REF_FAIL_HIT"
    elif error == "close":
        assert reply.status == 503
    else:
        assert reply.status == int(error.split()[0]) and b"last good" not in reply.body


# ---- answers without Content-Length ----

def http_get(port, url, version="1.1"):
    """(status line, head lines, body) of a GET through the proxy on a
    connection of its own; a chunked body is decoded, and one that ends
    without its last chunk raises."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(f"GET {url} HTTP/{version}\r\nHost: origin.test\r\nConnection: close\r\n\r\n".encode())
        data = b"".join(iter(lambda: s.recv(65536), b""))
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    fields = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
    if fields.get("transfer-encoding", "").lower() == "chunked":
        out = b""
        while True:
            size_line, _, body = body.partition(b"\r\n")
            if not size_line:
                raise EOFError("chunked body without its last chunk")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            if len(body) < size + 2:
                raise EOFError("chunked body cut short")
            out, body = out + body[:size], body[size + 2:]
        body = out
    return lines[0], fields, body


@pytest.mark.parametrize("framing", ["chunked", "close"])
def test_answer_without_length_is_stored_once_whole(proxy, origin, framing):
    data = body_bytes(300_000, seed=21)
    path = "/whole-" + framing
    origin.objects[path] = cached(data, framing=framing)
    first = proxy.curl(origin.url(path))
    assert first.body == data and first.header("X-Cache", "").startswith("MISS")
    hit = proxy.curl(origin.url(path))
    assert hit.header("X-Cache", "").startswith("HIT"), hit
    assert hit.body == data and hit.header("Content-Length") == str(len(data))
    assert hit.header("Transfer-Encoding") is None
    assert origin.count(path) == 1


@pytest.mark.parametrize("framing", ["chunked", "close", "length"])
def test_answer_cut_short_is_never_stored(proxy, origin, framing):
    data = body_bytes(300_000, seed=22)
    path = "/cut-" + framing
    origin.objects[path] = cached(data, framing=framing, cut=100_000)
    first = proxy.curl(origin.url(path))
    assert len(first.body) < len(data)
    origin.objects[path] = cached(data, framing=framing)
    again = proxy.curl(origin.url(path))
    assert again.body == data and again.header("X-Cache", "").startswith("MISS")
    assert origin.count(path) == 2


@pytest.mark.parametrize("framing", ["chunked", "close"])
def test_clients_joining_an_answer_without_length_while_it_is_stored(proxy, origin, framing):
    data = body_bytes(1 << 20, seed=23)
    path = "/join-" + framing
    origin.objects[path] = cached(data, framing=framing)
    origin.pace = 0.05  # about three seconds for the whole body
    url = origin.url(path)
    results = {}

    def get(name, version):
        results[name] = http_get(proxy.port, url, version)

    first = threading.Thread(target=get, args=("first", "1.1"))
    first.start()
    page = origin.url(path, host="xx--cache.origin.test")
    assert wait_until(lambda: "CACHE_WRITING" in proxy.curl(page).body.decode(errors="replace"))
    joiners = [threading.Thread(target=get, args=(name, version)) for name, version in
               (("http/1.1", "1.1"), ("http/1.0", "1.0"))]
    for t in joiners:
        t.start()
    for t in [first] + joiners:
        t.join(60)
    for name in ("first", "http/1.1", "http/1.0"):
        status, fields, body = results[name]
        assert " 200 " in status and body == data, (name, status, fields, len(body))
    assert origin.count(path) == 1
    origin.pace = 0.0
    hit = proxy.curl(url)
    assert hit.body == data and hit.header("Content-Length") == str(len(data))


def test_client_joining_an_answer_cut_short_sees_it_fail(proxy, origin):
    data = body_bytes(1 << 20, seed=24)
    origin.objects["/join-cut"] = cached(data, framing="chunked", cut=600_000)
    origin.pace = 0.05
    url = origin.url("/join-cut")
    results = {}

    def get(name):
        try:
            results[name] = http_get(proxy.port, url)
        except (EOFError, ConnectionResetError) as e:  # no last chunk, or a reset
            results[name] = e

    first = threading.Thread(target=get, args=("first",))
    first.start()
    page = origin.url("/join-cut", host="xx--cache.origin.test")
    assert wait_until(lambda: "CACHE_WRITING" in proxy.curl(page).body.decode(errors="replace"))
    second = threading.Thread(target=get, args=("joined",))
    second.start()
    first.join(60)
    second.join(60)
    assert all(isinstance(results.get(name), (EOFError, ConnectionResetError)) for name in ("first", "joined")), \
        results


# ---- URL-command pages from a stored copy ----

@pytest.mark.parametrize("command,shown", [
    ("raw", "&lt;b&gt;kept in the cache&lt;/b&gt;"),
    ("htmltree", '"kept in the cache"'),
])
def test_url_command_pages_show_the_stored_body(proxy, origin, command, shown):
    path = "/page-" + command
    origin.objects[path] = text_object(b"<html><body><b>kept in the cache</b></body></html>")
    proxy.curl(origin.url(path))
    page = proxy.curl(origin.url(path, host=f"xx--{command}.origin.test"))
    assert page.status == 200
    assert shown in page.body.decode(errors="replace"), page.body[:2000]
    assert origin.count(path) == 1
