"""HTTP features of the relay through the real daemon: protocol upgrades
(WebSocket tunnels), Via, Max-Forwards with OPTIONS and TRACE, streaming
compression towards the client, status lines and Date, and the answers to
oversized requests."""
import base64
import email.utils
import gzip
import hashlib
import socket
import threading
import time
import zlib

import pytest

from harness import (CONFIG_FILE, Daemon, RawOrigin, ScriptedOrigin, dechunk, free_port, read_head, split_response,
                     wait_until)

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


@pytest.fixture(scope="module")
def proxy():
    with Daemon() as d:
        yield d


@pytest.fixture()
def origin():
    with RawOrigin() as o:
        yield o


def scripted(handler):
    """A scripted origin whose requests keep every value of a field."""
    return ScriptedOrigin(handler, multi=True)


def connect(proxy):
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
    return s, s.makefile("rb")


def rest_until_close(f):
    """What else comes before the proxy closes (or the socket's time-out)."""
    rest = b""
    try:
        while chunk := f.read1(65536):
            rest += chunk
    except TimeoutError:
        rest += b"(still open)"
    return rest


def head_fields(lines):
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    return fields


# ---- WebSocket ----

def ws_frame(payload, masked):
    first = bytes([0x81])
    n = len(payload)
    length = bytes([n | (0x80 if masked else 0)]) if n < 126 else \
        bytes([126 | (0x80 if masked else 0)]) + n.to_bytes(2, "big")
    if not masked:
        return first + length + payload
    mask = b"\x11\x22\x33\x44"
    return first + length + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def ws_read(f):
    b0, b1 = f.read(2)
    n = b1 & 0x7F
    if n == 126:
        n = int.from_bytes(f.read(2), "big")
    mask = f.read(4) if b1 & 0x80 else None
    data = f.read(n)
    if mask:
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
    return b0 & 0x0F, data


def ws_echo_origin(conn, f, method, target, headers):
    """Accepts the handshake and answers each text frame with it upper-cased."""
    if headers.get("upgrade", [""])[0].lower() != "websocket":
        conn.sendall(b"HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\n\r\n")
        return True
    key = headers["sec-websocket-key"][0]
    accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
    conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
    while True:
        opcode, data = ws_read(f)
        if opcode == 8:
            conn.sendall(b"\x88\x00")
            return False
        conn.sendall(ws_frame(data.upper(), masked=False))


def ws_handshake(port, version="HTTP/1.1", connection="keep-alive, Upgrade", upgrade="websocket"):
    key = base64.b64encode(b"0123456789abcdef").decode()
    return (f"GET http://127.0.0.1:{port}/chat {version}\r\nHost: 127.0.0.1:{port}\r\n"
            f"Upgrade: {upgrade}\r\nConnection: {connection}\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode(), key


def test_websocket_upgrade_becomes_a_tunnel(proxy):
    with scripted(ws_echo_origin) as o:
        s, f = connect(proxy)
        with s:
            raw, key = ws_handshake(o.port)
            s.sendall(raw)
            head = read_head(f)
            assert head[0].startswith("HTTP/1.1 101 "), head
            fields = head_fields(head)
            assert fields["upgrade"] == ["websocket"]
            assert "upgrade" in fields["connection"][0].lower()
            expected = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
            assert fields["sec-websocket-accept"] == [expected]
            for payload in (b"hello", b"x" * 300, "grüße".encode()):
                s.sendall(ws_frame(payload, masked=True))
                assert ws_read(f) == (1, payload.upper())
            s.sendall(b"\x88\x80\x00\x00\x00\x00")
            assert ws_read(f)[0] == 8
            # the tunnel ends with the connection: no head follows it
            assert rest_until_close(f) == b""
    url = f"http://127.0.0.1:{o.port}/chat"
    assert wait_until(lambda: " TCP_MISS/101 " in proxy.access() and url in proxy.access())
    assert sum(url in line for line in proxy.access().splitlines()) == 1


def test_switch_to_a_protocol_not_offered_is_a_bad_response(proxy):
    def wrong_switch(conn, f, method, target, headers):
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n")
        return False
    with scripted(wrong_switch) as o:
        raw, _ = ws_handshake(o.port)
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
            s.sendall(raw)
            data = b"".join(iter(lambda: s.recv(65536), b""))
    assert data.startswith(b"HTTP/1.1 502 Service Temporarily Unavailable\r\n")
    assert b"h2c" not in data.split(b"\r\n\r\n")[0]


@pytest.mark.parametrize("version,connection,upgrade,forwarded", [
    ("HTTP/1.1", "Upgrade", "websocket", "websocket"),
    ("HTTP/1.1", "Upgrade", "h2c, websocket", "websocket"),   # only allowed protocols
    ("HTTP/1.1", "Upgrade", "h2c", None),                     # none allowed: plain request
    ("HTTP/1.1", "keep-alive", "websocket", None),            # not announced in Connection
    ("HTTP/1.0", "Upgrade", "websocket", None),               # HTTP/1.0 cannot switch
])
def test_upgrade_offer_towards_origin(proxy, origin, version, connection, upgrade, forwarded):
    raw, _ = ws_handshake(origin.port, version, connection + ", close", upgrade)
    status, headers, _ = split_response(_exchange(proxy.port, raw))
    assert status == 200
    sent = origin.requests[-1].headers
    assert sent.get("upgrade") == forwarded
    assert ("upgrade" in sent.get("connection", "").lower()) == (forwarded is not None)


def test_upgrade_not_allowed_by_profile_is_stripped(origin, tmp_path):
    config = tmp_path / "config.xml"
    config.write_text(CONFIG_FILE.read_text().replace("<upgrade>websocket</upgrade>", "<upgrade/>"))
    with Daemon(config=config) as d:
        raw, _ = ws_handshake(origin.port, connection="Upgrade, close")
        status, _, _ = split_response(_exchange(d.port, raw))
    assert status == 200
    sent = origin.requests[-1].headers
    assert "upgrade" not in sent and "upgrade" not in sent.get("connection", "").lower()


def _exchange(port, raw, timeout=10):
    """Sends raw and returns the first response, whatever its framing."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        f = s.makefile("rb")
        lines = read_head(f)
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        fields = head_fields(lines)
        if raw.startswith(b"HEAD ") or lines[0].split()[1] in ("204", "304"):
            return head
        if "content-length" in fields:
            return head + f.read(int(fields["content-length"][0]))
        if "chunked" in fields.get("transfer-encoding", [""])[0]:
            body = bytearray()
            while True:
                size_line = f.readline()
                body += size_line
                size = int(size_line.split(b";")[0], 16)
                body += f.read(size + 2)
                if size == 0:
                    return head + bytes(body)
        return head + f.read()


# ---- Via ----

def via_origin(via):
    def handler(conn, f, method, target, headers):
        extra = f"Via: {via}\r\n" if via else ""
        conn.sendall(f"HTTP/1.1 200 OK\r\n{extra}Content-Length: 2\r\n\r\nok".encode())
        return True
    return handler


@pytest.mark.parametrize("client_via,origin_via", [(None, None), ("1.0 downstream", "1.1 upstream-cache")])
def test_via_is_appended_both_ways(proxy, client_via, origin_via):
    own = r"1\.1 localhost \(Quillrook/[^)]+\)"
    import re
    with scripted(via_origin(origin_via)) as o:
        extra = f"Via: {client_via}\r\n" if client_via else ""
        raw = (f"GET http://127.0.0.1:{o.port}/v HTTP/1.1\r\nHost: x\r\n{extra}Connection: close\r\n\r\n").encode()
        status, headers, body = split_response(_exchange(proxy.port, raw))
    assert status == 200 and body == b"ok"
    sent = o.requests[-1].headers["via"]
    assert len(sent) == 1
    assert re.fullmatch((re.escape(client_via) + ", " if client_via else "") + own, sent[0]), sent
    assert re.fullmatch((re.escape(origin_via) + ", " if origin_via else "") + own, headers["via"]), headers


# ---- Max-Forwards, OPTIONS and TRACE ----

@pytest.mark.parametrize("method,max_forwards,forwarded_as", [
    ("OPTIONS", "5", "4"),
    ("TRACE", "1", "0"),
    ("GET", "0", "0"),        # other methods ignore it
    ("OPTIONS", None, None),
])
def test_max_forwards_is_decremented(proxy, origin, method, max_forwards, forwarded_as):
    extra = f"Max-Forwards: {max_forwards}\r\n" if max_forwards else ""
    raw = (f"{method} http://127.0.0.1:{origin.port}/m HTTP/1.1\r\nHost: x\r\n{extra}Connection: close\r\n\r\n")
    status, _, _ = split_response(_exchange(proxy.port, raw.encode()))
    assert status == 200
    assert origin.requests[-1].method == method
    assert origin.requests[-1].headers.get("max-forwards") == forwarded_as


def test_options_with_spent_max_forwards_is_answered_by_the_proxy(proxy, origin):
    raw = (f"OPTIONS http://127.0.0.1:{origin.port}/x HTTP/1.1\r\nHost: x\r\nMax-Forwards: 0\r\n"
           "Connection: close\r\n\r\n").encode()
    status, headers, body = split_response(_exchange(proxy.port, raw))
    assert status == 200 and body == b""
    allowed = {m.strip() for m in headers["allow"].split(",")}
    assert {"GET", "HEAD", "POST", "OPTIONS", "TRACE"} <= allowed
    assert origin.requests == []


def test_trace_with_spent_max_forwards_echoes_the_head_without_secrets(proxy, origin):
    secrets = {"Authorization": "Basic c2VjcmV0OnB3", "Proxy-Authorization": "Basic cHJveHk6cHc=",
               "Cookie": "session=topsecret"}
    lines = "".join(f"{k}: {v}\r\n" for k, v in secrets.items())
    raw = (f"TRACE http://127.0.0.1:{origin.port}/t HTTP/1.1\r\nHost: x\r\nMax-Forwards: 0\r\n"
           f"X-Probe: visible\r\n{lines}Connection: close\r\n\r\n").encode()
    status, headers, body = split_response(_exchange(proxy.port, raw))
    assert status == 200 and headers["content-type"] == "message/http"
    echo = body.decode()
    assert echo.startswith(f"TRACE http://127.0.0.1:{origin.port}/t HTTP/1.1\r\n")
    assert "X-Probe: visible\r\n" in echo
    for name, value in secrets.items():
        assert f"\r\n{name}:" in echo
        assert value not in echo
    assert origin.requests == []


@pytest.mark.parametrize("request_line", ["OPTIONS * HTTP/1.1", "OPTIONS http://127.0.0.1:{port} HTTP/1.1"])
def test_server_wide_options_goes_out_as_asterisk(proxy, origin, request_line):
    raw = (request_line.format(port=origin.port) + f"\r\nHost: 127.0.0.1:{origin.port}\r\n"
           "Connection: close\r\n\r\n").encode()
    status, _, _ = split_response(_exchange(proxy.port, raw))
    assert status == 200
    assert (origin.requests[-1].method, origin.requests[-1].target) == ("OPTIONS", "*")


# ---- compression towards the client ----

PAGE_PARTS = [b"<html><body><p>first part " + b"a" * 2000 + b"</p>\n",
              b"<p>second part " + b"b" * 3000 + b"</p></body></html>\n"]


def progressive_origin(framing, release, content_type="text/html"):
    """Sends the first part, waits for release, then the rest."""
    def handler(conn, f, method, target, headers):
        total = sum(map(len, PAGE_PARTS))
        head = f"HTTP/1.1 200 OK\r\nContent-Type: {content_type}\r\nETag: \"v1\"\r\nVary: Origin\r\n"
        if framing == "chunked":
            conn.sendall((head + "Transfer-Encoding: chunked\r\n\r\n").encode())
            for i, part in enumerate(PAGE_PARTS):
                if i:
                    release.wait(20)
                conn.sendall(f"{len(part):x}\r\n".encode() + part + b"\r\n")
            conn.sendall(b"0\r\n\r\n")
            return True
        if framing == "length":
            conn.sendall((head + f"Content-Length: {total}\r\n\r\n").encode() + PAGE_PARTS[0])
            release.wait(20)
            conn.sendall(PAGE_PARTS[1])
            return True
        conn.sendall((head + "Connection: close\r\n\r\n").encode() + PAGE_PARTS[0])
        release.wait(20)
        conn.sendall(PAGE_PARTS[1])
        return False
    return handler


def read_chunk(f):
    size = int(f.readline().split(b";")[0], 16)
    data = f.read(size) if size else b""
    f.readline()
    return data


@pytest.mark.parametrize("framing", ["chunked", "length", "close"])
def test_compression_streams_each_block_as_it_arrives(proxy, framing):
    release = threading.Event()
    with scripted(progressive_origin(framing, release)) as o:
        s, f = connect(proxy)
        with s:
            url = f"http://127.0.0.1:{o.port}/page"
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n".encode())
            head = read_head(f)
            fields = head_fields(head)
            assert head[0] == "HTTP/1.1 200 OK"
            assert fields["content-encoding"] == ["gzip"]
            assert fields["transfer-encoding"] == ["chunked"] and "content-length" not in fields
            assert fields["vary"] == ["Origin, Accept-Encoding"]
            assert fields["etag"] == ['W/"v1"']
            inflater = zlib.decompressobj(31)
            got = b""
            # The first part is readable while the origin still holds the rest.
            while len(got) < len(PAGE_PARTS[0]):
                got += inflater.decompress(read_chunk(f))
            assert got == PAGE_PARTS[0]
            release.set()
            while True:
                piece = read_chunk(f)
                if not piece:
                    break
                got += inflater.decompress(piece)
            assert got + inflater.flush() == b"".join(PAGE_PARTS) and inflater.eof
            # the connection is still good for the next request
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            release.set()
            status, headers, rest = split_response(b"".join(iter(lambda: s.recv(65536), b"")))
            if "chunked" in headers.get("transfer-encoding", ""):
                rest = dechunk(rest)
            assert status == 200 and "content-encoding" not in headers and rest == b"".join(PAGE_PARTS)


def test_event_stream_is_relayed_uncompressed_as_produced(proxy):
    release = threading.Event()

    def events(conn, f, method, target, headers):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        release.wait(20)  # the head reaches the client before any event
        release.clear()
        for n in range(3):
            event = f"data: event {n}\n\n".encode()
            conn.sendall(f"{len(event):x}\r\n".encode() + event + b"\r\n")
            release.wait(20)
            release.clear()
        return False

    with scripted(events) as o:
        s, f = connect(proxy)
        with s:
            s.sendall(f"GET http://127.0.0.1:{o.port}/events HTTP/1.1\r\nHost: x\r\n"
                      "Accept-Encoding: gzip, deflate\r\n\r\n".encode())
            fields = head_fields(read_head(f))
            assert "content-encoding" not in fields
            release.set()
            for n in range(3):
                assert read_chunk(f) == f"data: event {n}\n\n".encode()
                release.set()


def fixed_origin(status_line, extra_headers, body=b"<p>" + b"text " * 400 + b"</p>"):
    def handler(conn, f, method, target, headers):
        head = f"{status_line}\r\nContent-Type: text/html\r\n{extra_headers}Content-Length: {len(body)}\r\n\r\n"
        conn.sendall(head.encode() + (b"" if method == "HEAD" else body))
        return True
    return handler, body


@pytest.mark.parametrize("status_line,response_headers,request_headers", [
    ("HTTP/1.1 200 OK", "Cache-Control: no-transform\r\n", ""),
    ("HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-2002/9999\r\n", "Range: bytes=0-2002\r\n"),
    ("HTTP/1.1 200 OK", "", "Range: bytes=0-10\r\n"),          # origin ignored the Range
    ("HTTP/1.1 200 OK", "Content-Encoding: identity-x\r\n", ""),  # already encoded
    ("HTTP/1.1 200 OK", "", "Accept-Encoding: gzip;q=0, br\r\n"),
])
def test_responses_never_compressed(proxy, status_line, response_headers, request_headers):
    handler, body = fixed_origin(status_line, response_headers)
    with scripted(handler) as o:
        accept = "" if "Accept-Encoding" in request_headers else "Accept-Encoding: gzip, deflate\r\n"
        raw = (f"GET http://127.0.0.1:{o.port}/n HTTP/1.1\r\nHost: x\r\n{accept}{request_headers}"
               "Connection: close\r\n\r\n").encode()
        status, headers, got = split_response(_exchange(proxy.port, raw))
    assert status == int(status_line.split()[1])
    assert headers.get("content-encoding") in (None, "identity-x")
    assert got == body and headers["content-length"] == str(len(body))


def test_head_and_get_agree_on_compression_headers(proxy):
    handler, body = fixed_origin("HTTP/1.1 200 OK", 'ETag: "e7"\r\n')
    with scripted(handler) as o:
        seen = {}
        for method in ("HEAD", "GET"):
            raw = (f"{method} http://127.0.0.1:{o.port}/h HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n"
                   "Connection: close\r\n\r\n").encode()
            status, headers, got = split_response(_exchange(proxy.port, raw))
            assert status == 200
            seen[method] = {k: headers.get(k) for k in ("content-encoding", "vary", "etag")}
            if method == "GET":
                assert gzip.decompress(dechunk(got)) == body
    assert seen["GET"] == {"content-encoding": "gzip", "vary": "Accept-Encoding", "etag": 'W/"e7"'}
    assert seen["HEAD"] == seen["GET"]


def test_compressed_stream_to_http10_client_ends_with_the_close(proxy):
    handler, body = fixed_origin("HTTP/1.1 200 OK", "")
    with scripted(handler) as o:
        raw = (f"GET http://127.0.0.1:{o.port}/old HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n").encode()
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
            s.sendall(raw)
            status, headers, got = split_response(b"".join(iter(lambda: s.recv(65536), b"")))
    assert status == 200 and headers["content-encoding"] == "gzip"
    assert "transfer-encoding" not in headers and "content-length" not in headers
    assert gzip.decompress(got) == body


# ---- status lines, Date ----

@pytest.mark.parametrize("origin_line,client_line", [
    ("HTTP/1.1 200 Fine Thanks", "HTTP/1.1 200 Fine Thanks"),
    ("HTTP/1.1 404 Nothing Here", "HTTP/1.1 404 Nothing Here"),
    ("HTTP/1.0 299 Odd One", "HTTP/1.1 299 Odd One"),
    ("HTTP/1.1 200", "HTTP/1.1 200 OK"),
    ("HTTP/1.1 432 ", "HTTP/1.1 432 Client Error"),
])
def test_relayed_status_line_keeps_the_origin_phrase(proxy, origin_line, client_line):
    def handler(conn, f, method, target, headers):
        conn.sendall(f"{origin_line}\r\nContent-Length: 2\r\n\r\nok".encode())
        return True
    with scripted(handler) as o:
        raw = f"GET http://127.0.0.1:{o.port}/s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
        data = _exchange(proxy.port, raw)
    assert data.split(b"\r\n", 1)[0].decode() == client_line


def test_proxy_pages_use_their_own_phrases(proxy):
    port = free_port()  # nothing listens there: the connection fails
    raw = f"GET http://127.0.0.1:{port}/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
    first = _exchange(proxy.port, raw).split(b"\r\n", 1)[0].decode()
    assert first == "HTTP/1.1 503 Connection Failed"


@pytest.mark.parametrize("origin_date", [None, "Tue, 15 Nov 1994 08:12:31 GMT"])
def test_response_without_date_gets_one(proxy, origin_date):
    def handler(conn, f, method, target, headers):
        extra = f"Date: {origin_date}\r\n" if origin_date else ""
        conn.sendall(f"HTTP/1.1 200 OK\r\n{extra}Content-Length: 2\r\n\r\nok".encode())
        return True
    with scripted(handler) as o:
        s, f = connect(proxy)
        with s:
            s.sendall(f"GET http://127.0.0.1:{o.port}/d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            fields = head_fields(read_head(f))
    assert len(fields["date"]) == 1
    if origin_date:
        assert fields["date"] == [origin_date]
    else:
        sent = email.utils.parsedate_to_datetime(fields["date"][0]).timestamp()
        assert abs(sent - time.time()) < 120


# ---- oversized requests ----

@pytest.mark.parametrize("raw,status_line", [
    (b"GET http://127.0.0.1:1/" + b"a" * 20000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 414 URI Too Long"),
    (b"GET http://127.0.0.1:1/" + b"a" * 100000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 414 URI Too Long"),
    (b"GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 20000 + b"\r\n\r\n",
     "HTTP/1.1 431 Request Header Fields Too Large"),
    (b"GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\n" + b"".join(
        f"X-Many-{i}: {'c' * 1000}\r\n".encode() for i in range(200)) + b"\r\n",
     "HTTP/1.1 431 Request Header Fields Too Large"),
], ids=["long-target", "target-beyond-head-limit", "long-header-line", "head-beyond-limit"])
def test_oversized_request_gets_its_answer_before_the_close(proxy, raw, status_line):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(raw)
        data = b"".join(iter(lambda: s.recv(65536), b""))  # a reset would raise here
    assert data.split(b"\r\n", 1)[0].decode() == status_line
    assert b"\r\nConnection: close\r\n" in data
