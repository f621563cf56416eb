"""Disk stores of the cache against the real daemon and a real origin:
objects survive a clean stop and a SIGHUP, an interrupted download or a
damaged file is fetched again in full, the journal decides what survives,
and a second daemon keeps away from a store in use."""
import functools
import hashlib
import os
import re
import signal
import socket
import tempfile
import threading
import time
from pathlib import Path

import pytest

from harness import (Daemon, ScriptedOrigin, body_bytes, dechunk, parse_head, proxy_request, read_head, small_filesystem,
                     wait_until)
from policy import config

CACHE_DISK = 0x80
CACHE_INVALID = 0x2
CACHE_WRITING = 0x1
BIG = 50 * 1024 * 1024


@functools.lru_cache(maxsize=8)
def payload_of(path):
    """The body served for /KIND/N/NAME: N bytes seeded by the path."""
    return body_bytes(int(path.split("/")[2]), seed=path)


class StoreOrigin(ScriptedOrigin):
    """Serves /obj/N/NAME with N deterministic bytes and an hour of
    freshness; /chunk/N/NAME the same chunked. /stall/N/NAME sends the head
    and a fifth of the body on its first request, then waits for
    `release`."""

    def __init__(self):
        super().__init__()
        self.release = threading.Event()
        self.stalled = threading.Event()
        self.stalls = set()

    def answer(self, conn, reader, request):
        path = request.path
        parts = path.strip("/").split("/")
        n = int(parts[1])
        payload = payload_of(path)
        if parts[0] == "chunk":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Cache-Control: max-age=3600\r\nTransfer-Encoding: chunked\r\n\r\n"
                         + b"".join(b"%x\r\n%s\r\n" % (len(payload[i:i + 7000]), payload[i:i + 7000])
                                    for i in range(0, n, 7000)) + b"0\r\n\r\n")
            return True
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Cache-Control: max-age=3600\r\n"
                     + f"Content-Length: {n}\r\n\r\n".encode())
        with self.lock:
            first = path not in self.stalls
            self.stalls.add(path)
        if parts[0] == "stall" and first:
            conn.sendall(payload[:n // 5])
            self.stalled.set()
            self.release.wait(60)
            return False
        conn.sendall(payload)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


def fetch(port, url, timeout=60):
    """(status, body) of a GET through the proxy; the body as far as the
    Content-Length goes (a short body stays short)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        f = s.makefile("rb")
        head = read_head(f)
        assert head, "no answer"
        status = int(head[0].split()[1])
        _, _, headers = parse_head(["X / x"] + head[1:])
        n = int(headers.get("content-length", "0"))
        return status, f.read(n)


def hash_key(n, key):
    total = 0
    for c in key.encode():
        c = c - 256 if c > 127 else c
        total = (total + c * 20 + (c >> 2) + (c >> 4) + 8111) & 0xFFFFFFFF
    return total % n


def store_file(store, key):
    return Path(store) / f"{hash_key(256, key):02x}" / hashlib.md5(key.encode()).hexdigest()


def journal_lines(store):
    path = Path(store) / "journal"
    if not path.exists():
        return []
    return [line.split("\t") for line in path.read_text().split("\n") if line.strip()]


def complete(line, url):
    """A journal line saying the object of url is complete on disk."""
    flags = int(line[0])
    return line[1] == url and flags & CACHE_DISK and not flags & (CACHE_WRITING | CACHE_INVALID)


def wait_complete(store, *urls):
    """Until the journal's last line for each of urls says its object was
    completed: a stop before that leaves an object the next start must
    fetch again, and its file keeps its writing length until then."""
    def last(lines, url):
        named = [line for line in lines if line[1] == url]
        return named[-1] if named else None

    def done():
        lines = journal_lines(store)
        return all(last(lines, url) and complete(last(lines, url), url) for url in urls)

    assert wait_until(done, 30), journal_lines(store)


class StoreRig:
    """A store directory and a configuration using it; daemons started
    from it share the store."""

    def __init__(self, root, verify=False):
        self.root = Path(root)
        self.store = self.root / "store"
        self.config = config(self.root / "config.xml", cache={
            "memory_size": 256 * 1024 * 1024,
            "max_object_size": 0,
            "store": [{"enabled": True, "directory": str(self.store), "size": "200M",
                       "free_extra": "10M", "verify": verify}],
        })
        self.daemons = []

    def daemon(self):
        d = Daemon(config=self.config)
        self.daemons.append(d)
        return d.start()

    def stop_all(self):
        for d in self.daemons:
            d.stop()
            d.tmp.cleanup()


@pytest.fixture
def rig(request):
    verify = getattr(request, "param", False)
    with tempfile.TemporaryDirectory(prefix="qr-store-") as root, StoreOrigin() as origin:
        r = StoreRig(root, verify=verify)
        r.origin = origin
        origin.release.clear()
        try:
            yield r
        finally:
            origin.release.set()
            r.stop_all()


def fetch_exact(port, origin, path):
    status, body = fetch(port, origin.url(path))
    assert status == 200
    assert body == payload_of(path)


def test_objects_survive_a_clean_stop(rig):
    proxy = rig.daemon()
    paths = ["/obj/600/a", "/obj/300000/b"]
    for path in paths:
        fetch_exact(proxy.port, rig.origin, path)
        fetch_exact(proxy.port, rig.origin, path)
    assert all(rig.origin.count(p) == 1 for p in paths)
    wait_complete(rig.store, *(rig.origin.url(p) for p in paths))
    assert proxy.stop() == 0
    assert not (rig.store / "journal.new").exists()
    assert {line[1] for line in journal_lines(rig.store)} == {rig.origin.url(p) for p in paths}

    proxy = rig.daemon()
    for path in paths:
        fetch_exact(proxy.port, rig.origin, path)
    assert all(rig.origin.count(p) == 1 for p in paths), rig.origin.requests


def test_chunked_object_is_stored_with_its_length_and_survives_a_restart(rig):
    proxy = rig.daemon()
    path = "/chunk/100000/c"
    url = rig.origin.url(path)
    # the client reads the relayed chunks to the end: one that left early
    # would end the transfer, and nothing would be stored
    raw = proxy_request(proxy.port, f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode(), 60)
    assert dechunk(raw.partition(b"\r\n\r\n")[2]) == payload_of(path)
    wait_complete(rig.store, url)
    stored = store_file(rig.store, url).read_bytes()
    head, _, body = stored.partition(b"\r\n\r\n")
    assert b"Content-Length: 100000" in head and b"Transfer-Encoding" not in head, head
    assert body == payload_of(path)
    assert proxy.stop() == 0

    proxy = rig.daemon()
    fetch_exact(proxy.port, rig.origin, path)
    assert rig.origin.count(path) == 1


def test_sighup_leaves_the_journal_current(rig):
    proxy = rig.daemon()
    fetch_exact(proxy.port, rig.origin, "/obj/5000/h")
    url = rig.origin.url("/obj/5000/h")
    wait_complete(rig.store, url)
    (rig.store / "journal").write_text("")  # only the rewrite can bring the line back
    proxy.signal(signal.SIGHUP)
    assert wait_until(lambda: "graceful exit done" in proxy.log(), 15), proxy.log()[-2000:]
    lines = journal_lines(rig.store)
    assert len(lines) == 1 and complete(lines[0], url), lines
    assert proxy.proc.poll() is None  # the process keeps running
    proxy.proc.kill()
    proxy.proc.wait()

    proxy = rig.daemon()
    fetch_exact(proxy.port, rig.origin, "/obj/5000/h")
    assert rig.origin.count("/obj/5000/h") == 1


def test_download_killed_midway_is_fetched_again_in_full(rig):
    proxy = rig.daemon()
    url = rig.origin.url(f"/stall/{BIG}/big")
    client = socket.create_connection(("127.0.0.1", proxy.port), timeout=60)
    try:
        client.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        got = 0
        # most of the fifth the origin sends before it stalls
        while got < BIG // 5 - 65536:
            data = client.recv(1 << 20)
            assert data
            got += len(data)
        assert rig.origin.stalled.wait(60)
        assert store_file(rig.store, url).exists()  # it was being written to disk
        proxy.proc.kill()
        proxy.proc.wait()
    finally:
        client.close()
        rig.origin.release.set()

    proxy = rig.daemon()
    status, body = fetch(proxy.port, url, timeout=120)
    assert status == 200
    assert len(body) == BIG and body == payload_of(f"/stall/{BIG}/big")
    assert rig.origin.count(f"/stall/{BIG}/big") == 2


def flip_byte(data):
    return data[:-1] + bytes([data[-1] ^ 1])


@pytest.mark.parametrize("rig,damage", [
    (False, lambda data: data[:len(data) // 2]),
    (False, lambda data: b""),
    (True, flip_byte),  # same length: only the checksum can tell
], indirect=["rig"], ids=["truncated", "empty", "checksum"])
def test_damaged_store_file_is_fetched_again(rig, damage):
    proxy = rig.daemon()
    path = "/obj/200000/d"
    url = rig.origin.url(path)
    fetch_exact(proxy.port, rig.origin, path)
    wait_complete(rig.store, url)
    proxy.stop()
    stored = store_file(rig.store, url)
    data = stored.read_bytes()
    stored.write_bytes(damage(data))

    proxy = rig.daemon()
    fetch_exact(proxy.port, rig.origin, path)
    assert rig.origin.count(path) == 2
    fetch_exact(proxy.port, rig.origin, path)  # and stored again, whole
    assert rig.origin.count(path) == 2
    # the client may have its last byte before the copy is closed
    wait_complete(rig.store, url)
    assert stored.read_bytes() == data


@pytest.mark.parametrize("first,last,served_from_store", [
    (CACHE_INVALID | CACHE_DISK, CACHE_DISK, True),
    (CACHE_DISK, CACHE_INVALID | CACHE_DISK, False),
])
def test_the_later_journal_line_wins(rig, first, last, served_from_store):
    proxy = rig.daemon()
    path = "/obj/4000/j"
    url = rig.origin.url(path)
    fetch_exact(proxy.port, rig.origin, path)
    wait_complete(rig.store, url)
    proxy.stop()
    [line] = journal_lines(rig.store)
    lines = []
    for flags in (first, last):
        line[0] = str(flags)
        lines.append("\t".join(line))
    (rig.store / "journal").write_text("\n" + "\n".join(lines))

    proxy = rig.daemon()
    stored = store_file(rig.store, url)
    if not served_from_store:
        assert wait_until(lambda: not stored.exists(), 10), "the invalid object's file stays"
    fetch_exact(proxy.port, rig.origin, path)
    assert rig.origin.count(path) == (1 if served_from_store else 2)


def test_a_second_daemon_leaves_a_store_in_use_alone(rig):
    first = rig.daemon()
    fetch_exact(first.port, rig.origin, "/obj/3000/first")
    wait_complete(rig.store, rig.origin.url("/obj/3000/first"))
    second = rig.daemon()
    assert wait_until(lambda: "locked by another process" in second.log(), 10), second.log()[-2000:]
    fetch_exact(second.port, rig.origin, "/obj/3000/second")
    second_url = rig.origin.url("/obj/3000/second")
    assert not store_file(rig.store, second_url).exists()
    assert all(line[1] != second_url for line in journal_lines(rig.store))
    assert second.stop() == 0
    # the owner still has its object and its journal
    fetch_exact(first.port, rig.origin, "/obj/3000/first")
    assert rig.origin.count("/obj/3000/first") == 1
    assert {line[1] for line in journal_lines(rig.store)} == {rig.origin.url("/obj/3000/first")}


def test_files_are_swept_after_the_journal_is_lost(rig):
    proxy = rig.daemon()
    fetch_exact(proxy.port, rig.origin, "/obj/7000/lost")
    wait_complete(rig.store, rig.origin.url("/obj/7000/lost"))
    proxy.stop()
    stored = store_file(rig.store, rig.origin.url("/obj/7000/lost"))
    assert stored.exists()
    (rig.store / "journal").unlink()

    proxy = rig.daemon()
    assert wait_until(lambda: "journal missing" in proxy.log(), 10)
    assert wait_until(lambda: not stored.exists(), 10), "a file no journal names stays"
    fetch_exact(proxy.port, rig.origin, "/obj/7000/lost")
    assert rig.origin.count("/obj/7000/lost") == 2


# ---- a store on a full filesystem ----

MIB = 1024 * 1024


def full_disk_daemon(root, full):
    """A daemon whose only store is a 4 MB filesystem (full from the start
    with `full`), far smaller than the store's configured size; the store's
    directory, and its path as the test reaches it."""
    store = Path(root) / "small"
    store.mkdir()
    path = config(Path(root) / "config.xml", cache={
        "memory_size": 256 * MIB, "max_object_size": 0,
        "store": [{"enabled": True, "directory": str(store), "size": "200M", "free_extra": "10M"}],
    })
    d = Daemon(config=path)
    view = small_filesystem(d, store, "4m", full=full)
    return d, store, view


def stored_on_disk(view, url):
    return any(complete(line, url) for line in journal_lines(view())) and store_file(view(), url).exists()


@pytest.mark.parametrize("full", [False, True], ids=["fills-up", "full-at-start"])
def test_a_full_store_filesystem_stops_storing_and_serves_in_full(full):
    """Objects written through a mapping of a file the filesystem cannot
    back would fault: space is reserved first, a store without room stops
    taking objects (said once) while every answer goes out whole, and it is
    used again once there is room."""
    with tempfile.TemporaryDirectory(prefix="qr-full-") as root, StoreOrigin() as origin:
        d, store, view = full_disk_daemon(root, full)
        with d:
            for n in range(6):
                path = f"/obj/{MIB}/o{n}"
                status, body = fetch(d.port, origin.url(path))
                assert status == 200 and body == payload_of(path), (n, d.output()[-500:])
            assert d.proc.poll() is None, d.output()[-2000:]
            said = re.findall(r"store: (\S+): No space left on device \((\d+) bytes free\)", d.log())
            assert len(said) == 1 and said[0][0] == str(store), said
            if full:
                (view() / "filler").unlink()
            # room again (made by the test, or by cleaning the store): a
            # new object goes to the store once more
            fresh = iter(range(100))

            def stored_again():
                path = f"/obj/{MIB}/again{next(fresh)}"
                assert fetch(d.port, origin.url(path)) == (200, payload_of(path))
                return wait_until(lambda: stored_on_disk(view, origin.url(path)), 2)

            assert wait_until(stored_again, 30), d.log()[-3000:]
            assert d.proc.poll() is None
