"""An operator's bad day: HUP under load, descriptors and threads running
out. Whatever runs short, every client gets an answer (or waits for one),
the access log records it, and the daemon keeps serving."""
import asyncio
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from harness import BINARY, Daemon, RawOrigin, body_bytes, wait_until
from test_robustness import config_with, fetch, raise_fd_limit


class SlowOrigin:
    """An origin on its own event loop that holds every request for `delay`
    seconds before it answers: many clients stay in flight at once."""

    def __init__(self, delay):
        self.delay = delay
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    async def _answer(self, reader, writer):
        try:
            await reader.readuntil(b"\r\n\r\n")
            await asyncio.sleep(self.delay)
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nslow\n")
            await writer.drain()
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self._answer, "127.0.0.1", 0, backlog=4096))
        self.port = self.server.sockets[0].getsockname()[1]
        self.ready.set()
        self.loop.run_forever()

    def __enter__(self):
        self.thread.start()
        self.ready.wait(10)
        return self

    def __exit__(self, *exc):
        def stop():
            self.server.close()
            self.loop.stop()
        self.loop.call_soon_threadsafe(stop)
        self.thread.join(10)


async def one_client(proxy_port, origin_port, n, timeout):
    """What one client saw: the status, or why it has none."""
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", proxy_port), timeout)
    except (OSError, asyncio.TimeoutError) as e:
        return f"connect: {e!r}"
    try:
        writer.write(f"GET http://127.0.0.1:{origin_port}/c{n} HTTP/1.1\r\n"
                     f"Host: 127.0.0.1:{origin_port}\r\nConnection: close\r\n\r\n".encode())
        data = await asyncio.wait_for(reader.read(), timeout)
    except (OSError, asyncio.TimeoutError) as e:
        return f"no answer: {e!r}"
    finally:
        writer.close()
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", data)
    return int(m.group(1)) if m else f"closed without an answer ({len(data)} bytes)"


def crowd(proxy_port, origin_port, clients, timeout=90):
    async def run():
        return await asyncio.gather(*(one_client(proxy_port, origin_port, n, timeout) for n in range(clients)))
    return asyncio.run(run())


def access_records(proxy):
    return [line for line in proxy.access().splitlines() if line.strip() and not line.startswith("#")]


def test_sighup_cleans_up_and_keeps_serving():
    with RawOrigin() as origin, Daemon() as proxy:
        assert fetch(proxy.port, origin.port, "/cl/100") == (200, body_bytes(100))
        for round_ in range(1, 4):
            proxy.signal(signal.SIGHUP)
            assert wait_until(lambda: proxy.log().count("listening again on all") == round_, 15), proxy.log()[-2000:]
            assert fetch(proxy.port, origin.port, f"/cl/{round_}") == (200, body_bytes(round_))
        assert proxy.proc.poll() is None


def test_sighup_during_transfers_finishes_them_and_serves_new_clients():
    with RawOrigin() as origin, Daemon() as proxy:
        results = []

        def download(n):
            results.append(fetch(proxy.port, origin.port, f"/slow/{n}"))

        downloads = [threading.Thread(target=download, args=(200000 + n,)) for n in range(10)]
        for t in downloads:
            t.start()
        assert wait_until(lambda: len(origin.requests) >= 10, 15)
        proxy.signal(signal.SIGHUP)
        for t in downloads:
            t.join(60)
        assert sorted(results) == sorted((200, body_bytes(200000 + n)) for n in range(10))
        assert wait_until(lambda: "listening again on all" in proxy.log(), 15)
        assert fetch(proxy.port, origin.port, "/cl/7") == (200, body_bytes(7))


def test_descriptor_shortage_answers_or_holds_every_client():
    # 256 descriptors, 600 clients of a slow origin: those beyond what the
    # descriptors allow wait in the listen queue or get a 503, none is
    # closed without an answer, and each answer has its access record.
    raise_fd_limit(4096)
    clients = 600
    with SlowOrigin(delay=1.0) as origin:
        proxy = Daemon()
        proxy.args = ["prlimit", "--nofile=256:256", "--"] + proxy.args
        with proxy:
            outcomes = crowd(proxy.port, origin.port, clients)
            silent = [o for o in outcomes if not isinstance(o, int)]
            assert silent == [], f"{len(silent)} clients without an answer, e.g. {silent[:3]}"
            assert set(outcomes) <= {200, 503}, sorted(set(outcomes))
            served = outcomes.count(200)
            assert served >= clients // 2, f"only {served} of {clients} served"
            assert wait_until(lambda: len(access_records(proxy)) >= clients, 15)
            assert len(access_records(proxy)) == clients
            # the shortage is reported, not once per failure
            assert proxy.log().count("failure opening file descriptor") <= 5, proxy.log()[-3000:]
            # and once the crowd is gone everything works again
            assert fetch(proxy.port, origin.port, "/after")[0] == 200


def sanitized(binary):
    """Whether the daemon was built with AddressSanitizer, whose allocator
    replaces the system's (and cannot run under an address-space limit).
    GCC links the runtime as a shared library, clang links it in."""
    linked = subprocess.run(["ldd", str(binary)], capture_output=True, text=True).stdout
    symbols = subprocess.run(["nm", "-D", str(binary)], capture_output=True, text=True).stdout
    return "libasan" in linked or "__asan_init" in symbols


def test_clients_wait_for_a_worker_that_cannot_start_and_then_get_503(tmp_path):
    # A worker stack below the system's minimum: no worker can start at all
    # (no thread can be created; on the loops no fiber gets a stack). Each
    # client is held for the head time-out, then answered, recorded and
    # logged; the daemon lives on and goes on answering.
    with RawOrigin() as origin, Daemon("-z", "10", config=config_with(tmp_path, headtimeout=2)) as proxy:
        for attempt in (1, 2):
            started = time.monotonic()
            status, body = fetch(proxy.port, origin.port, f"/cl/{attempt}", timeout=30)
            assert status == 503, (status, body, proxy.log()[-2000:])
            assert time.monotonic() - started >= 1.5  # it waited for a worker first
            assert wait_until(lambda: len(re.findall(r" TCP_MISS/503 ", proxy.access())) == attempt, 10), \
                proxy.access()
        assert proxy.log().count("no worker for client") == 2, proxy.log()[-2000:]
        assert origin.requests == []
        assert proxy.proc.poll() is None


def test_allocation_refused_in_a_request_ends_only_that_request(tmp_path):
    # The sanitizer's allocator, told to refuse blocks over 16 MB, refuses
    # the buffer of a 40 MB upload: that request is answered 503 and ended,
    # the next one is served. (A release build is tried under an
    # address-space limit by the test below.)
    if not sanitized(BINARY):
        pytest.skip("needs the sanitizer's allocator to refuse one block")
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""),
                                                 "allocator_may_return_null=1", "max_allocation_size_mb=16"]))
    size = 40 << 20
    with RawOrigin() as origin, Daemon(config=config_with(tmp_path, maxubuffer="64M"), env=env) as proxy:
        head = (f"POST http://127.0.0.1:{origin.port}/echo HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                f"Content-Length: {size}\r\nConnection: close\r\n\r\n").encode()
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=60) as s:
            s.sendall(head)
            try:
                for _ in range(size >> 20):
                    s.sendall(b"x" * (1 << 20))
            except OSError:
                pass  # ended while the body was still coming
            answer = b""
            try:
                while data := s.recv(65536):
                    answer += data
            except OSError:
                pass
        assert answer.startswith(b"HTTP/1.1 503 "), (answer[:200], proxy.log()[-3000:])
        assert "the request is ended" in proxy.log()
        assert wait_until(lambda: re.search(r" TCP_MISS/503 ", proxy.access()), 10), proxy.access()
        assert fetch(proxy.port, origin.port, "/cl/1000") == (200, body_bytes(1000))
        assert proxy.proc.poll() is None


def test_address_space_limit_caps_threads_and_serves_every_client():
    # 1,000 clients of an origin that answers after 2 s, in 1 GiB of address
    # space: the workers fit the limit and the rest wait for one.
    if sanitized(BINARY):
        pytest.skip("AddressSanitizer reserves more address space than any limit leaves")
    raise_fd_limit(8192)
    with SlowOrigin(delay=2.0) as origin:
        proxy = Daemon()
        proxy.args = ["prlimit", f"--as={1 << 30}", "--"] + proxy.args
        with proxy:
            outcomes = crowd(proxy.port, origin.port, 1000)
            assert outcomes.count(200) == 1000, {o: outcomes.count(o) for o in set(outcomes)}
            assert "at most" in proxy.log()
            # the cap was reached: clients waited for a worker (on the loops,
            # for a fiber stack) rather than being turned away
            assert re.search(r"requests wait in line|connections wait for one", proxy.log()), proxy.log()[-3000:]
            assert proxy.proc.poll() is None
