"""Keyword filter through curl -x: weighted rules per content type and
profile, negative weights, patternless rules and the threshold; bodies
scored decoded (gzip, deflate, chunked) and whole (a NUL, binary bytes or a
long line hide nothing); the "score" page, bypass letter k, the refusal's
template variables and log fields; patterns an engine cannot finish; the
codings offered to the origin; and a download larger than the buffer
streamed on intact."""
import gzip
import hashlib
import random
import tempfile
import zlib
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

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

RULES = [
    {"comment": "casino", "keyword": "casino", "score": 40},
    {"comment": "games", "keyword": "poker|roulette", "score": 30},
    {"comment": "teaching", "keyword": "education", "score": -50},
    {"comment": "html", "mime": "^text/html", "score": 5},
    {"comment": "staff only", "profiles": "staff", "keyword": "library", "score": 500},
    {"comment": "off", "enabled": False, "keyword": "opening", "score": 500},
]


def encoded(body, coding):
    if coding == "gzip":
        return gzip.compress(body)
    if coding == "deflate":
        return zlib.compress(body)
    return body


class KeywordOrigin(PolicyOrigin):
    """The policy origin with pages of known text and a large download:

    /page/NAME?ct=T&enc=gzip|deflate&chunked=1   PAGES[NAME]
    /big/N?chunked=1                             N pseudo-random bytes of text/plain
    """

    def __init__(self):
        super().__init__()
        self.big = {}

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


def page_path(name, ct="text/html", enc="", chunked=False):
    path = f"/page/{name}?ct={ct}"
    if enc:
        path += f"&enc={enc}"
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
        assert wait_until(lambda: "streamed unfiltered" in p.log())
        assert p.log().count("streamed unfiltered") == 1, p.log()
        # a small page of the same kind is still scored
        assert p.curl(origin.url(page_path("casino", ct="text/plain"))).status == 403
