"""Prefetching through the real daemon: one page requested through the
proxy brings its images, scripts and style sheets into the cache (fetched
by the user "prefetch" with the browser's User-Agent), so that the
browser's own requests for them are hits; links to loopback, to the
proxy's own port and to what the URL filter blocks are never fetched; a
hostile page stops the parser at its bound. The htmltree command shows the
parsed page.

Addresses: every 127/8 address is refused by the prefetcher, so the origin
(Debian's nginx) listens on 127.0.0.5, which the daemon is told to exempt
through QUILLROOK_PREFETCH_LOOPBACK; the forbidden loopback link points at
a recording origin on 127.0.0.1, the own-port link at 127.0.0.5 and the
proxy's port, which stays refused whatever the exemption."""
import shutil
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from harness import ScriptedOrigin, StaticNginx, wait_until
from policy import Browser, PolicyProxy, access_rules

pytestmark = pytest.mark.skipif(shutil.which("curl") is None or shutil.which("nginx") is None,
                                reason="curl and nginx are needed")

ORIGIN_ADDRESS = "127.0.0.5"
BROWSER = "qr-test-browser/1.0"

PREFETCH_RULES = [
    {"comment": "images", "tag": "img", "attribute": "src", "max_depth": 1},
    {"comment": "scripts", "tag": "script", "attribute": "src", "max_depth": 1},
    {"comment": "style sheets", "tag": "link", "attribute": "href", "max_depth": 1},
]


def prefetch_proxy(**sections):
    proxy = PolicyProxy(access=access_rules(),
                        prefetch={"enabled": True, "thread_count": 2, "queue_size": 100, "host_limit": 0,
                                  "prefetch": PREFETCH_RULES},
                        url_filter={"mode": "allow", "deny": [{"comment": "blocked-path", "file": "^/blocked/"}]},
                        **sections)
    proxy.env["QUILLROOK_PREFETCH_LOOPBACK"] = ORIGIN_ADDRESS
    return proxy


def wait_stored(proxy, url):
    """Until the cache page shows url's copy complete. A prefetch writes its
    record before it closes the copy, and a request meanwhile is not made to
    wait for it: it would be a miss."""
    page_url = url.replace("://", "://xx--cache.", 1)

    def complete():
        text = proxy.curl(page_url).body.decode(errors="replace")
        return "<td>Flags</td>" in text and "CACHE_WRITING" not in text

    assert wait_until(complete, timeout=20), proxy.curl(page_url).body[-2000:]


def page(recorder_port, proxy_port, origin_port):
    return f"""<!DOCTYPE html>
<html><head>
<LINK REL=stylesheet HREF="css/site.css">
<script src='/js/app.js'></script>
<!-- <img src="/commented.png"> -->
</head><body>
<img src="img/a.png" alt="a"><IMG SRC="/img/b.png?x=1&amp;y=2">
<img src="//{ORIGIN_ADDRESS}:{origin_port}/img/sub/../c.png">
<img src="/blocked/d.png">
<img src="http://127.0.0.1:{recorder_port}/secret.png">
<img src="http://{ORIGIN_ADDRESS}:{proxy_port}/own.png">
<a href="other.html">not a rule's tag</a>
</body></html>
""".encode()


# What the browser asks for after the page, and the path nginx sees.
LINKED = ["dir/css/site.css", "js/app.js", "dir/img/a.png", "img/b.png?x=1&y=2", "img/c.png"]


def files():
    return {"dir/css/site.css": b"body{}" * 50, "js/app.js": b"var x=1;\n" * 50,
            "dir/img/a.png": b"A" * 3000, "img/b.png": b"B" * 3000, "img/c.png": b"C" * 3000,
            "blocked/d.png": b"D" * 3000, "own.png": b"O" * 10, "dir/other.html": b"<p>other</p>"}


@pytest.fixture
def rig():
    recorder = ScriptedOrigin()
    with recorder, prefetch_proxy() as proxy:
        site = files()
        site["dir/page.html"] = page(recorder.port, proxy.port, 0)
        nginx = StaticNginx(site, address=ORIGIN_ADDRESS, access_log=True)
        # the protocol-relative link names the origin's own port
        (nginx.dir / "www" / "dir" / "page.html").write_bytes(page(recorder.port, proxy.port, nginx.port))
        with nginx:
            yield proxy, nginx, recorder


def test_linked_objects_are_prefetched_and_then_hits(rig):
    proxy, nginx, recorder = rig
    got = proxy.curl(nginx.url("dir/page.html", host=ORIGIN_ADDRESS), headers=[f"User-Agent: {BROWSER}"])
    assert got.status == 200 and b"img/a.png" in got.body
    wanted = {"/" + path for path in LINKED}
    assert wait_until(lambda: wanted <= {path for path, _ in nginx.served()}, timeout=20), nginx.served()
    # the prefetches went out with the browser's User-Agent, once each
    served = nginx.served()
    for path in wanted:
        assert [agent for p, agent in served if p == path] == [BROWSER], (path, served)
    assert wait_until(lambda: proxy.records(extended=False).count(" prefetch ") >= len(LINKED)), \
        proxy.records(extended=False)
    # the browser's own requests are answered from the cache
    for path in LINKED:
        wait_stored(proxy, nginx.url(path, host=ORIGIN_ADDRESS))
        reply = proxy.curl(nginx.url(path, host=ORIGIN_ADDRESS), headers=[f"User-Agent: {BROWSER}"])
        assert reply.status == 200, path
        assert "HIT" in (reply.header("X-Cache") or ""), (path, reply.raw_head)
    assert [p for p, _ in nginx.served()].count("/js/app.js") == 1
    # nothing else was fetched: not the comment, not the anchor, not the blocked path
    assert {p for p, _ in nginx.served()} == wanted | {"/dir/page.html"}


def test_forbidden_links_are_never_fetched(rig):
    proxy, nginx, recorder = rig
    proxy.curl(nginx.url("dir/page.html", host=ORIGIN_ADDRESS), headers=[f"User-Agent: {BROWSER}"])
    # the refusals are logged for the user "prefetch"
    assert proxy.wait_record("/blocked/d.png", "prefetch", "TCP_DENIED", extended=False), \
        proxy.records(extended=False)
    assert proxy.wait_record(f"127.0.0.1:{recorder.port}/secret.png", "prefetch", "TCP_DENIED", extended=False), \
        proxy.records(extended=False)
    assert proxy.wait_record(f"{ORIGIN_ADDRESS}:{proxy.port}/own.png", "prefetch", "TCP_DENIED", extended=False), \
        proxy.records(extended=False)
    assert wait_until(lambda: "/img/c.png" in {p for p, _ in nginx.served()}, timeout=20)
    time.sleep(0.5)
    assert recorder.count("/secret.png") == 0
    assert "/blocked/d.png" not in {p for p, _ in nginx.served()}
    own = [line for line in proxy.records(extended=False).splitlines() if "/own.png" in line]
    assert own and all("TCP_DENIED" in line for line in own), own


def test_queue_page_adds_a_url(rig, tmp_path):
    proxy, nginx, _ = rig
    browser = Browser(proxy, tmp_path)
    status, _, body = browser.get("prefetch")
    assert status == 200 and "<caption>Current Prefetch Queue</caption>" in body, body
    status, _, body = browser.post("prefetch", {"queue": "not a url"})
    assert status == 200 and "Add URL to prefetch queue" in body
    browser.post("prefetch", {"queue": nginx.url("dir/other.html", host=ORIGIN_ADDRESS)})
    assert wait_until(lambda: "/dir/other.html" in {p for p, _ in nginx.served()}, timeout=20), nginx.served()
    wait_stored(proxy, nginx.url("dir/other.html", host=ORIGIN_ADDRESS))
    assert proxy.curl(nginx.url("dir/other.html", host=ORIGIN_ADDRESS)).header("X-Cache", "").startswith("HIT")


def test_prefetch_command_queues_the_url(rig):
    proxy, nginx, _ = rig
    target = f"http://xx--prefetch.{ORIGIN_ADDRESS}:{nginx.port}/dir/other.html"
    reply = proxy.curl(target)
    assert reply.status == 404 and reply.header("X-Template") == "unknown", reply
    assert wait_until(lambda: "/dir/other.html" in {p for p, _ in nginx.served()}, timeout=20), nginx.served()
    assert proxy.wait_record("/dir/other.html", "prefetch", extended=False)
    wait_stored(proxy, nginx.url("dir/other.html", host=ORIGIN_ADDRESS))
    again = proxy.curl(nginx.url("dir/other.html", host=ORIGIN_ADDRESS))
    assert again.status == 200 and again.header("X-Cache", "").startswith("HIT")


class HeldOrigin(ThreadingHTTPServer):
    """An origin on ORIGIN_ADDRESS whose /slow.png waits until the test
    releases it, so that a prefetch can be seen while it runs."""
    daemon_threads = True

    def __init__(self):
        self.release = threading.Event()
        held = self.release

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if self.path == "/slow.png":
                    held.wait(30)
                    body, kind = b"S" * 500, "image/png"
                else:
                    body, kind = b'<html><img src="/slow.png"></html>', "text/html"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "max-age=600")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__((ORIGIN_ADDRESS, 0), Handler)
        self.port = self.server_address[1]

    def __enter__(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.release.set()
        self.shutdown()
        self.server_close()


def test_running_prefetch_shows_in_the_connection_table(tmp_path):
    with prefetch_proxy() as proxy, HeldOrigin() as origin:
        slow = f"http://{ORIGIN_ADDRESS}:{origin.port}/slow.png"
        assert proxy.curl(f"http://{ORIGIN_ADDRESS}:{origin.port}/page.html").status == 200
        browser = Browser(proxy, tmp_path)

        def prefetch_row():
            _, _, body = browser.get("connections")
            return any("<td>PREFETCH</td>" in row and slow in row and "<td>0.0.0.0</td>" in row
                       for row in body.split("<tr"))

        assert wait_until(prefetch_row, timeout=20), browser.get("connections")[2]
        origin.release.set()
        assert proxy.wait_record(slow, "prefetch", extended=False), proxy.records(extended=False)
        assert wait_until(lambda: not prefetch_row())
        assert proxy.curl(slow).header("X-Cache", "").startswith("HIT")


def test_hostile_page_stops_the_parser_at_its_bound():
    hostile = b"<html><body>" + b"<div>" * 100000 + b"<img src=/late.png></body></html>"
    with prefetch_proxy() as proxy, StaticNginx({"deep.html": hostile, "late.png": b"L" * 100},
                                                address=ORIGIN_ADDRESS, access_log=True) as nginx:
        got = proxy.curl(nginx.url("deep.html", host=ORIGIN_ADDRESS))
        assert got.status == 200 and got.body == hostile
        assert wait_until(lambda: "HTML scan stopped: nodes limit reached" in proxy.daemon.log()), \
            proxy.daemon.log()[-3000:]
        # the image after the bound was never seen, so never fetched
        time.sleep(0.5)
        assert "/late.png" not in {p for p, _ in nginx.served()}


def test_a_page_with_more_links_than_the_queue_holds_logs_one_line():
    """No prefetch thread takes from the queue: five links fill it and the
    other 295 of the page are dropped, told in one line with their count."""
    page_text = ("<html><body>" + "".join(f'<img src="/many/{i}.png">' for i in range(300))
                 + "</body></html>").encode()
    proxy = PolicyProxy(access=access_rules(),
                        prefetch={"enabled": True, "thread_count": 0, "queue_size": 5, "host_limit": 0,
                                  "prefetch": PREFETCH_RULES})
    with proxy, StaticNginx({"many.html": page_text}, address=ORIGIN_ADDRESS) as nginx:
        got = proxy.curl(nginx.url("many.html", host=ORIGIN_ADDRESS))
        assert got.status == 200 and got.body == page_text

        def full_lines():
            return [line for line in proxy.log().splitlines() if "max quesize" in line]

        assert wait_until(full_lines), proxy.log()[-2000:]
        assert proxy.wait_record("/many.html", extended=False)
        lines = full_lines()
        assert len(lines) == 1 and "295 links of the page dropped" in lines[0], (len(lines), lines[:3])


def test_htmltree_shows_the_parsed_page_escaped():
    page_text = b'<p class="a&amp;b">x &lt; y<img src="/i.png" alt="<script>"></p>'
    with prefetch_proxy() as proxy, StaticNginx({"t.html": page_text}, address=ORIGIN_ADDRESS) as nginx:
        got = proxy.curl(f"http://xx--htmltree.{ORIGIN_ADDRESS}:{nginx.port}/t.html")
        assert got.status == 200
        body = got.body.decode()
        assert "HTML tree for" in body
        assert 'p class="a&amp;b"' in body
        assert 'img src="/i.png" alt="&lt;script&gt;"' in body
        assert '<td>"x &amp;lt; y"</td>' in body
        assert '<th width="36"></th><td>img' in body
