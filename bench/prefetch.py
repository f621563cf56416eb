#!/usr/bin/python3
"""Page load time through the proxy with prefetching on and off.

An origin on 127.0.0.5 answers every request 50 ms late (a Python origin
that sleeps before answering: the machine's network stays untouched). It
serves one page naming 30 images; each image is dated ten days back, so
the cache holds it fresh. A client behaves like a browser: it fetches the
page through the proxy, then the 30 images over 6 keep-alive connections.
Each round starts a fresh daemon (memory cache on) with prefetching off,
then one with prefetching on (--threads, 8 by default; one rule for
img/src), and times
the whole load. The prefetcher never fetches from loopback addresses; the
daemon is told to exempt the origin's address for this run
(QUILLROOK_PREFETCH_LOOPBACK).

The last line is the summary:
    prefetch-30x50ms off=<s> on=<s> off/on=<ratio>

    bench/prefetch.py [--rounds 3] [--delay 0.05] [--objects 30] [--threads 8] [--binary PATH]
"""
import argparse
import http.client
import os
import re
import statistics
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402

ORIGIN_ADDRESS = "127.0.0.5"
BROWSER_CONNECTIONS = 6
LAST_MODIFIED = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(time.time() - 10 * 86400))


def origin_handler(delay, objects):
    page = ("<html><body>" + "".join(f'<img src="/img/{i}.png">' for i in range(objects))
            + "</body></html>").encode()
    image = b"I" * 4000

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            time.sleep(delay)
            body, kind = (page, "text/html") if self.path == "/page.html" else (image, "image/png")
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Last-Modified", LAST_MODIFIED)
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    return Handler


class QuietServer(ThreadingHTTPServer):
    # Every prefetch thread and browser connection may connect at once: the
    # default backlog of 5 would cost dropped SYNs and one-second retries.
    request_queue_size = 128

    # A prefetch that finds the object being stored by the browser's own
    # request closes its connection unread: not worth a traceback.
    def handle_error(self, request, client_address):
        pass


class PrefetchingQuillrook(peers.Quillrook):
    """The daemon with its memory cache on, and prefetching as asked."""

    def __init__(self, workdir, binary, prefetch, threads, name):
        # Run as root, the daemon keeps root: its private state stays in the
        # run's own directory (QUILLROOK_HOME), never the machine's.
        extra = ["-u", "root"] if os.geteuid() == 0 else []
        super().__init__(workdir, binary=binary, name=name, extra=extra)
        path = self.dir / "config.xml"
        text = path.read_text()
        text = re.sub(r"(<cache>\s*(?:<!--.*?-->\s*)?<enabled>)false(</enabled>)", r"\1true\2",
                      text, count=1, flags=re.S)
        rule = ("<prefetch><enabled>true</enabled><comment>images</comment><profiles></profiles>"
                "<tag>img</tag><attribute>src</attribute><exclude></exclude><max_bytes>0</max_bytes>"
                "<max_depth>1</max_depth></prefetch>")
        section = (f"<prefetch><enabled>{'true' if prefetch else 'false'}</enabled><thread_count>{threads}</thread_count>"
                   f"<queue_size>100</queue_size><host_limit>0</host_limit>{rule}</prefetch>")
        text = re.sub(r"<prefetch>.*?</prefetch>", "", text, count=1, flags=re.S)
        text = text.replace("</quillrook>", section + "</quillrook>")
        path.write_text(text)


def load_page(proxy_port, origin_port, objects):
    """Seconds to fetch the page and then all its images, like a browser."""
    base = f"http://{ORIGIN_ADDRESS}:{origin_port}"
    started = time.monotonic()
    first = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=30)
    first.request("GET", base + "/page.html", headers={"User-Agent": "bench-browser"})
    page = first.getresponse().read().decode()
    links = re.findall(r'src="([^"]+)"', page)
    assert len(links) == objects, page[:200]
    queue = list(links)
    lock = threading.Lock()
    failures = []

    def worker(connection):
        while True:
            with lock:
                if not queue:
                    return
                link = queue.pop()
            connection.request("GET", base + link, headers={"User-Agent": "bench-browser"})
            reply = connection.getresponse()
            reply.read()
            if reply.status != 200:
                failures.append((link, reply.status))

    connections = [first] + [http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=30)
                             for _ in range(BROWSER_CONNECTIONS - 1)]
    threads = [threading.Thread(target=worker, args=(c,)) for c in connections]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    for c in connections:
        c.close()
    assert not failures, failures
    return elapsed


def one_load(workdir, binary, prefetch, threads, origin_port, objects, index):
    proxy = PrefetchingQuillrook(workdir, binary, prefetch, threads, name=f"qr-{'on' if prefetch else 'off'}-{index}")
    proxy.start()
    try:
        return load_page(proxy.port, origin_port, objects)
    finally:
        proxy.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--delay", type=float, default=0.05)
    parser.add_argument("--objects", type=int, default=30)
    parser.add_argument("--threads", type=int, default=8, help="prefetch threads")
    parser.add_argument("--binary", help="a built daemon (default: build bench's release build)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="qr-bench-prefetch-") as workdir:
        binary = Path(args.binary) if args.binary else peers.build_release(Path(workdir) / "build.log")
        os.environ["QUILLROOK_PREFETCH_LOOPBACK"] = ORIGIN_ADDRESS
        home = Path(workdir) / "home"
        home.mkdir()
        os.environ["QUILLROOK_HOME"] = str(home)
        origin = QuietServer((ORIGIN_ADDRESS, 0), origin_handler(args.delay, args.objects))
        serving = threading.Thread(target=origin.serve_forever, daemon=True)
        serving.start()
        try:
            off, on = [], []
            for index in range(args.rounds):
                off.append(one_load(workdir, binary, False, args.threads, origin.server_port, args.objects, index))
                on.append(one_load(workdir, binary, True, args.threads, origin.server_port, args.objects, index))
                print(f"round {index + 1}: off {off[-1]:.3f} s, on {on[-1]:.3f} s", flush=True)
        finally:
            origin.shutdown()
    off_s, on_s = statistics.median(off), statistics.median(on)
    print(f"prefetch-{args.objects}x{int(args.delay * 1000)}ms threads={args.threads} off={off_s:.3f} on={on_s:.3f} "
          f"off/on={off_s / on_s:.2f}")


if __name__ == "__main__":
    main()
