"""What a hostile or merely careless network does to the daemon, from raw
sockets: workers that expire while work is handed to them, clients that
trickle or withhold their request head, more clients than threads, control
bytes meant for the administrator's terminal."""
import re
import resource
import select
import socket
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from harness import (CONFIG_FILE, Daemon, RawOrigin, body_bytes, proxy_request, split_response,
                     wait_until)


def raise_fd_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def config_with(tmp_path, **globals_):
    """The bundled configuration with some general settings changed."""
    text = CONFIG_FILE.read_text()
    for name, value in globals_.items():
        text, n = re.subn(f"<{name}>[^<]*</{name}>", f"<{name}>{value}</{name}>", text, count=1)
        assert n == 1, name
    path = tmp_path / "config.xml"
    path.write_text(text)
    return path


def fetch(proxy_port, origin_port, path, timeout=30):
    """One request on a fresh connection; (status, body) or (None, error)."""
    raw = (f"GET http://127.0.0.1:{origin_port}{path} HTTP/1.1\r\n"
           f"Host: 127.0.0.1:{origin_port}\r\nConnection: close\r\n\r\n").encode()
    try:
        status, _, body = split_response(proxy_request(proxy_port, raw, timeout=timeout))
        return status, body
    except OSError as e:
        return None, repr(e)


@pytest.mark.parametrize("shape", ["silent", "served"])
def test_connections_handed_to_expiring_workers_are_served(shape):
    # A thousand connections end at once, so the workers that held them go
    # idle together and their idle time (-T 1) runs out together. New
    # connections arrive in bursts around that moment (a burst reaches the
    # idle workers beyond the few the previous requests keep busy); every
    # one of them must be answered. The moment is narrow: two cycles.
    raise_fd_limit(4096)
    with RawOrigin() as origin, Daemon() as proxy:
        request = (f"GET http://127.0.0.1:{origin.port}/cl/9 HTTP/1.1\r\n"
                   f"Host: 127.0.0.1:{origin.port}\r\nConnection: close\r\n\r\n").encode()
        for _ in range(2):
            clients = []
            for _ in range(1000):
                s = socket.create_connection(("127.0.0.1", proxy.port), timeout=30)
                if shape == "served":
                    s.sendall(f"GET http://127.0.0.1:{origin.port}/cl/5 HTTP/1.1\r\n"
                              f"Host: 127.0.0.1:{origin.port}\r\n\r\n".encode())
                clients.append(s)
            if shape == "served":
                for s in clients:
                    assert s.recv(4096).startswith(b"HTTP/1.1 200"), "kept-alive request not answered"
            else:
                time.sleep(1)
            for s in clients:
                s.close()
            closed = time.monotonic()
            burst = []
            for k in range(8):
                while time.monotonic() - closed < 0.85 + 0.05 * k:
                    time.sleep(0.002)
                burst += [socket.create_connection(("127.0.0.1", proxy.port), timeout=15) for _ in range(40)]
            failures = 0
            for s in burst:
                try:
                    s.sendall(request)
                    data = b""
                    while chunk := s.recv(65536):
                        data += chunk
                    status, _, body = split_response(data)
                    failures += status != 200 or body != body_bytes(9)
                except OSError:
                    failures += 1
                s.close()
            assert failures == 0, f"{failures} of {len(burst)} new connections unanswered"


SLOW_HEAD = [
    # a head trickling in on a new connection
    "fresh",
    # the second head on a kept-alive connection
    "kept-alive",
]


@pytest.mark.parametrize("shape", SLOW_HEAD)
def test_trickling_request_head_is_cut_at_its_deadline(tmp_path, shape):
    with RawOrigin() as origin, Daemon(config=config_with(tmp_path, headtimeout=2)) as proxy:
        s = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
        target = f"http://127.0.0.1:{origin.port}"
        if shape == "kept-alive":
            s.sendall(f"GET {target}/cl/3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            first = b""
            while not first.endswith(body_bytes(3)) and (chunk := s.recv(4096)):
                first += chunk
            assert first.startswith(b"HTTP/1.1 200") and first.endswith(body_bytes(3))
        s.sendall(f"GET {target}/slow-head HTTP/1.1\r\nX-Slow: ".encode())
        answer = b""
        started = time.monotonic()
        # One byte every 0.2 s; stops when the proxy answers or closes, or
        # after 15 s (a proxy without a deadline never would).
        for _ in range(75):
            readable, _, _ = select.select([s], [], [], 0.2)
            if readable:
                try:
                    while chunk := s.recv(4096):
                        answer += chunk
                except (ConnectionResetError, socket.timeout):
                    pass
                break
            try:
                s.sendall(b"a")
            except OSError:
                break
        elapsed = time.monotonic() - started
        s.close()
        assert answer.startswith(b"HTTP/1.1 408"), (answer[:80], elapsed)
        assert all("slow-head" not in r.target for r in origin.requests)
        assert wait_until(lambda: "timeout waiting for request" in proxy.log())


def test_silent_sockets_do_not_lock_others_out():
    # More silent connections than threads: they wait without one.
    raise_fd_limit(2048)
    with RawOrigin() as origin, Daemon("-t", "200") as proxy:
        silent = [socket.create_connection(("127.0.0.1", proxy.port), timeout=10) for _ in range(250)]
        try:
            time.sleep(0.5)
            results = [fetch(proxy.port, origin.port, f"/cl/{n}", timeout=15) for n in range(1, 21)]
            assert results == [(200, body_bytes(n)) for n in range(1, 21)]
            # the silent ones were not dropped either
            readable, _, _ = select.select(silent, [], [], 0)
            assert readable == []
        finally:
            for s in silent:
                s.close()


def test_work_beyond_the_thread_cap_waits_for_a_worker():
    # 40 clients at once against 16 thread slots, each request taking a
    # quarter of a second at the origin: the late ones wait, none is reset.
    with RawOrigin() as origin, Daemon("-t", "16") as proxy:
        with ThreadPoolExecutor(max_workers=40) as pool:
            results = list(pool.map(lambda n: fetch(proxy.port, origin.port, f"/slow/{n}"), range(1000, 1040)))
        assert results == [(200, body_bytes(n)) for n in range(1000, 1040)]


C1_AGENTS = [
    # raw User-Agent bytes, how the extended log must show them
    (b"evil\x9b31m agent", "evil\\x9b31m agent"),
    (b"a\xc2\x9b1m\x85b", "a\\xc2\\x9b1m\\x85b"),
    (b"caf\xc3\xa9 \xe2\x82\xac", "caf\xe9 \u20ac"),
]


@pytest.fixture(scope="module")
def proxy():
    with Daemon() as d:
        yield d


@pytest.mark.parametrize("agent, shown", C1_AGENTS)
def test_eight_bit_controls_are_escaped_in_the_extended_log(proxy, agent, shown):
    with RawOrigin() as origin:
        raw = (f"GET http://127.0.0.1:{origin.port}/cl/4 HTTP/1.1\r\nHost: x\r\n".encode()
               + b"User-Agent: " + agent + b"\r\nConnection: close\r\n\r\n")
        status, _, _ = split_response(proxy_request(proxy.port, raw))
        assert status == 200
        mark = f":{origin.port}/cl/4"
        assert wait_until(lambda: proxy.extlog.exists() and mark in proxy.extlog.read_text(errors="replace"))
        line = next(l for l in proxy.extlog.read_bytes().splitlines() if mark.encode() in l)
        # what is left once well-formed UTF-8 text is taken out holds no C1 byte
        assert not re.search(rb"[\x80-\x9f]", line.replace(b"\xc3\xa9", b"").replace(b"\xe2\x82\xac", b""))
        assert shown in line.decode("utf-8", errors="replace")

