"""Limits through curl -x: request counts, a download quota, the download
rate, blocking time windows and the "limits" page."""
import re
import socket
import threading
import time
from urllib.parse import parse_qs

import pytest

from harness import ScriptedOrigin, body_bytes, proxy_request, split_response, wait_until
from policy import PolicyOrigin, PolicyProxy, access_rules


@pytest.fixture(scope="module")
def origin():
    with PolicyOrigin() as o:
        yield o


def limits(*rules):
    return {"access": access_rules(), "limits": {"enabled": True, "limit": list(rules)}}


def test_max_requests_blocks_the_third_request(origin):
    with PolicyProxy(**limits({"comment": "two", "max_requests": 2})) as proxy:
        for i in range(2):
            status, _, body = proxy.get_until_closed(origin.url(f"/echo?n={i}"))
            assert status == 200, body
        got = proxy.curl(origin.url("/echo?n=2"))
        assert got.status == 403 and got.header("X-Template") == "blocked", got
        record = proxy.wait_record("/echo?n=2")
        assert '"limit_section max-requests restrictions"' in record, record
        assert " TCP_DENIED/403 " in proxy.wait_record("/echo?n=2", extended=False)


def test_download_quota_shows_on_the_limits_page_and_ends_with_the_quota_page(origin):
    with PolicyProxy(**limits({"comment": "quota", "download_limit": "100K"})) as proxy:
        status, _, body = proxy.get_until_closed(origin.url("/bytes/60000"))
        assert status == 200 and len(body) == 60000, (status, len(body))
        page = proxy.curl(origin.url("/echo").replace("//", "//xx--limits.", 1))
        assert page.status == 200, page
        text = page.body.decode()
        assert "<title>Transfer limits for origin.test/echo</title>" in text, text
        assert "<tr><td>Download limit</td><td>41.4 KB</td></tr>" in text, text  # 102400 - 60000
        assert "<tr><td>Upload limit</td><td>Unlimited</td></tr>" in text, text

        got = proxy.curl(origin.url("/bytes/60000?again"))
        assert got.status == 403 and got.header("X-Template") == "downloadlimit", got
        assert b"You have exceeded your download limit of 42400 bytes" in got.body, got
        record = proxy.wait_record("/bytes/60000?again")
        assert '"limit_section 42400"' in record, record


def test_a_download_that_uses_the_quota_up_exactly_is_delivered_whole(origin):
    with PolicyProxy(**limits({"comment": "exact", "download_limit": "50000"})) as proxy:
        status, _, body = proxy.get_until_closed(origin.url("/bytes/50000"))
        assert status == 200 and len(body) == 50000, (status, len(body))
        got = proxy.curl(origin.url("/bytes/1?after"))
        assert got.status == 403 and got.header("X-Template") == "downloadlimit", got


def test_rate_limit_holds_a_download_back_and_a_later_rate_0_rule_does_not_lift_it(origin):
    rules = limits({"comment": "slow", "rate": "50K"}, {"comment": "no rate", "rate": "0"})
    with PolicyProxy(**rules) as proxy:
        started = time.monotonic()
        got = proxy.curl(origin.url("/bytes/204800"))
        elapsed = time.monotonic() - started
        assert got.status == 200 and len(got.body) == 204800, got
        # 200 KB at 50 KB/s: four seconds, the first window's share sent at once
        assert elapsed >= 3.0, elapsed


@pytest.mark.parametrize("offset, status", [(0, 403), (12, 200)])
def test_blocking_time_window(origin, offset, status):
    start = (time.localtime().tm_hour + offset) % 24
    # two hours wide, so that an hour ending during the test changes nothing
    window = {"comment": "curfew", "block": True, "hour": f"{start},{(start + 1) % 24}", "time_match": "each"}
    with PolicyProxy(**limits(window)) as proxy:
        got = proxy.curl(origin.url("/echo?curfew"))
        assert got.status == status, got
        if status == 403:
            assert got.header("X-Template") == "blocked", got
            record = proxy.wait_record("/echo?curfew")
            assert '"limit_section time limit restrictions"' in record, record


@pytest.mark.parametrize("rules, download, upload", [
    ([{"download_limit": "1M", "upload_limit": "512K"}], "1.0 MB", "512.0 KB"),
    ([{"profiles": "nobody", "download_limit": "1M"}], "Unlimited", "Unlimited"),
])
def test_limits_page_shows_the_remaining_allowances(origin, rules, download, upload):
    with PolicyProxy(**limits(*rules)) as proxy:
        got = proxy.curl(origin.url("/x").replace("//", "//xx--limits.", 1))
        assert got.status == 200 and got.header("Content-Type", "").startswith("text/html"), got
        text = got.body.decode()
        assert re.search(r'<table class="outerTable"[^>]*>.*<table class="list"[^>]*>\s*'
                         r'<caption>Transfer limits for origin.test/x</caption>', text, re.S), text
        assert f"<tr><td>Download limit</td><td>{download}</td></tr>" in text, text
        assert f"<tr><td>Upload limit</td><td>{upload}</td></tr>" in text, text


# ---- parallel connections of one client ----

class HoldingOrigin(ScriptedOrigin):
    """Holds every answer until `release` is set, so that parallel requests
    are all past admission before any is answered. /bytes/N: N bytes with
    a length; /stream/N: N bytes chunked; /echo: 200 with the length of
    the body read; /part/N?sent=M: a length of N and M bytes, then, once
    `resume` is set, the rest (or with cut=1 the close)."""

    def __init__(self):
        super().__init__(read_body=True)
        self.release = threading.Event()
        self.release.set()
        self.resume = threading.Event()
        self.resume.set()

    def answer(self, conn, reader, request):
        self.release.wait(30)
        path, _, query = request.path.partition("?")
        kind, _, rest = path.strip("/").partition("/")
        n = int(rest or 0)
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        if kind == "stream":
            conn.sendall((head + "Transfer-Encoding: chunked\r\n\r\n").encode())
            payload = body_bytes(n)
            for i in range(0, n, 4096):
                piece = payload[i:i + 4096]
                conn.sendall(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
            conn.sendall(b"0\r\n\r\n")
        elif kind == "part":
            query = parse_qs(query)
            sent = int(query["sent"][0])
            payload = body_bytes(n)
            conn.sendall((head + f"Content-Length: {n}\r\n\r\n").encode() + payload[:sent])
            self.resume.wait(30)
            if "cut" in query:
                return False
            conn.sendall(payload[sent:])
        elif kind == "echo":
            conn.sendall((head + f"Content-Length: 0\r\nX-Received: {len(request.body)}\r\n\r\n").encode())
        else:
            conn.sendall((head + f"Content-Length: {n}\r\n\r\n").encode() + body_bytes(n))
        return request.headers.get("connection", "").lower() != "close"


def body_of(data):
    """(status, body bytes) of an answer read to the close; a chunked body
    cut short gives the chunks that came."""
    status, headers, body = split_response(data)
    if "chunked" not in headers.get("transfer-encoding", ""):
        return status, body
    out = bytearray()
    while body:
        line, _, body = body.partition(b"\r\n")
        try:
            size = int(line.split(b";")[0], 16)
        except ValueError:
            break
        if size == 0:
            break
        out += body[:size]
        body = body[size + 2:]
    return status, bytes(out)


def parallel(proxy, origin, raws):
    """Sends each raw request on a connection of its own at once, the origin
    holding its answers until every request has either reached it or been
    answered by the proxy; the answers, in order."""
    origin.release.clear()
    answers = [None] * len(raws)

    def one(i):
        answers[i] = proxy_request(proxy.port, raws[i], timeout=30)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(raws))]
    for t in threads:
        t.start()
    settled = wait_until(lambda: len(origin.requests) + sum(a is not None for a in answers) >= len(raws),
                         timeout=20)
    origin.release.set()
    for t in threads:
        t.join(40)
    assert settled, (len(origin.requests), answers)
    return answers


def get(url, version="1.1"):
    host = url.split("/")[2]
    return f"GET {url} HTTP/{version}\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()


def test_parallel_connections_share_max_requests():
    with HoldingOrigin() as origin, PolicyProxy(**limits({"comment": "two", "max_requests": 2})) as proxy:
        answers = parallel(proxy, origin, [get(origin.url(f"/bytes/10?n={i}")) for i in range(5)])
        statuses = sorted(split_response(a)[0] for a in answers)
        assert statuses == [200, 200, 403, 403, 403], statuses
        assert len(origin.requests) == 2, origin.requests


def test_parallel_downloads_announced_by_length_share_the_quota():
    with HoldingOrigin() as origin, PolicyProxy(**limits({"comment": "quota", "download_limit": "100K"})) as proxy:
        answers = [body_of(a) for a in parallel(proxy, origin, [get(origin.url(f"/bytes/60000?n={i}"))
                                                                for i in range(4)])]
        served = [len(body) for status, body in answers if status == 200]
        refused = [body for status, body in answers if status == 403]
        # the first to reserve its length gets it whole; the others no longer fit
        assert served == [60000] and len(refused) == 3, [(s, len(b)) for s, b in answers]
        assert all(b"You have exceeded your download limit of 42400 bytes" in body for body in refused), refused[0]


def test_parallel_downloads_without_length_stop_together_at_the_quota():
    with HoldingOrigin() as origin, PolicyProxy(**limits({"comment": "quota", "download_limit": "100K"})) as proxy:
        answers = [body_of(a) for a in parallel(proxy, origin, [get(origin.url(f"/stream/60000?n={i}"))
                                                                for i in range(4)])]
        delivered = sum(len(body) for _, body in answers)
        # counted as the bytes flow: all four together stay within the quota
        assert 0 < delivered <= 102400, [(s, len(b)) for s, b in answers]


def test_parallel_uploads_announced_by_length_share_the_quota():
    with HoldingOrigin() as origin, PolicyProxy(**limits({"comment": "quota", "upload_limit": "100K"})) as proxy:
        body = body_bytes(60000)
        host = f"127.0.0.1:{origin.port}"
        raws = [f"POST {origin.url(f'/echo?n={i}')} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n"
                f"Content-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body
                for i in range(4)]
        answers = [split_response(a) for a in parallel(proxy, origin, raws)]
        served = [h.get("x-received") for s, h, _ in answers if s == 200]
        assert served == ["60000"], [(s, h.get("x-received") or h.get("x-template")) for s, h, _ in answers]
        assert [h.get("x-template") for s, h, _ in answers if s != 200] == ["uploadlimit"] * 3, answers


def logged_size(proxy, path):
    record = proxy.wait_record(path, extended=False)
    assert record, proxy.records(extended=False)
    return int(record.split()[4])


@pytest.mark.parametrize("end", ["upstream cut", "client gone"])
def test_a_transfer_ended_early_counts_what_flowed_and_no_more(end):
    """A length of 90000 is reserved at the head; the transfer ends after
    part of it. What stays counted is what came, so exactly the rest of
    the quota can still be fetched, and not a byte more."""
    with HoldingOrigin() as origin, PolicyProxy(**limits({"comment": "quota", "download_limit": "100K"})) as proxy:
        path = "/part/90000?sent=10000" + ("&cut=1" if end == "upstream cut" else "")
        origin.resume.clear()
        with socket.create_connection((proxy.address, proxy.port), timeout=20) as client:
            client.sendall(get(origin.url(path)))
            got = b""
            while len(got) < 10000:
                data = client.recv(65536)
                assert data, got[:300]
                got += data
            assert got.startswith(b"HTTP/1.1 200"), got[:300]
            if end == "client gone":
                client.close()
            origin.resume.set()
        flowed = logged_size(proxy, path)
        assert flowed < 90000, flowed
        # the worker settles just after the record
        rest = 102400 - flowed
        assert wait_until(lambda: proxy.get_until_closed(origin.url(f"/bytes/{rest}?rest"))[0] == 200,
                          timeout=10), (flowed, proxy.log()[-2000:])
        got = proxy.curl(origin.url("/bytes/1?after"))
        assert got.status == 403 and got.header("X-Template") == "downloadlimit", (flowed, got)
