"""The bypass letters f, h and m switch the URL, header and MIME filters
off for one request, only for clients whose access rule grants the right."""
import pytest

from policy import PolicyOrigin, PolicyProxy, access_rules

RULES = dict(
    url_filter={"mode": "allow", "deny": [{"host": "^blocked\\.test$"}]},
    header_filter={"mode": "allow", "deny": [{"name": "^referer$", "direction": "client"}]},
    mime_filter={"deny": [{"mime": "^image/"}]},
)


@pytest.fixture(scope="module")
def origin():
    with PolicyOrigin() as o:
        yield o


@pytest.fixture(scope="module", params=[True, False], ids=["granted", "not-granted"])
def proxy(request):
    with PolicyProxy(access=access_rules(bypass=request.param), **RULES) as p:
        p.granted = request.param
        yield p


def url_blocked(reply):
    return reply.status == 403


def referer_removed(reply):
    return b"Referer:" not in reply.body


def image_blocked(reply):
    return reply.status == 403


@pytest.mark.parametrize("letter, host, path, filtered", [
    ("f", "blocked.test", "/echo", url_blocked),
    ("h", "allowed.test", "/echo", referer_removed),
    ("m", "allowed.test", "/png", image_blocked),
])
def test_bypass_letter(proxy, origin, letter, host, path, filtered):
    headers = ["Referer: http://from.example/"]
    plain = proxy.curl(origin.url(path, host=host), headers=headers)
    assert filtered(plain), plain
    bypassed = proxy.curl(origin.url(path, host=f"xx--bypass[{letter}].{host}"), headers=headers)
    assert filtered(bypassed) != proxy.granted, bypassed
    # another letter leaves this filter on
    other = "h" if letter != "h" else "f"
    assert filtered(proxy.curl(origin.url(path, host=f"xx--bypass[{other}].{host}"), headers=headers))


def test_bypass_holds_for_its_own_request_only(origin):
    # One kept-alive connection: the request with the bypass command passes,
    # the next one without it is filtered again.
    import socket
    from harness import parse_head, read_body, read_head

    with PolicyProxy(access=access_rules(bypass=True), **RULES) as proxy:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=15) as s:
            reader = s.makefile("rb")
            statuses = []
            for host in ("xx--bypass[f].blocked.test", "blocked.test", "xx--bypass.blocked.test", "blocked.test"):
                url = origin.url("/echo", host=host)
                s.sendall(f"GET {url} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
                lines = read_head(reader)
                assert lines, statuses
                statuses.append(int(lines[0].split()[1]))
                _, _, headers = parse_head(["GET / HTTP/1.1"] + lines[1:])
                read_body(reader, headers)
            assert statuses == [200, 403, 200, 403]
