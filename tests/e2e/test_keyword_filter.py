"""Keyword filter through curl -x: weighted rules per content type and
profile, negative weights, patternless rules and the threshold; bodies
scored decoded (gzip, deflate, chunked) and whole (a NUL, binary bytes or a
long line hide nothing); the "score" page, bypass letter k, the refusal's
template variables and log fields; patterns an engine cannot finish; the
codings offered to the origin; a download larger than the buffer streamed
on intact; words hidden by references, invisible characters, charsets,
markup and JSON escapes; bodies too large to buffer, cut short or refused;
a stored copy still being written scored for a second client; and bodies
coded more than once."""
import gzip
import hashlib
import random
import socket
import tempfile
import threading
import time
import zlib
from pathlib import Path
from urllib.parse import parse_qs, quote, urlsplit

import pytest

from harness import wait_until
from policy import PolicyOrigin, PolicyProxy, access_rules

THRESHOLD = 75

# Scores with RULES, as text/html: casino 40 + poker 30 + html 5 = 75.
PAGES = {
    "casino": b"<html><body><h1>Casino night</h1><p>Play poker, play roulette, play more poker.</p>"
              b"<p>The casino opens at nine.</p></body></html>",
    "lesson": b"<html><body><h1>Probability</h1><p>Education: the casino edge in roulette and why poker "
              b"players lose over time.</p></body></html>",
    "plain": b"<html><body><p>Opening hours of the public library and the swimming pool.</p></body></html>",
    "nul": b"\x00<html><body><p>casino poker</p></body></html>",
    "binary": b"\xff\xfe\x00\x01" * 4096 + b"x" * 300000 + b" casino roulette",
    "ababab": b"ab" * 100000 + b" bbd",
}

# Bodies that hide the words from a byte match; as text/html a hidden
# casino and poker score 75 like the plain page.
HIDDEN = {
    "references": ("text/html", b"<p>Play c&#97;sino p&#x6f;ker tonight</p>", True),
    "legacy-references": ("text/html", b"<p>cas&shy;ino pok&shyer c&#0000099;asino</p>", True),
    "soft-hyphens": ("text/html; charset=utf-8", "<p>cas\u00adino po\u00adker</p>".encode(), True),
    "zero-width": ("text/html", "<p>ca\u200bsino po\u2060ker</p>".encode(), True),
    "utf-16le-mark": ("text/html", "\ufeff<p>casino poker</p>".encode("utf-16-le"), True),
    "utf-16be-header": ("text/html; charset=UTF-16BE", "<p>casino poker</p>".encode("utf-16-be"), True),
    "utf-16-unmarked": ("text/html", "<p>casino poker</p>".encode("utf-16-le"), True),
    "latin1-header": ("text/html; charset=iso-8859-1", b"<p>cas\xadino pok\xader</p>", True),
    "meta-charset": ("text/html", b'<meta charset="windows-1252"><p>cas\xadino pok\xader</p>', True),
    "meta-http-equiv": ("text/html", b'<meta http-equiv="Content-Type" content="text/html; charset=iso-8859-1">'
                                     b"<p>cas\xadino p\xadoker</p>", True),
    # the negative weight reads the text too: 40 + 30 - 50 + 5
    "lesson-references": ("text/html", b"<p>Educ&#97;tion: the c&#97;sino edge at p&#111;ker</p>", False),
    # an escaped reference shows as written, not as the letter
    "escaped-references": ("text/html", b"<p>c&amp;#97;sino p&amp;#111;ker</p>", False),
}

# Past the 4 MiB download buffer, the words at the very end: 75, 35, 5.
PADDING = 5 * 1024 * 1024
PADDED_WORDS = {"hit": b"casino poker", "near": b"bingo poker", "none": b"bingo",
                "markup": b"cas<!-- x -->ino p<b></b>oker"}

# Spellings of "casino" as a reader sees it, scored by SPELLING_RULES:
# (type, body, blocked).
SPELLINGS = {
    "inline-tags": ("text/html", b"<p>Cas<b></b>ino tonight</p>", True),
    "comment": ("text/html", b"<p>cas<!-- x -->ino tonight</p>", True),
    "unknown-tag": ("text/html", b"<p>cas<x>ino</x></p>", True),
    "nested-inline": ("text/html", b'<p>c<span class="a>b">a<i>s</i></span>i&#110;o</p>', True),
    # block-level and line-breaking tags keep the words apart
    "block-tag": ("text/html", b"<p>cas<p>ino</p>", False),
    "line-break": ("text/html", b"<p>cas<br>ino</p>", False),
    "table-cells": ("text/html", b"<table><tr><td>cas</td><td>ino</td></tr></table>", False),
    # a reader of plain text sees the tags
    "plain-text-tags": ("text/plain", b"cas<b></b>ino", False),
    "json-escape": ("application/json", b'{"name": "\\u0063asino"}', True),
    "json-escapes-everywhere": ("application/json; charset=utf-8",
                                b'["\\u0063\\u0061\\u0073\\u0069\\u006e\\u006f"]', True),
    # an escaped backslash: the text is a backslash and "u0063asino"
    "json-escaped-backslash": ("application/json", b'{"name": "\\\\u0063asino"}', False),
    # outside JSON an escape is what it looks like
    "escape-in-html": ("text/html", b"<p>\\u0063asino</p>", False),
}
SPELLING_RULES = {"enabled": True, "threshold": 100, "rule": [{"keyword": "casino", "score": 100}]}

RULES = [
    {"comment": "casino", "keyword": "casino", "score": 40},
    {"comment": "games", "keyword": "poker|roulette", "score": 30},
    {"comment": "teaching", "keyword": "education", "score": -50},
    {"comment": "html", "mime": "^text/html", "score": 5},
    {"comment": "staff only", "profiles": "staff", "keyword": "library", "score": 500},
    {"comment": "off", "enabled": False, "keyword": "opening", "score": 500},
]


def encoded(body, coding):
    """body with the codings of a Content-Encoding value applied in order;
    a coding named here but not known passes it as it is."""
    for name in (c.strip() for c in coding.split(",")):
        if name == "gzip":
            body = gzip.compress(body, mtime=0)  # the same bytes every time
        elif name == "deflate":
            body = zlib.compress(body)
    return body


def decoded(body, coding):
    """body with the codings of a Content-Encoding value undone, last first."""
    for name in reversed([c.strip() for c in (coding or "").split(",") if c.strip()]):
        body = {"gzip": gzip.decompress, "deflate": zlib.decompress, "identity": bytes}[name](body)
    return body


class KeywordOrigin(PolicyOrigin):
    """The policy origin with pages of known text and a large download:

    /page/NAME?ct=T&enc=gzip|deflate&chunked=1   PAGES[NAME]
    /hidden/NAME?enc=gzip&chunked=1              HIDDEN[NAME] with its type
    /padded/NAME?enc=gzip&chunked=1&cache=1      PADDING bytes of comment, then PADDED_WORDS[NAME]
                                                 (cache=1: storable for ten minutes; split=1: sent
                                                 in two parts cut inside the words)
    /spelled/NAME?enc=gzip&chunked=1             SPELLINGS[NAME] with its type
    /held/padded/NAME, /held/page/NAME           the padded body or PAGES[NAME], storable: the
                                                 first part, then the rest in pieces once
                                                 `release` is set
    /big/N?chunked=1                             N pseudo-random bytes of text/plain
    """

    def __init__(self):
        super().__init__()
        self.big = {}
        self.padded = {}
        self.release = threading.Event()

    def answer(self, conn, reader, request):
        if not request.path.startswith("/held/"):
            return super().answer(conn, reader, request)
        _, kind, name = request.path.strip("/").split("/")
        body = self.padded_body(name) if kind == "padded" else PAGES[name]
        message = self._message("200 OK", [("Content-Type", "text/html"), ("Cache-Control", "max-age=600")],
                                body, False)
        first = len(message) - len(body) + len(body) // 2
        conn.sendall(message[:first])
        # the rest dribbles once the test has its second client waiting
        self.release.wait(60)
        rest = message[first:]
        step = max(len(rest) // 16, 1)
        for at in range(0, len(rest), step):
            conn.sendall(rest[at:at + step])
            time.sleep(0.02)
        return True

    def padded_body(self, name):
        if name not in self.padded:
            self.padded[name] = (b"<html><body><!-- " + b"x" * PADDING + b" --><p>" + PADDED_WORDS[name]
                                 + b"</p></body></html>")
        return self.padded[name]

    def big_body(self, n):
        if n not in self.big:
            self.big[n] = random.Random(n).randbytes(n)
        return self.big[n]

    def _answer(self, method, target, head):
        parts = urlsplit(target if "://" in target else "http://x" + target)
        query = {k: v[0] for k, v in parse_qs(parts.query).items()}
        segments = parts.path.strip("/").split("/")
        chunked = query.get("chunked") == "1"
        if segments[0] == "page":
            coding = query.get("enc", "")
            lines = [("Content-Type", query.get("ct", "text/html"))]
            if coding:
                lines.append(("Content-Encoding", coding))
            return self._message("200 OK", lines, encoded(PAGES[segments[1]], coding), method == "HEAD",
                                 chunked=chunked)
        if segments[0] in ("hidden", "padded", "spelled"):
            coding = query.get("enc", "")
            if segments[0] == "hidden":
                ct, body, _ = HIDDEN[segments[1]]
            elif segments[0] == "spelled":
                ct, body, _ = SPELLINGS[segments[1]]
            else:
                ct, body = "text/html", self.padded_body(segments[1])
            lines = [("Content-Type", ct)] + ([("Content-Encoding", coding)] if coding else [])
            if query.get("cache") == "1":
                lines.append(("Cache-Control", "max-age=600"))
            message = self._message("200 OK", lines, encoded(body, coding), method == "HEAD", chunked=chunked)
            if query.get("split") != "1":
                return message
            # two parts, cut inside the words at the end
            cut = message.rindex(PADDED_WORDS[segments[1]]) + 6
            return [message[:cut], message[cut:]]
        if segments[0] == "big":
            return self._message("200 OK", [("Content-Type", "text/plain")], self.big_body(int(segments[1])),
                                 method == "HEAD", chunked=chunked)
        return super()._answer(method, target, head)


@pytest.fixture(scope="module")
def origin():
    with KeywordOrigin() as o:
        yield o


@pytest.fixture(scope="module")
def proxy():
    rules = {"enabled": True, "threshold": THRESHOLD, "rule": RULES}
    with PolicyProxy(access=access_rules(), keyword_filter=rules) as p:
        yield p


@pytest.fixture(scope="module")
def spelling_proxy():
    with PolicyProxy(access=access_rules(), keyword_filter=SPELLING_RULES) as p:
        yield p


def page_path(name, ct="text/html", enc="", chunked=False):
    path = f"/page/{name}?ct={ct}"
    if enc:
        path += f"&enc={quote(enc)}"
    if chunked:
        path += "&chunked=1"
    return path


def assert_blocked(proxy, got, score):
    assert got.status == 403 and got.header("X-Template") == "blocked", got
    # the page replaces the response: none of the origin's words got through
    assert b"poker" not in got.body and b"roulette" not in got.body, got
    record = proxy.wait_record(f'"keyword-filter {score}"')
    assert record and " 403 " in record, proxy.records()


@pytest.mark.parametrize("enc, chunked", [("", False), ("", True), ("gzip", False), ("gzip", True),
                                          ("deflate", False)],
                         ids=["identity", "chunked", "gzip", "gzip-chunked", "deflate"])
@pytest.mark.parametrize("name, ct, blocked", [
    ("casino", "text/html", True),                 # 40 + 30 + 5 reaches the threshold
    ("casino", "text/plain", False),               # 70: the html rule needs its type
    ("lesson", "text/html", False),                # 40 + 30 - 50 + 5: the negative weight lets it through
    ("plain", "text/html", False),                 # 5: only the patternless rule
    ("nul", "text/html", True),                    # a NUL at the start hides nothing
    ("binary", "text/html", True),                 # nor binary bytes and a 300 KB line
])
def test_pages_scored_decoded(proxy, origin, name, ct, blocked, enc, chunked):
    got = proxy.curl(origin.url(page_path(name, ct, enc, chunked)))
    if blocked:
        assert_blocked(proxy, got, 75)
        return
    assert got.status == 200 and got.header("X-Template") is None, got
    assert got.body == PAGES[name], got   # decoded for a client that asked for no coding


def test_profiles_and_refusal_log_fields(proxy, origin):
    # the staff rule needs the staff profile: nobody here has it
    assert proxy.curl(origin.url(page_path("plain"))).status == 200
    got = proxy.curl(origin.url(page_path("casino", enc="gzip")), headers=["Accept-Encoding: gzip"])
    assert_blocked(proxy, got, 75)
    native = proxy.wait_record("/page/casino", " TCP_DENIED/403 ", extended=False)
    assert native, proxy.records(extended=False)
    assert "blocked: [IP: 127.0.0.1] score:75 threshold:75" in proxy.log()


def test_passing_page_re_encoded_for_a_client_that_asks(proxy, origin):
    got = proxy.curl(origin.url(page_path("lesson", enc="deflate", chunked=True)), headers=["Accept-Encoding: gzip"])
    assert got.status == 200 and got.header("Content-Encoding") == "gzip", got
    assert gzip.decompress(got.body) == PAGES["lesson"]
    assert got.header("Transfer-Encoding") is None and int(got.header("Content-Length")) == len(got.body)


@pytest.mark.parametrize("name, ct, score", [
    ("casino", "text/html", 75),    # shown, not blocked: the threshold is not applied
    ("lesson", "text/html", 25),
    ("plain", "application/json", 0),
])
def test_score_page(proxy, origin, name, ct, score):
    got = proxy.curl(origin.url(page_path(name, ct, enc="gzip"), host="xx--score.origin.test"))
    assert got.status == 200 and got.header("Content-Type", "").startswith("text/html"), got
    text = got.body.decode()
    assert f"<caption>Keyword score for origin.test:{origin.port}/page/{name}" in text or \
        f"<caption>Keyword score for origin.test/page/{name}" in text, text
    assert f"<tr><td>{score}</td></tr>" in text, text
    assert "casino" not in text.split("</caption>")[1], text


def test_bypass_letter_k(proxy, origin):
    url = page_path("casino")
    assert proxy.curl(origin.url(url)).status == 403
    for letter, status in (("k", 200), ("m", 403)):
        got = proxy.curl(origin.url(url, host=f"xx--bypass[{letter}].origin.test"))
        assert got.status == status, (letter, got)
    assert proxy.curl(origin.url(url, host="xx--bypass[k].origin.test")).body == PAGES["casino"]


def test_bypass_needs_the_right(origin):
    rules = {"threshold": THRESHOLD, "rule": RULES}
    with PolicyProxy(access=access_rules(bypass=False), keyword_filter=rules) as p:
        assert p.curl(origin.url(page_path("casino"), host="xx--bypass[k].origin.test")).status == 403


@pytest.mark.parametrize("threshold, rules, status", [
    (0, [], 200),                                              # no rule: score 0 never blocks
    (0, [{"keyword": "library", "score": 0}], 200),
    (0, [{"keyword": "library", "score": 1}], 403),
    # a patternless rule adds its score to every body scored for another rule...
    (5, [{"mime": "^text/", "score": 5}, {"keyword": "zebra", "score": 1}], 403),
    (5, [{"mime": "^image/", "score": 5}, {"keyword": "zebra", "score": 1}], 200),
    # ...but alone it is no reason to buffer, so nothing is scored
    (5, [{"mime": "^text/", "score": 5}], 200),
    (-10, [{"keyword": "library", "score": -5}], 403),         # signed comparison
    (-10, [{"keyword": "library", "score": -20}], 200),
])
def test_threshold_edges(origin, threshold, rules, status):
    with PolicyProxy(keyword_filter={"threshold": threshold, "rule": rules}) as p:
        got = p.curl(origin.url(page_path("plain")))
        assert got.status == status, got


def test_template_gets_score_and_threshold(origin):
    with tempfile.TemporaryDirectory(prefix="qr-kw-") as tmp:
        page = Path(tmp) / "keyword.html"
        page.write_text("<p>@FILTER@: @REASON@ (score @SCORE@ of @THRESHOLD@)</p>\n")
        templates = {"template": [{"comment": "keyword page", "name": "keywordpage", "file": str(page),
                                   "mime_type": "text/html", "code": 403, "kind": "file", "parse": True}]}
        with PolicyProxy(templates=templates,
                         keyword_filter={"threshold": 50, "template": "keywordpage", "rule": RULES}) as p:
            got = p.curl(origin.url(page_path("casino")))
            assert got.status == 403 and got.header("X-Template") == "keywordpage", got
            assert got.body.decode().strip() == \
                "<p>KeyWord Filter: score: 75 exceeded threshold: 50 (score 75 of 50)</p>", got


def test_codings_offered_to_the_origin(origin):
    cases = [("br, gzip;q=0.5, zstd", "gzip;q=0.5"), ("br", "identity"), ("deflate, gzip", "deflate, gzip")]
    rules = {"rule": [{"keyword": "casino", "score": 1}]}
    with PolicyProxy(keyword_filter=rules) as filtered, PolicyProxy() as unfiltered:
        for sent, offered in cases:
            filtered.curl(origin.url("/echo"), headers=[f"Accept-Encoding: {sent}"])
            assert f"Accept-Encoding: {offered}\r\n" in origin.last_head() + "\r\n", (sent, origin.last_head())
            unfiltered.curl(origin.url("/echo"), headers=[f"Accept-Encoding: {sent}"])
            assert f"Accept-Encoding: {sent}\r\n" in origin.last_head() + "\r\n", (sent, origin.last_head())


@pytest.mark.parametrize("pattern, limited", [
    ("(a|b)*c", False),       # the multi-pattern engine takes it: no backtracking at all
    ("(a|b)*\\1d", True),     # a back-reference: the backtracking engine gives up at its limits
])
def test_patterns_engines_cannot_finish(origin, pattern, limited):
    rules = {"threshold": 10, "rule": [{"keyword": pattern, "score": 100}, {"keyword": "abab", "score": 1}]}
    with PolicyProxy(access=access_rules(), keyword_filter=rules) as p:
        for _ in range(2):   # and the daemon serves on
            got = p.curl(origin.url(page_path("ababab", ct="text/plain")), timeout=60)
            assert got.status == 200 and got.body == PAGES["ababab"], got
        score = p.curl(origin.url(page_path("ababab"), host="xx--score.origin.test"), timeout=60)
        assert "<tr><td>1</td></tr>" in score.body.decode(), score
        log = p.log()
        assert (f"{pattern} runs on the backtracking engine" in log) == limited, log
        assert ("treated as no match" in log) == limited, log


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_download_larger_than_the_buffer_streams_intact(origin, chunked):
    size = 50 * 1024 * 1024
    rules = {"rule": [{"keyword": "casino", "score": 100}]}
    with PolicyProxy(keyword_filter=rules) as p:
        path = f"/big/{size}" + ("?chunked=1" if chunked else "")
        got = p.curl(origin.url(path), timeout=120)
        assert got.status == 200, got
        assert len(got.body) == size
        assert hashlib.sha256(got.body).hexdigest() == hashlib.sha256(origin.big_body(size)).hexdigest()
        assert wait_until(lambda: "too large to buffer" in p.log())
        assert p.log().count("too large to buffer") == 1, p.log()
        # a small page of the same kind is still scored
        assert p.curl(origin.url(page_path("casino", ct="text/plain"))).status == 403


@pytest.mark.parametrize("enc, chunked", [("", False), ("gzip", True)], ids=["identity", "gzip-chunked"])
@pytest.mark.parametrize("name", list(HIDDEN))
def test_words_hidden_from_a_byte_match(proxy, origin, name, enc, chunked):
    path = f"/hidden/{name}?enc={enc}" + ("&chunked=1" if chunked else "")
    got = proxy.curl(origin.url(path))
    if HIDDEN[name][2]:
        assert_blocked(proxy, got, 75)
    else:
        assert got.status == 200 and got.body == HIDDEN[name][1], got


def raw_get(port, url, timeout=60):
    """GET url through the proxy on a raw socket: (status, headers, body,
    reset) with reset true when the proxy reset the connection."""
    host = url.split("/")[2]  # command labels hold brackets, which urlsplit refuses
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        data, reset = b"", False
        try:
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            reset = True
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines[0].startswith("HTTP/") else None
    headers = {n.strip().lower(): v.strip() for n, _, v in (line.partition(":") for line in lines[1:])}
    return status, headers, body, reset


def complete(headers, body):
    """Whether a client could take the body for the whole response."""
    if "content-length" in headers:
        return len(body) == int(headers["content-length"])
    if headers.get("transfer-encoding", "").lower() == "chunked":
        return body.endswith(b"0\r\n\r\n")
    return True


@pytest.mark.parametrize("name, split", [("hit", False), ("markup", True)], ids=["words", "markup-split"])
@pytest.mark.parametrize("enc, chunked", [("", False), ("", True)], ids=["content-length", "chunked"])
def test_words_past_the_buffer_cut_the_transfer_short(proxy, origin, enc, chunked, name, split):
    # markup-split: the words are spelled with a comment and a tag, and the
    # origin's two writes cut the comment in two
    path = f"/padded/{name}?chunked={int(chunked)}&split={int(split)}"
    status, headers, body, reset = raw_get(proxy.port, origin.url(path))
    # the head went before the words came: the client gets an error, not a page
    assert status in (200, None), (status, headers)
    assert PADDED_WORDS[name] not in body and len(body) < PADDING + 100, len(body)
    assert reset or not complete(headers, body), (headers, len(body))
    assert proxy.wait_record(path, '"keyword-filter 75"'), proxy.records()
    assert proxy.wait_record(path, "TCP_DENIED/", extended=False), proxy.records(extended=False)
    assert wait_until(lambda: "cut short" in proxy.log()), proxy.log()
    # an innocent body of the same size goes through whole
    status, headers, body, reset = raw_get(proxy.port, origin.url(path.replace(name, "near").replace("split=1",
                                                                                                     "split=0")))
    assert status == 200 and not reset and body.endswith(b"bingo poker</p></body></html>"), (headers, len(body))


def test_compressed_words_that_decode_past_the_buffer(proxy, origin):
    # small on the wire, larger than the buffer decoded: scored all the same
    got = proxy.curl(origin.url("/padded/hit?enc=gzip"), timeout=60)
    assert got.status == 403 and got.header("X-Template") == "blocked" and b"poker" not in got.body, got
    assert proxy.wait_record("/padded/hit?enc=gzip", '"keyword-filter 75"', " 403 "), proxy.records()
    got = proxy.curl(origin.url("/padded/near?enc=gzip"), timeout=60)
    # it goes on as it came, coded
    assert got.status == 200 and got.header("Content-Encoding") == "gzip", got.status
    assert gzip.decompress(got.body) == origin.padded_body("near")


@pytest.mark.parametrize("refuse, status", [(True, 403), (False, 200)])
def test_bodies_too_large_to_buffer_refused_by_setting(origin, refuse, status):
    rules = {"threshold": THRESHOLD, "rule": RULES, "refuse_oversize": refuse}
    with PolicyProxy(access=access_rules(), keyword_filter=rules) as p:
        for path in ("/padded/none", "/padded/none?chunked=1"):
            got = p.curl(origin.url(path), timeout=60)
            assert got.status == status, (path, got.status)
            if refuse:
                assert got.header("X-Template") == "blocked" and b"xxxxxxxx" not in got.body, got
                assert p.wait_record(path, " 403 ", '"keyword-filter too large"'), p.records()
            else:
                assert got.body == origin.padded_body("none"), path
        # what fits the buffer is scored as ever
        assert p.curl(origin.url(page_path("plain"))).status == 200
        assert p.curl(origin.url(page_path("casino"))).status == 403


def test_stored_copy_past_the_buffer_scored_when_served(origin):
    rules = {"threshold": THRESHOLD, "rule": RULES}
    with PolicyProxy(access=access_rules(), keyword_filter=rules) as p:
        path = "/padded/hit?cache=1"
        # stored for a request the filter was bypassed for...
        first = p.curl(origin.url(path, host="xx--bypass[k].origin.test"), timeout=60)
        assert first.status == 200 and first.body == origin.padded_body("hit"), first.status
        # ...and scored whole before the copy goes to one it applies to
        got = p.curl(origin.url(path), timeout=60)
        assert got.status == 403 and got.header("X-Template") == "blocked", got
        assert p.wait_record(path, " 403 ", '"keyword-filter 75"'), p.records()
        assert sum(path in head for head in origin.heads) == 1, origin.heads


@pytest.mark.parametrize("enc, chunked", [("", False), ("gzip", True)], ids=["identity", "gzip-chunked"])
@pytest.mark.parametrize("name", list(SPELLINGS))
def test_words_spelled_with_markup_or_escapes(spelling_proxy, origin, name, enc, chunked):
    """The text a reader sees: inline tags and comments vanish, block-level
    tags keep words apart, and JSON escapes read as what they stand for."""
    path = f"/spelled/{name}?enc={enc}" + ("&chunked=1" if chunked else "")
    got = spelling_proxy.curl(origin.url(path))
    if SPELLINGS[name][2]:
        assert got.status == 403 and got.header("X-Template") == "blocked", (name, got)
        assert spelling_proxy.wait_record(path, '"keyword-filter 100"', " 403 "), spelling_proxy.records()
    else:
        assert got.status == 200 and got.body == SPELLINGS[name][1], (name, got)


@pytest.mark.parametrize("kind, name", [("padded", "hit"), ("page", "casino")], ids=["past-the-buffer", "buffered"])
def test_copy_being_written_is_scored_for_a_second_client(kind, name):
    """A copy stored for a client the filter was bypassed for, read by a
    second client while the origin still sends it: the second client is
    scored as if it had fetched the page itself."""
    rules = {"threshold": THRESHOLD, "rule": RULES}
    with KeywordOrigin() as origin, PolicyProxy(access=access_rules(), keyword_filter=rules) as p:
        path = f"/held/{kind}/{name}"
        whole = origin.padded_body(name) if kind == "padded" else PAGES[name]
        words = PADDED_WORDS[name] if kind == "padded" else b"poker"
        results = {}

        def fetch(key, host):
            results[key] = raw_get(p.port, origin.url(path, host=host), timeout=90)

        first = threading.Thread(target=fetch, args=("first", "xx--bypass[k].origin.test"))
        second = threading.Thread(target=fetch, args=("second", "origin.test"))
        first.start()
        try:
            # the copy is begun: the origin sent half the body and waits
            assert wait_until(lambda: origin.count(path) == 1)
            page = origin.url(path, host="xx--cache.origin.test")
            assert wait_until(lambda: "<td>Flags</td>" in p.curl(page).body.decode(errors="replace"))
            second.start()
            assert wait_until(lambda: f"hit: {origin.url(path)}" in p.log()), p.log()
        finally:
            origin.release.set()
        first.join(90)
        if second.ident:  # started
            second.join(90)
        status, headers, body, reset = results["first"]
        assert status == 200 and body == whole, (status, headers, len(body))
        status, headers, body, reset = results["second"]
        assert words not in body, (status, headers, len(body))
        if kind == "page":
            assert status == 403 and headers.get("x-template") == "blocked", (status, headers)
        else:
            # the head went before the words came: cut short, as on the first client's own relay
            assert status in (200, None) and (reset or not complete(headers, body)), (status, headers, len(body))
        assert p.wait_record(path, '"keyword-filter 75"'), p.records()
        assert p.wait_record(path, "TCP_DENIED/", extended=False), p.records(extended=False)
        assert origin.count(path) == 1, origin.heads


@pytest.mark.parametrize("coding", ["gzip, gzip", "deflate, gzip", "gzip,deflate", "identity, gzip"])
def test_body_coded_more_than_once(proxy, origin, coding):
    """Every listed coding is undone, last first, before the body is
    scored; the client gets a body its Content-Encoding describes."""
    path = page_path("casino", enc=coding)
    blocked = proxy.curl(origin.url(path), headers=["Accept-Encoding: gzip"])
    assert blocked.status == 403 and blocked.header("X-Template") == "blocked", blocked
    assert proxy.wait_record(path, '"keyword-filter 75"', " 403 "), proxy.records()
    for accept in ("gzip", ""):
        got = proxy.curl(origin.url(page_path("plain", enc=coding)), headers=[f"Accept-Encoding: {accept}"])
        assert got.status == 200, got
        assert decoded(got.body, got.header("Content-Encoding")) == PAGES["plain"], (accept, got.headers, got.body[:40])


def test_coding_that_cannot_be_undone_passes_untouched(origin):
    """A list with a coding the proxy does not know goes to the client as it
    came, its header with it; so does a body coded more than once to a
    proxy without content filters whose client takes no coding."""
    with PolicyProxy() as unfiltered:
        for coding in ("gzip, x-foo", "x-foo"):
            got = unfiltered.curl(origin.url(page_path("plain", enc=coding)), headers=["Accept-Encoding:"])
            assert got.status == 200 and got.header("Content-Encoding") == coding, got
            assert got.body == encoded(PAGES["plain"], coding), got
        got = unfiltered.curl(origin.url(page_path("plain", enc="gzip, gzip")), headers=["Accept-Encoding:"])
        assert got.status == 200, got
        assert decoded(got.body, got.header("Content-Encoding")) == PAGES["plain"], (got.headers, got.body[:40])
