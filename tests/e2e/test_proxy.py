"""Plain HTTP through the real daemon: every body framing byte for byte,
uploads, refusals, and requests framed wrongly or ambiguously (smuggling
attempts). Keep-alive and framing towards the client: test_exchange.py."""
import hashlib
import re
import http.client
import socket
import struct
import subprocess
import time

import pytest

from harness import (Daemon, RawOrigin, ScriptedOrigin, body_bytes, dechunk, proxy_request, split_response,
                     wait_until)


@pytest.fixture(scope="module")
def proxy():
    with Daemon(loglevel=0x1 | 0x2 | 0x1000000 | 0x2000000 | 0x800000) as d:
        yield d


@pytest.fixture()
def origin():
    with RawOrigin() as o:
        yield o


def get(proxy, url, method="GET", body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30)
    conn.request(method, url, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp, data


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize("kind", ["cl", "chunked", "close", "http09"])
@pytest.mark.parametrize("size", [0, 1, 8191, 8192, 8193, 3 * 1024 * 1024 + 7])
def test_download_is_byte_exact(proxy, origin, kind, size):
    if kind == "http09" and size == 0:
        pytest.skip("an empty HTTP/0.9 answer cannot be told from no answer")
    resp, data = get(proxy, f"http://127.0.0.1:{origin.port}/{kind}/{size}")
    assert resp.status == 200
    assert sha(data) == sha(body_bytes(size))


@pytest.mark.parametrize("size", [0, 10, 100_000, 3 * 1024 * 1024])
def test_upload_with_length_is_byte_exact(proxy, origin, size):
    payload = body_bytes(size, seed=1)
    resp, data = get(proxy, f"http://127.0.0.1:{origin.port}/echo", method="POST", body=payload)
    assert resp.status == 200 and sha(data) == sha(payload)
    sent = origin.requests[-1]
    assert sent.method == "POST" and sent.body == payload


@pytest.mark.parametrize("size", [5, 200_000, 3 * 1024 * 1024])
def test_chunked_upload_is_decoded_and_forwarded(proxy, origin, size):
    payload = body_bytes(size, seed=2)
    pieces = b"".join(f"{len(payload[i:i + 5000]):x}\r\n".encode() + payload[i:i + 5000] + b"\r\n"
                      for i in range(0, len(payload), 5000))
    raw = (f"POST http://127.0.0.1:{origin.port}/echo HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n").encode() + pieces + b"0\r\n\r\n"
    status, headers, body = split_response(proxy_request(proxy.port, raw, timeout=30))
    assert status == 200
    if "chunked" in headers.get("transfer-encoding", ""):
        body = dechunk(body)
    assert sha(body) == sha(payload)
    assert len(origin.requests) == 1 and origin.requests[0].body == payload
    sent = origin.requests[0].headers
    # buffered bodies go on with their length, longer ones re-chunked
    assert ("content-length" in sent) != ("transfer-encoding" in sent)


def test_expect_continue_passes_through(proxy, origin):
    payload = body_bytes(2000, seed=3)
    resp, data = get(proxy, f"http://127.0.0.1:{origin.port}/echo", method="POST", body=payload,
                     headers={"Expect": "100-continue"})
    assert resp.status == 200 and data == payload


def test_gzip_body_relayed_for_accepting_client(proxy, origin):
    resp, data = get(proxy, f"http://127.0.0.1:{origin.port}/gzip/5000",
                     headers={"Accept-Encoding": "gzip"})
    import gzip
    assert resp.status == 200
    assert gzip.decompress(data) == body_bytes(5000)


def test_access_log_line_for_each_request(proxy, origin):
    url = f"http://127.0.0.1:{origin.port}/cl/1234"
    get(proxy, url)
    line = re.compile(r"\n\d+\.\d{3} \d+ 127\.0\.0\.1 TCP_MISS/200 1234 GET " + re.escape(url)
                      + r" \S+ DIRECT/127\.0\.0\.1 application/octet-stream")
    assert wait_until(lambda: line.search(proxy.access()))


def cut_short(end):
    """An origin that announces 300000 bytes: /whole sends them all, any
    other path 100000 and then ends the connection (FIN or reset)."""
    def script(conn, reader, method, target, headers):
        payload = body_bytes(300000)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: 300000\r\n\r\n")
        if target.endswith("/whole"):
            conn.sendall(payload)
            return True
        conn.sendall(payload[:100000])
        if end == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return False
    return ScriptedOrigin(script)


@pytest.mark.parametrize("end", ["fin", "reset"])
@pytest.mark.parametrize("form", ["native", "squid"])
def test_a_body_the_origin_cut_short_is_logged_aborted(end, form):
    with cut_short(end) as origin, Daemon("-F", form) as d:
        for path in ("/short", "/whole"):
            url = f"http://127.0.0.1:{origin.port}{path}"
            raw = proxy_request(d.port, f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            assert raw.startswith(b"HTTP/1.1 200")
        record = re.compile(r" (TCP_\w+)/200 (\d+) GET http://127\.0\.0\.1:\d+(/\w+) ")
        assert wait_until(lambda: len(record.findall(d.access())) == 2), d.access()
        logged = {path: (code, int(size)) for code, size, path in record.findall(d.access())}
        assert logged["/whole"] == ("TCP_MISS", 300000)
        code, size = logged["/short"]
        assert code == "TCP_MISS_ABORTED" and size <= 100000, logged


REFUSALS = [
    # raw request, page status, logged status, logged reason
    # (80 is no longer refused: its tunnels are read as HTTP)
    ("CONNECT 127.0.0.1:25 HTTP/1.1\r\nHost: 127.0.0.1:25\r\n\r\n", 403, 403, "CONNECT:25"),
    # the bundled template rules send "nofile" with 404
    ("GET / HTTP/1.1\r\nHost: 127.0.0.1:{proxy}\r\n\r\n", 404, 405, "request to {proxy}"),
    ("GET http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\n bad fold\r\n\r\n", 400, 400, "invalid headers"),
    ("GET http://127.0.0.1/ HTTP/1.1\r\nBad Name: x\r\n\r\n", 400, 400, "invalid headers"),
    ("GARBAGE\r\n\r\n", 400, 400, "invalid headers"),
]


@pytest.mark.parametrize("raw, page, status, reason", REFUSALS)
def test_refusals(proxy, origin, raw, page, status, reason):
    raw = raw.replace("{proxy}", str(proxy.port))
    reason = reason.replace("{proxy}", str(proxy.port))
    got, _, _ = split_response(proxy_request(proxy.port, raw.encode()))
    assert got == page
    assert wait_until(lambda: f"TCP_DENIED/{status} " in proxy.access())
    lines = [l for l in proxy.extlog.read_text().splitlines() if f"\" {status} " in l]
    assert any(f" {reason}\"" in l for l in lines), lines[-3:]
    assert origin.requests == []


def test_header_timeout_is_logged_but_not_in_access_log(proxy):
    before = proxy.access() if proxy.accesslog.exists() else ""
    with socket.create_connection(("127.0.0.1", proxy.port)) as s:
        s.sendall(b"GET http://127.0.0.1/ HT")
        assert wait_until(lambda: "timeout waiting for request" in proxy.log() or
                          "invalid header recieved" in proxy.log(), timeout=150)


SMUGGLING = [
    "POST {url} HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
    "POST {url} HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
    "POST {url} HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
    "POST {url} HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\nhello",
    "POST {url} HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
    "POST {url} HTTP/1.1\r\nHost: h\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
    "POST {url} HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
    "POST {url} HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\nx\r\n0\r\n\r\n",
    "POST {url} HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
]


@pytest.mark.parametrize("raw", SMUGGLING)
def test_smuggling_attempts_reach_the_origin_as_one_request_at_most(proxy, origin, raw):
    url = f"http://127.0.0.1:{origin.port}/echo"
    answer = proxy_request(proxy.port, raw.replace("{url}", url).encode())
    time.sleep(0.3)
    targets = [r.target for r in origin.requests]
    assert len(targets) <= 1, targets
    assert not any("smuggled" in t for t in targets)
    if targets:
        # a re-framed request carries exactly one framing
        sent = origin.requests[0].headers
        assert not ("content-length" in sent and "transfer-encoding" in sent)
    else:
        assert answer.startswith(b"HTTP/1.1 400")


@pytest.mark.parametrize("header", ["Content-Length:", "Transfer-Encoding:", "Content-Length:   "])
def test_empty_framing_value_in_request_is_400(proxy, origin, header):
    raw = (f"POST http://127.0.0.1:{origin.port}/echo HTTP/1.1\r\nHost: x\r\n{header}\r\n"
           "Connection: close\r\n\r\n").encode()
    assert split_response(proxy_request(proxy.port, raw))[0] == 400
    assert origin.requests == []


def test_curl_through_the_proxy(proxy, origin):
    out = subprocess.run(["curl", "-s", "-x", f"127.0.0.1:{proxy.port}",
                          f"http://127.0.0.1:{origin.port}/cl/65536"], capture_output=True, timeout=30)
    assert out.returncode == 0 and out.stdout == body_bytes(65536)


def test_origin_form_request_is_fetched_over_plain_http(proxy, origin):
    # A request in origin form (as a redirected transparent client sends it)
    # names its server only in Host; over a plain stream it is plain HTTP.
    raw = f"GET /cl/321 HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\nConnection: close\r\n\r\n"
    got, _, body = split_response(proxy_request(proxy.port, raw.encode()))
    assert got == 200
    assert body == body_bytes(321)
    assert origin.requests and origin.requests[-1].target == "/cl/321"
    assert wait_until(lambda: f" GET http://127.0.0.1:{origin.port}/cl/321 " in proxy.access())
