"""Header fields that arrive on several lines, through the real daemon in
both directions: every line of a list field reaches the other side (and the
cache reads them all), a response's differing lines of a single-valued field
pass as they came, and a request that gives such a field two values is
refused."""
import pytest

from harness import Daemon, ScriptedOrigin, proxy_request


class CannedOrigin(ScriptedOrigin):
    """Answers each request with the head lines in `answers[path]` (status
    first) and a two-byte body; keeps header values as lists."""

    def __init__(self):
        super().__init__(multi=True, read_body=True)
        self.answers = {}

    def answer(self, conn, reader, request):
        with self.lock:
            status, *lines = self.answers.get(request.path, ["200 OK"])
        head = f"HTTP/1.1 {status}\r\n" + "".join(line + "\r\n" for line in lines)
        conn.sendall((head + "Content-Length: 2\r\n\r\nok").encode())


@pytest.fixture(scope="module")
def proxy():
    with Daemon() as d:
        yield d


@pytest.fixture()
def origin():
    with CannedOrigin() as o:
        yield o


def get(proxy, origin, path, *lines, method="GET", body=b""):
    head = (f"{method} http://127.0.0.1:{origin.port}{path} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
            + "".join(line + "\r\n" for line in lines) + "Connection: close\r\n")
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    return proxy_request(proxy.port, (head + "\r\n").encode() + body)


def response_lines(data):
    """(status, {lower-case name: [value of each line]}) of the first head."""
    head = data.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    values = {}
    for line in head[1:]:
        name, _, value = line.partition(":")
        values.setdefault(name.strip().lower(), []).append(value.strip())
    return int(head[0].split()[1]), values


def members(values):
    """The members of a list field over all its lines."""
    return [m.strip() for v in values for m in v.split(",") if m.strip()]


@pytest.mark.parametrize("status, lines, name, expected, is_list", [
    ("200 OK", ["Cache-Control: max-age=3600", "Cache-Control: s-maxage=1"], "cache-control",
     ["max-age=3600", "s-maxage=1"], True),
    ("200 OK", ["Vary: Accept", "Vary: Cookie"], "vary", ["Accept", "Cookie"], True),
    ("200 OK", ["Content-Type: text/plain", "Content-Type: text/html"], "content-type",
     ["text/plain", "text/html"], False),
    ("302 Found", ["Location: http://a.example/", "Location: http://b.example/"], "location",
     ["http://a.example/", "http://b.example/"], False),
    ("200 OK", ["Expires: Thu, 01 Jan 2037 00:00:00 GMT", "Expires: 0"], "expires",
     ["Thu, 01 Jan 2037 00:00:00 GMT", "0"], False),
])
def test_every_response_line_reaches_the_client(proxy, origin, status, lines, name, expected, is_list):
    path = "/response-" + name
    origin.answers[path] = [status] + lines
    code, values = response_lines(get(proxy, origin, path))
    assert code == int(status[:3])
    got = values.get(name, [])
    if is_list:
        assert members(got) == expected, values
    else:
        # a differing value is the client's to judge, as without the proxy
        assert sorted(got) == sorted(expected), values


def test_every_request_line_reaches_the_origin(proxy, origin):
    data = get(proxy, origin, "/request", "Cache-Control: no-cache", "Cache-Control: max-age=0",
               "Accept: text/html", "Accept: */*", "Content-Encoding: gzip", "User-Agent: same",
               "User-Agent: same", method="PUT", body=b"\x1f\x8b")
    assert response_lines(data)[0] == 200
    sent = origin.sent("/request")[0]
    assert members(sent["cache-control"]) == ["no-cache", "max-age=0"], sent
    assert members(sent["accept"]) == ["text/html", "*/*"], sent
    assert sent["content-encoding"] == ["gzip"], sent
    assert sent["user-agent"] == ["same"], sent


@pytest.mark.parametrize("lines", [
    ["User-Agent: a", "User-Agent: b"],
    ["Authorization: Basic YTpi", "Authorization: Basic Yzpk"],
    ["Range: bytes=0-1", "Range: bytes=5-9"],
    ["Content-Length: 1", "Content-Length: 2"],
])
def test_request_giving_a_single_valued_field_two_values_is_refused(proxy, origin, lines):
    data = get(proxy, origin, "/ambiguous", *lines)
    assert response_lines(data)[0] == 400, data
    assert origin.count("/ambiguous") == 0


def test_request_with_two_host_lines_is_refused(proxy, origin):
    raw = f"GET /x HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\nHost: 127.0.0.1:{origin.port}\r\n\r\n"
    data = proxy_request(proxy.port, raw.encode())
    assert response_lines(data)[0] == 400, data
    assert origin.count("/x") == 0


@pytest.mark.parametrize("directives, stored", [
    (["max-age=600"], True),
    (["no-store", "max-age=600"], False),
    (["max-age=600", "private"], False),
])
def test_cache_reads_the_directives_of_every_line(proxy, origin, directives, stored):
    path = "/cached-" + "-".join(directives)
    origin.answers[path] = ["200 OK", "Content-Type: text/plain"] + [f"Cache-Control: {d}" for d in directives]
    replies = [response_lines(get(proxy, origin, path))[1] for _ in range(2)]
    assert replies[1].get("x-cache", [""])[0].startswith("HIT") == stored, replies
    assert origin.count(path) == (1 if stored else 2)
