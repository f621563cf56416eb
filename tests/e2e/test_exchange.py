"""The exchange with the origin as a hostile or broken origin and odd clients
see it: interim responses, Expect, left-over bytes on pooled connections,
framing and keep-alive towards the client (pipelining, the pooled origin
connection, parked clients), errors from upstream."""
import http.client
import select
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from harness import (Daemon, RawOrigin, ScriptedOrigin, body_bytes, free_port, path_of, proxy_request, read_body,
                     read_head, split_response, wait_for_port, wait_until)


def ok(conn, body):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                 + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)


# What the origin sends for client A's request before anything else; the
# secret must never reach client B, who asks the same origin meanwhile.
def interim_then_final(code, text):
    def shape(conn, secret):
        conn.sendall(f"HTTP/1.1 {code} {text}\r\nLink: </style.css>; rel=preload\r\n\r\n".encode())
        time.sleep(1.0)
        ok(conn, secret)
        return True
    return shape


def late_body(code, text):
    def shape(conn, secret):
        conn.sendall(f"HTTP/1.1 {code} {text}\r\nContent-Length: {len(secret)}\r\n\r\n".encode())
        time.sleep(0.6)
        conn.sendall(secret)
        return True
    return shape


def extra_after_complete(delay):
    def shape(conn, secret):
        ok(conn, b"hello")
        if delay:
            time.sleep(delay)
        conn.sendall(secret)
        return True
    return shape


def length_and_chunked(conn, secret):
    chunk = f"{len(secret):x}\r\n".encode() + secret + b"\r\n0\r\n\r\n"
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n" + chunk)
    return True


SHAPES = {
    "103-then-200": interim_then_final(103, "Early Hints"),
    "102-then-200": interim_then_final(102, "Processing"),
    "204-late-body": late_body(204, "No Content"),
    "304-late-body": late_body(304, "Not Modified"),
    "extra-bytes-at-once": extra_after_complete(0),
    "extra-bytes-later": extra_after_complete(0.6),
    "length-and-chunked": length_and_chunked,
}


def shape_script(conn, reader, method, target, headers):
    parts = path_of(target).strip("/").split("/")
    if parts[0] == "a":
        return SHAPES[parts[1]](conn, f"private-data-{parts[2]}".encode())
    ok(conn, f"for-{parts[-1]}".encode())
    return True


@pytest.fixture(scope="module")
def proxy():
    with Daemon() as d:
        yield d


@pytest.fixture()
def shapes_origin():
    with ScriptedOrigin(shape_script) as o:
        yield o


def exchange(port, raw, timeout=20):
    """Sends raw bytes and reads until the proxy closes."""
    return proxy_request(port, raw, timeout)


def get_raw(origin, path, version="HTTP/1.1"):
    return (f"GET http://127.0.0.1:{origin.port}{path} {version}\r\nHost: 127.0.0.1:{origin.port}\r\n"
            "Connection: close\r\n\r\n").encode()


def statuses(data):
    return [int(line.split()[1]) for line in data.split(b"\r\n") if line.startswith(b"HTTP/1.")]


def run_pair(proxy, origin, shape, tag):
    """Client A asks for the shape; client B asks the same origin while A's
    exchange is in progress (interim shapes) or right after it."""
    results = {}

    def client_a():
        results["a"] = exchange(proxy.port, get_raw(origin, f"/a/{shape}/{tag}"))

    a = threading.Thread(target=client_a)
    a.start()
    if shape.startswith("10"):
        time.sleep(0.3)
    else:
        a.join()
    results["b"] = exchange(proxy.port, get_raw(origin, f"/b/{tag}"))
    a.join()
    return results["a"], results["b"]


@pytest.mark.parametrize("shape", list(SHAPES))
def test_one_clients_response_never_reaches_another(proxy, shapes_origin, shape):
    a, b = run_pair(proxy, shapes_origin, shape, "1")
    assert b"private-data-1" not in b
    assert statuses(b) == [200] and b.endswith(b"for-1")
    if shape.startswith("10"):
        # The interim answer goes to the HTTP/1.1 client, then its real one.
        assert statuses(a) == [int(shape[:3]), 200] and a.endswith(b"private-data-1")
    if shape in ("length-and-chunked",):
        # Decoded by its chunks, and the connection is not used again.
        assert statuses(a) == [200] and b"private-data-1" in a
        assert shapes_origin.connections == 2


@pytest.mark.parametrize("shape", ["103-then-200", "102-then-200"])
def test_interim_responses_are_dropped_for_http10_clients(proxy, shapes_origin, shape):
    data = exchange(proxy.port, get_raw(shapes_origin, f"/a/{shape}/7", "HTTP/1.0"))
    assert statuses(data) == [200] and data.endswith(b"private-data-7")


@pytest.mark.parametrize("shape", ["103-then-200", "204-late-body"])
def test_concurrent_clients_get_only_their_own_answers(proxy, shapes_origin, shape):
    pairs = 8
    out = [None] * pairs
    threads = []
    for i in range(pairs):
        def run(i=i):
            out[i] = run_pair(proxy, shapes_origin, shape, f"c{i}")
        threads.append(threading.Thread(target=run))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, (a, b) in enumerate(out):
        assert b"private-data" not in b, (i, b)
        assert b.endswith(f"for-c{i}".encode())
        if shape.startswith("10"):
            assert a.endswith(f"private-data-c{i}".encode())
            others = [f"private-data-c{j}".encode() for j in range(pairs) if j != i]
            assert not any(o in a for o in others)


# ---- Expect: 100-continue ----

def read_response(reader):
    """One response from a file on the client socket: (status, headers, body)."""
    head = read_head(reader)
    if head is None:
        return None, {}, b""
    status = int(head[0].split()[1])
    headers = {}
    for line in head[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    body = reader.read(int(headers.get("content-length", "0")))
    return status, headers, body


def nothing_more(sock, wait=1.5):
    """True when the proxy sends nothing further (or closes) within `wait`."""
    sock.settimeout(wait)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return True
    except ConnectionResetError:
        return True


@pytest.fixture()
def http_server_origin(tmp_path):
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port)],
                            cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for_port(port)
        yield port
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def test_final_answer_to_expect_is_one_rebuilt_response(proxy, http_server_origin):
    port = http_server_origin
    raw = (f"POST http://127.0.0.1:{port}/form HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
           "Expect: 100-continue\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world").encode()
    data = exchange(proxy.port, raw)
    status, headers, body = split_response(data)
    assert statuses(data) == [501]
    assert len(body) == int(headers["content-length"]) and b"501" in body


def test_concurrent_expect_exchanges_each_get_one_response(proxy, http_server_origin):
    port = http_server_origin
    with ScriptedOrigin(early_401) as origin:
        targets = [(port, 501), (origin.port, 401)] * 6
        out = [None] * len(targets)

        def run(i, target_port):
            raw = (f"POST http://127.0.0.1:{target_port}/form HTTP/1.1\r\nHost: x\r\n"
                   "Expect: 100-continue\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world").encode()
            out[i] = exchange(proxy.port, raw)

        threads = [threading.Thread(target=run, args=(i, p)) for i, (p, _) in enumerate(targets)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for data, (_, code) in zip(out, targets):
        assert statuses(data) == [code]
        _, headers, body = split_response(data)
        assert len(body) == int(headers["content-length"])


def early_401(conn, reader, method, target, headers):
    if path_of(target).startswith("/b"):
        ok(conn, b"for-b")
        return True
    conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                 b"Content-Length: 12\r\n\r\nneed-a-login")
    return True  # keeps the connection without reading the body


def test_origin_answering_before_the_body_gives_one_response_and_stays_in_step(proxy):
    with ScriptedOrigin(early_401) as origin:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=20) as s:
            reader = s.makefile("rb")
            s.sendall((f"POST http://127.0.0.1:{origin.port}/login HTTP/1.1\r\nHost: x\r\n"
                       "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nabcde").encode())
            status, headers, body = read_response(reader)
            assert (status, body) == (401, b"need-a-login")
            # the buffered body went with the head: no expectation passed on
            assert "expect" not in origin.requests[0].headers
            if headers.get("connection") == "close":
                assert nothing_more(s)
            else:
                s.sendall(f"GET http://127.0.0.1:{origin.port}/b HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                assert read_response(reader)[::2] == (200, b"for-b")


def test_streamed_upload_answered_before_its_body_closes_cleanly(proxy):
    size = 3 * 1024 * 1024  # over the upload buffer: streamed
    with ScriptedOrigin(early_401) as origin:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=20) as s:
            reader = s.makefile("rb")
            s.sendall((f"POST http://127.0.0.1:{origin.port}/login HTTP/1.1\r\nHost: x\r\n"
                       f"Expect: 100-continue\r\nContent-Length: {size}\r\n\r\n").encode())
            status, headers, body = read_response(reader)
            assert (status, body) == (401, b"need-a-login")
            assert headers["connection"] == "close"
            assert origin.requests[0].headers["expect"] == "100-continue"
            assert nothing_more(s)


def echo_length(send_continue):
    def script(conn, reader, method, target, headers):
        if send_continue and headers.get("expect") == "100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        ok(conn, str(len(read_body(reader, headers))).encode())
        return True
    return script


@pytest.mark.parametrize("send_continue", [True, False])
def test_streamed_upload_waits_for_continue_briefly(proxy, send_continue):
    size = 3 * 1024 * 1024
    with ScriptedOrigin(echo_length(send_continue)) as origin:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
            reader = s.makefile("rb")
            s.sendall((f"POST http://127.0.0.1:{origin.port}/up HTTP/1.1\r\nHost: x\r\n"
                       f"Expect: 100-continue\r\nContent-Length: {size}\r\n\r\n").encode())
            interim = read_head(reader) if select.select([s], [], [], 3)[0] else None
            assert (interim is not None and interim[0].startswith("HTTP/1.1 100")) == send_continue
            s.sendall(b"u" * size)
            status, _, body = read_response(reader)
            assert (status, body) == (200, str(size).encode())


def continue_after_body(conn, reader, method, target, headers):
    read_body(reader, headers)
    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    ok(conn, b"stored")
    return True


@pytest.mark.parametrize("version, expected", [("HTTP/1.1", [100, 200]), ("HTTP/1.0", [200])])
def test_continue_sent_after_the_body_reaches_http11_clients(proxy, version, expected):
    # The proxy asked for no 100: an HTTP/1.1 client gets the origin's,
    # even unasked and late; an HTTP/1.0 client knows no interim answers.
    with ScriptedOrigin(continue_after_body) as origin:
        raw = (f"POST http://127.0.0.1:{origin.port}/up {version}\r\nHost: x\r\n"
               "Content-Length: 5\r\nConnection: close\r\n\r\nabcde").encode()
        data = exchange(proxy.port, raw)
    assert statuses(data) == expected, data
    assert data.endswith(b"stored")


# ---- keep-alive and framing towards the client ----

def framing_script(conn, reader, method, target, headers):
    path = path_of(target)
    if path.startswith("/status/"):
        code = int(path.split("/")[2])
        text = {204: "No Content", 304: "Not Modified"}[code]
        conn.sendall(f"HTTP/1.1 {code} {text}\r\nContent-Length: 0\r\nETag: \"v1\"\r\n\r\n".encode())
    elif path == "/unframed":
        # HEAD of a close-delimited resource: the head alone is complete
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")
    elif path == "/hop":
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: X-Hop-Resp\r\nX-Hop-Resp: 1\r\nKeep-Alive: timeout=5\r\n"
                     b"X-End-To-End: 1\r\nContent-Length: 2\r\n\r\nok")
    elif path == "/folded":
        conn.sendall(b"HTTP/1.1 200 OK\r\nX-Folded: first\r\n  second\r\nContent-Length: 2\r\n\r\nok")
    elif path == "/bigcookie":
        conn.sendall(b"HTTP/1.1 200 OK\r\nSet-Cookie: big=" + b"c" * 20000 + b"\r\nContent-Length: 2\r\n\r\nok")
    elif path == "/hugehead":
        lines = b"".join(b"X-Filler-%d: " % i + b"f" * 1000 + b"\r\n" for i in range(90))
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + lines + b"Content-Length: 2\r\n\r\nok")
    elif path == "/badstatus":
        conn.sendall(b"HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nok")
        return False
    elif path == "/emptylength":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nok")
        return False
    elif path == "/silentclose":
        return False
    elif method == "HEAD":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n")
    elif path == "/closing":
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\nok")
    else:
        ok(conn, b"hello")
    return headers.get("connection", "").lower() != "close"


@pytest.fixture()
def framing_origin():
    with ScriptedOrigin(framing_script) as o:
        yield o


@pytest.mark.parametrize("method, path, length", [
    ("GET", "/status/204", None),
    ("GET", "/status/304", None),
    ("HEAD", "/plain", "5"),      # the length of the body a GET would get
    ("HEAD", "/unframed", None),
])
def test_bodyless_responses_keep_the_client_connection(proxy, framing_origin, method, path, length):
    port = framing_origin.port
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=20) as s:
        reader = s.makefile("rb")
        s.sendall(f"{method} http://127.0.0.1:{port}{path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        head = read_head(reader)
        headers = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in head[1:]}
        assert headers["connection"] == "keep-alive"
        assert headers.get("content-length") == length
        # no body came after the head: the next answer starts right there
        s.sendall(f"GET http://127.0.0.1:{port}/next HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert read_response(reader)[::2] == (200, b"hello")


@pytest.mark.parametrize("version, asked, expected", [
    ("HTTP/1.0", "Connection: keep-alive\r\n", "keep-alive"),
    ("HTTP/1.0", "", "close"),
    ("HTTP/1.1", "", "keep-alive"),
    ("HTTP/1.1", "Connection: close\r\nKeep-Alive: 300\r\n", "close"),
])
def test_connection_header_tells_the_client_what_happens(proxy, framing_origin, version, asked, expected):
    port = framing_origin.port
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=20) as s:
        reader = s.makefile("rb")
        s.sendall(f"GET http://127.0.0.1:{port}/plain {version}\r\nHost: x\r\n{asked}\r\n".encode())
        status, headers, body = read_response(reader)
        assert (status, body) == (200, b"hello")
        assert headers["connection"] == expected
        # the older header may come as well, never instead, and never disagreeing
        assert headers.get("proxy-connection", expected) == expected
        if expected == "close":
            assert reader.read(1) == b""
        else:
            s.sendall(f"GET http://127.0.0.1:{port}/again {version}\r\nHost: x\r\n{asked}\r\n".encode())
            assert read_response(reader)[::2] == (200, b"hello")


@pytest.fixture()
def origin():
    with RawOrigin() as o:
        yield o


def test_keepalive_and_pipelining_on_one_client_connection(proxy, origin):
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=10)
    for i in range(5):
        conn.request("GET", f"http://127.0.0.1:{origin.port}/cl/{100 + i}")
        resp = conn.getresponse()
        assert resp.read() == body_bytes(100 + i)
    conn.close()
    two = (f"GET http://127.0.0.1:{origin.port}/cl/10 HTTP/1.1\r\nHost: x\r\n\r\n"
           f"GET http://127.0.0.1:{origin.port}/cl/20 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").encode()
    data = proxy_request(proxy.port, two)
    assert data.count(b"HTTP/1.1 200") == 2
    assert body_bytes(10) in data and body_bytes(20) in data


def test_origin_connection_is_reused_across_requests_and_clients(proxy, origin):
    # Sequential requests, first on one client connection and then on a new
    # one, all travel over the one pooled connection to the origin.
    done = 0
    for count in (10, 3):
        conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=10)
        for i in range(count):
            conn.request("GET", f"http://127.0.0.1:{origin.port}/cl/{50 + i}")
            resp = conn.getresponse()
            assert resp.status == 200 and resp.read() == body_bytes(50 + i)
        conn.close()
        done += count
        # The worker pools the origin connection before it writes the access
        # record; a loaded machine may otherwise still be on the way there
        # when the next client asks.
        assert wait_until(lambda: proxy.access().count(f"127.0.0.1:{origin.port}/cl/") >= done)
    assert len(origin.requests) == done
    assert origin.connections == 1


def test_quiet_client_is_parked_and_served_again(proxy, origin):
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=20)
    conn.request("GET", f"http://127.0.0.1:{origin.port}/cl/10")
    assert conn.getresponse().read() == body_bytes(10)
    # longer than the worker's keep-alive wait: the connection goes to the pool
    time.sleep(7)
    conn.request("GET", f"http://127.0.0.1:{origin.port}/cl/20")
    assert conn.getresponse().read() == body_bytes(20)
    conn.close()


def test_hop_by_hop_headers_stay_on_their_hop(proxy, framing_origin):
    port = framing_origin.port
    raw = (f"GET http://127.0.0.1:{port}/hop HTTP/1.1\r\nHost: x\r\nConnection: X-Hop-Req, close\r\n"
           "X-Hop-Req: 1\r\nKeep-Alive: 300\r\nTE: trailers\r\nUpgrade: h2c\r\nX-Kept: 1\r\n\r\n").encode()
    status, headers, body = split_response(exchange(proxy.port, raw))
    assert (status, body) == (200, b"ok")
    assert "x-hop-resp" not in headers and "keep-alive" not in headers and headers["x-end-to-end"] == "1"
    sent = framing_origin.requests[-1].headers
    assert sent["x-kept"] == "1"
    for name in ("x-hop-req", "keep-alive", "te", "upgrade", "proxy-connection"):
        assert name not in sent


def test_response_connection_close_is_not_overridden_by_keep_alive(proxy, framing_origin):
    for _ in range(2):
        status, _, body = split_response(exchange(proxy.port, get_raw(framing_origin, "/closing")))
        assert (status, body) == (200, b"ok")
    # the origin's close was honoured: each request had its own connection
    assert framing_origin.connections == 2


def test_response_head_lines_are_relayed_intact_or_unfolded(proxy, framing_origin):
    _, headers, _ = split_response(exchange(proxy.port, get_raw(framing_origin, "/bigcookie")))
    assert headers["set-cookie"] == "big=" + "c" * 20000
    _, headers, _ = split_response(exchange(proxy.port, get_raw(framing_origin, "/folded")))
    assert headers["x-folded"].split() == ["first", "second"]


# ---- errors from upstream ----

@pytest.mark.parametrize("path", ["/silentclose", "/badstatus", "/hugehead", "/emptylength"])
def test_broken_answers_from_upstream_are_502(proxy, framing_origin, path):
    data = exchange(proxy.port, get_raw(framing_origin, path))
    assert statuses(data)[:1] == [502]
    url = f"http://127.0.0.1:{framing_origin.port}{path}"
    assert wait_until(lambda: any("/502 " in l and url in l for l in proxy.access().splitlines()))


def slow_script(conn, reader, method, target, headers):
    path = path_of(target)
    if path == "/silent":
        time.sleep(8)
        return False
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst")
    time.sleep(2.5)
    conn.sendall(b"-last")
    return True


@pytest.fixture(scope="module")
def quick_proxy(tmp_path_factory):
    # 1 s to connect, 4 s of silence allowed on a transfer
    text = (Path(__file__).resolve().parents[2] / "data" / "config.xml").read_text()
    assert "<ctimeout>30</ctimeout>" in text and "<timeout>120</timeout>" in text
    config = tmp_path_factory.mktemp("quick") / "config.xml"
    config.write_text(text.replace("<ctimeout>30</ctimeout>", "<ctimeout>1</ctimeout>")
                      .replace("<timeout>120</timeout>", "<timeout>4</timeout>"))
    with Daemon(config=config) as d:
        yield d


def test_time_outs_of_upstream(quick_proxy):
    with ScriptedOrigin(slow_script) as origin:
        # a pause shorter than the transfer time-out, longer than the connect one
        status, _, body = split_response(exchange(quick_proxy.port, get_raw(origin, "/stalls")))
        assert (status, body) == (200, b"first-last")
        # no answer within the transfer time-out
        data = exchange(quick_proxy.port, get_raw(origin, "/silent"))
        assert statuses(data) == [504]


@pytest.fixture(scope="module")
def chatty_proxy():
    with Daemon(loglevel=0x7fffffff) as d:  # every category and severity
        yield d


@pytest.mark.parametrize("lines", [
    "Authorization: Basic c2VjcmV0LW9uZQ==\r\n",
    "Authorization  : Basic c2VjcmV0LW9uZQ==\r\n",
    "Proxy-Authorization: Basic c2VjcmV0LW9uZQ==\r\n",
    "proxy-authorization:Basic c2VjcmV0LW9uZQ==\r\n",
])
def test_debug_dumps_never_show_credentials(chatty_proxy, lines):
    with ScriptedOrigin(framing_script) as origin:
        raw = (f"GET http://user:PASSWORD-one@127.0.0.1:{origin.port}/plain HTTP/1.1\r\nHost: x\r\n"
               f"{lines}Connection: close\r\n\r\n").encode()
        exchange(chatty_proxy.port, raw)
        assert wait_until(lambda: "headers" in chatty_proxy.log())
        time.sleep(0.3)
        log = chatty_proxy.log()
        assert "c2VjcmV0LW9uZQ==" not in log and "PASSWORD-one" not in log
        assert "(removed)" in log


# ---- buffered bodies: outgrowing the buffer, and the process-wide budget ----

def html_text(n):
    out = bytearray()
    i = 0
    while len(out) < n:
        out += b"<p>line %d of the page</p>\n" % i
        i += 1
    return bytes(out[:n])


def noise(n):
    import random
    return random.Random(n).randbytes(n)


def html_script(conn, reader, method, target, headers):
    kind, size = path_of(target).strip("/").split("/")
    body = html_text(int(size))
    encoding = b""
    if kind.startswith("gz"):
        # incompressible, so that the encoded size is the size asked for
        import gzip
        body = gzip.compress(noise(int(size)), 1)
        encoding = b"Content-Encoding: gzip\r\n"
        kind = kind[2:]
    if kind == "chunked":
        pieces = b"".join(f"{len(body[i:i + 30000]):x}\r\n".encode() + body[i:i + 30000] + b"\r\n"
                          for i in range(0, len(body), 30000))
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n" + encoding
                     + b"\r\n" + pieces + b"0\r\n\r\n")
    else:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + encoding
                     + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    return True


def fetch(port, origin_port, path, version="HTTP/1.1", gzip_ok=True):
    accept = "Accept-Encoding: gzip\r\n" if gzip_ok else ""
    raw = (f"GET http://127.0.0.1:{origin_port}{path} {version}\r\nHost: x\r\n{accept}"
           "Connection: close\r\n\r\n").encode()
    status, headers, body = split_response(exchange(port, raw, timeout=60))
    if "chunked" in headers.get("transfer-encoding", ""):
        from harness import dechunk
        body = dechunk(body)
    if headers.get("content-encoding") == "gzip":
        import gzip
        body = gzip.decompress(body)
    return status, headers, body


@pytest.mark.parametrize("version, gzip_ok", [("HTTP/1.1", True), ("HTTP/1.0", False), ("HTTP/1.0", True)])
def test_chunked_body_over_the_download_buffer_is_streamed_on(proxy, version, gzip_ok):
    size = 5 * 1024 * 1024 + 3  # over the 4 MiB download buffer
    with ScriptedOrigin(html_script) as origin:
        status, _, body = fetch(proxy.port, origin.port, f"/chunked/{size}", version, gzip_ok)
        assert status == 200 and body == html_text(size)


@pytest.fixture(scope="module")
def budget_proxy(tmp_path_factory):
    text = (Path(__file__).resolve().parents[2] / "data" / "config.xml").read_text()
    assert "<maxbuffertotal>512</maxbuffertotal>" in text
    config = tmp_path_factory.mktemp("budget") / "config.xml"
    config.write_text(text.replace("<maxbuffertotal>512</maxbuffertotal>", "<maxbuffertotal>1</maxbuffertotal>"))
    with Daemon(config=config) as d:
        yield d


def test_responses_over_the_buffer_budget_stream_unfiltered(budget_proxy):
    # An encoded body for a client that takes no encoding must be buffered
    # to be decoded; over the budget it goes on as it came instead.
    big, small = 2 * 1024 * 1024, 100_000
    with ScriptedOrigin(html_script) as origin:
        for path in (f"/gzcl/{big}", f"/gzchunked/{big}", f"/gzcl/{big}"):
            status, headers, body = fetch(budget_proxy.port, origin.port, path, gzip_ok=False)
            assert status == 200 and body == noise(big)
            assert headers.get("content-encoding") == "gzip"  # not decoded: unbuffered
        status, headers, body = fetch(budget_proxy.port, origin.port, f"/gzcl/{small}", gzip_ok=False)
        assert status == 200 and body == noise(small)
        assert "content-encoding" not in headers  # within the budget: buffered and decoded
    assert budget_proxy.log().count("responses stream unfiltered") == 1


def test_proxy_says_continue_when_it_reads_the_body_itself(proxy, http_server_origin):
    # A client that waits for the 100 before its body is not left waiting:
    # the proxy buffers small bodies and asks for them itself.
    port = http_server_origin
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=20) as s:
        reader = s.makefile("rb")
        s.sendall((f"POST http://127.0.0.1:{port}/form HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                   "Expect: 100-continue\r\nContent-Length: 11\r\nConnection: close\r\n\r\n").encode())
        head = read_head(reader)
        assert head is not None and head[0].split()[1] == "100"
        s.sendall(b"hello world")
        status, headers, body = read_response(reader)
        assert status == 501
        assert nothing_more(s)


def continue_always(conn, reader, method, target, headers):
    # Some origins say 100 to every request with a body, asked or not.
    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    ok(conn, str(len(read_body(reader, headers))).encode())
    return True


@pytest.mark.parametrize("size", [11, 3 * 1024 * 1024], ids=["buffered", "streamed"])
def test_client_that_waits_for_continue_gets_exactly_one(proxy, size):
    # Buffered, the proxy says 100 itself and the origin's own is not passed
    # on; streamed, the origin's is the one.
    with ScriptedOrigin(continue_always) as origin:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
            s.sendall((f"POST http://127.0.0.1:{origin.port}/up HTTP/1.1\r\nHost: x\r\n"
                       f"Expect: 100-continue\r\nContent-Length: {size}\r\nConnection: close\r\n\r\n").encode())
            reader = s.makefile("rb")
            head = read_head(reader)
            assert head is not None and head[0].split()[1] == "100", head
            s.sendall(b"u" * size)
            rest = reader.read()
            reader.close()
    assert statuses(rest) == [200], rest[:300]
    assert rest.endswith(str(size).encode())
