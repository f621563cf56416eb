"""CONNECT to a port the general rule reads as HTTP (browsers tunnel ws://
WebSockets that way): the tunnel opens, the requests inside go through the
policy like any proxied request to that host and port (URL filter, access
log, WebSocket upgrades), and a tunnel that does not carry HTTP is closed
with a record. A real WebSocket handshake and echo on raw sockets, and
Chromium opening a WebSocket from a page through the proxy."""
import base64
import socket

import pytest

from browser_rig import CHROMIUM, run_scenario
from harness import proxy_request, read_head, split_response
from policy import PolicyProxy, access_rules
from websocket_rig import WebSocketOrigin, frame, handshake, read_frame

# A TLS ClientHello's first bytes, and an SSH client's banner.
NOT_HTTP = {
    "tls": bytes.fromhex("160301020001000200fc03") + bytes(40),
    "ssh": b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n",
}


@pytest.fixture(scope="module")
def origin():
    with WebSocketOrigin() as o:
        yield o


def http_ports(port, **rule):
    return {"general": [{"comment": "tunnels", "connect_http_ports": str(port), **rule}]}


@pytest.fixture(scope="module")
def proxy(origin):
    url_filter = {"deny": [{"comment": "no secrets", "file": "^/secret"}]}
    with PolicyProxy(access=access_rules(), general=http_ports(origin.port), url_filter=url_filter) as p:
        yield p


def open_tunnel(proxy, port, host="origin.test"):
    """A client socket with CONNECT host:port answered; (socket, reader, status)."""
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=20)
    s.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    reader = s.makefile("rb")
    head = read_head(reader)
    return s, reader, int(head[0].split()[1]) if head else None


def test_websocket_handshake_and_echo_through_the_tunnel(proxy, origin):
    s, reader, status = open_tunnel(proxy, origin.port)
    with s, reader:
        assert status == 200
        head = handshake(s, reader, "/ws", f"origin.test:{origin.port}")
        assert head and head[0].startswith("HTTP/1.1 101"), head
        lines = {line.split(":", 1)[0].lower(): line.split(":", 1)[1].strip() for line in head[1:]}
        # the answer RFC 6455 gives for its sample key
        assert lines["sec-websocket-accept"] == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
        s.sendall(frame(b"hello through the tunnel"))
        assert read_frame(reader) == (0x1, b"hello through the tunnel")
        s.sendall(frame(b"", 0x8))
        assert read_frame(reader)[0] == 0x8
        # the WebSocket's end is the tunnel's: nothing follows it
        assert reader.read() == b""
    assert "hello through the tunnel" in origin.messages
    # the tunnel and the request inside it each leave a record
    assert proxy.wait_record(f"CONNECT connect://origin.test:{origin.port}/", extended=False), proxy.records(False)
    assert proxy.wait_record(f"GET http://origin.test:{origin.port}/ws", extended=False), proxy.records(False)


def test_requests_inside_meet_the_policy_and_go_to_the_tunnels_host(proxy, origin):
    s, reader, status = open_tunnel(proxy, origin.port)
    with s, reader:
        assert status == 200
        # the URL filter refuses by path, as for any proxied request
        s.sendall(b"GET /secret/plan HTTP/1.1\r\nHost: origin.test\r\n\r\n")
        head = read_head(reader)
        assert head and head[0].split()[1] == "403", head
        length = next(int(line.split(":")[1]) for line in head if line.lower().startswith("content-length"))
        reader.read(length)
        # a Host or an absolute target naming another host changes nothing:
        # the request goes to the tunnel's host and port
        s.sendall(b"GET http://elsewhere.test/page HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n")
        head = read_head(reader)
        assert head and head[0].split()[1] == "200", head
        length = next(int(line.split(":")[1]) for line in head if line.lower().startswith("content-length"))
        assert b"new WebSocket" in reader.read(length)
        # no tunnel inside the tunnel
        s.sendall(f"CONNECT origin.test:{origin.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        head = read_head(reader)
        assert head and head[0].split()[1] == "400", head
    assert origin.count("/secret/plan") == 0
    seen = [r for r in origin.requests if r.path == "/page"][-1]
    assert seen.headers["host"] == f"origin.test:{origin.port}"
    assert proxy.wait_record(f"http://origin.test:{origin.port}/secret/plan", "TCP_DENIED/403", extended=False)


@pytest.mark.parametrize("kind", list(NOT_HTTP))
def test_a_tunnel_that_carries_no_http_is_closed_with_a_record(proxy, origin, kind):
    before = len(origin.requests)
    s, reader, status = open_tunnel(proxy, origin.port)
    with s, reader:
        assert status == 200
        s.sendall(NOT_HTTP[kind])
        # closed at once, nothing said inside the tunnel (the socket's
        # time-out is well beyond the head time-out a wait would end with)
        s.settimeout(60)
        assert reader.read() == b""
    assert len(origin.requests) == before
    record = proxy.wait_record(f"origin.test:{origin.port}", "not HTTP")
    assert record and "security-restrictions" in record, proxy.records()


def test_ports_outside_both_lists_and_clients_without_the_connect_right_are_refused(origin):
    with PolicyProxy(access=access_rules(), general=http_ports(origin.port + 1)) as p:
        s, reader, status = open_tunnel(p, origin.port)
        with s, reader:
            assert status == 403
    no_connect = {"allow": [{"comment": "no tunnels", "client_ip": "127.0.0.1", "access": ["proxy"]}]}
    with PolicyProxy(access=no_connect, general=http_ports(origin.port)) as p:
        s, reader, status = open_tunnel(p, origin.port)
        with s, reader:
            assert status == 403
        # the page itself is served to a plain proxy request
        raw = f"GET http://origin.test:{origin.port}/page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        status, _, body = split_response(proxy_request(p.port, raw.encode()))
        assert status == 200 and b"new WebSocket" in body


@pytest.mark.skipif(not CHROMIUM.exists(), reason=f"{CHROMIUM} is not installed")
def test_chromium_opens_a_websocket_through_the_proxy(proxy, origin, tmp_path):
    got = run_scenario("websocket", proxy, tmp_path, url=f"http://origin.test:{origin.port}/page")
    assert got == "echo: ping from the page", got
    assert "ping from the page" in origin.messages
    assert proxy.wait_record(f"CONNECT connect://origin.test:{origin.port}/", extended=False), proxy.records(False)
    assert proxy.wait_record(f"GET http://origin.test:{origin.port}/ws", extended=False), proxy.records(False)


def test_the_tunnels_log_in_covers_the_requests_inside(origin):
    # A browser answers the challenge on the CONNECT and sends nothing of
    # the kind inside the tunnel: the tunnel keeps its log-in.
    fixed = {"allow": [{"comment": "one account", "client_ip": "127.0.0.1", "username": "walker",
                        "password": "pw:1", "access": ["proxy", "connect"]}]}
    with PolicyProxy(access=fixed, general=http_ports(origin.port)) as p:
        s, reader, status = open_tunnel(p, origin.port)
        with s, reader:
            assert status == 407
        credentials = base64.b64encode(b"walker:pw:1").decode()
        s = socket.create_connection(("127.0.0.1", p.port), timeout=20)
        with s, s.makefile("rb") as reader:
            s.sendall(f"CONNECT origin.test:{origin.port} HTTP/1.1\r\nHost: origin.test:{origin.port}\r\n"
                      f"Proxy-Authorization: Basic {credentials}\r\n\r\n".encode())
            head = read_head(reader)
            assert head and head[0].split()[1] == "200", head
            head = handshake(s, reader, "/ws", f"origin.test:{origin.port}")
            assert head and head[0].startswith("HTTP/1.1 101"), head
            s.sendall(frame(b"logged in"))
            assert read_frame(reader) == (0x1, b"logged in")
        assert p.wait_record(f"GET http://origin.test:{origin.port}/ws", "walker", extended=False), p.records(False)
