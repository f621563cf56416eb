"""The proxy on both address families: clients on ::1 and on 127.0.0.1,
origins named by bracketed IPv6 literals, CONNECT tunnels, access rules by
prefix (IPv4 rules taking IPv4-mapped clients), limits and the logs, and a
dual-stack name whose IPv6 address refuses."""
import socket

import pytest

from harness import LOOPBACK, RawOrigin, body_bytes, read_head, url_host
from policy import PolicyProxy

RIGHTS = ["proxy", "transparent", "hostheader", "connect"]


def admit(client_ip):
    return {"allow": [{"comment": "tests", "client_ip": client_ip, "access": RIGHTS}]}


def any_port():
    return {"general": [{"comment": "any port", "cportrange": "1-65535"}]}


@pytest.fixture(params=["ipv4", "ipv6"])
def family(request):
    return request.param


@pytest.fixture(scope="module")
def origins():
    with RawOrigin() as v4, RawOrigin(host="::1") as v6:
        yield {"ipv4": v4, "ipv6": v6}


@pytest.mark.parametrize("origin_family", ["ipv4", "ipv6"])
def test_forwarding_between_families_is_logged_with_the_client_address(family, origin_family, origins):
    origin = origins[origin_family]
    path = f"/cl/5/{family}-{origin_family}"
    with PolicyProxy(family=family, access=admit(f"{LOOPBACK[family]}")) as proxy:
        got = proxy.curl(origin.url(path))
        assert got.status == 200 and len(got.body) == 5, got
        sent = [r for r in origin.requests if r.target == path][-1]
        assert sent.headers["host"] == f"{url_host(LOOPBACK[origin_family])}:{origin.port}"
        record = proxy.wait_record(path, extended=False)
        assert record and LOOPBACK[family] in record.split(), proxy.records(False)
        assert f"http://{url_host(LOOPBACK[origin_family])}:{origin.port}{path}" in record, record


def test_connect_tunnel_to_an_ipv6_literal(family, origins):
    origin = origins["ipv6"]
    with PolicyProxy(family=family, access=admit(LOOPBACK[family]), general=any_port()) as proxy:
        with socket.create_connection((LOOPBACK[family], proxy.port), timeout=10) as s:
            s.sendall(f"CONNECT [::1]:{origin.port} HTTP/1.1\r\nHost: [::1]:{origin.port}\r\n\r\n".encode())
            reader = s.makefile("rb")
            head = read_head(reader)
            assert head and head[0].split()[1] == "200", head
            s.sendall(b"GET /cl/3 HTTP/1.1\r\nHost: x\r\n\r\n")
            head = read_head(reader)
            assert head and head[0].split()[1] == "200", head
            assert reader.read(3) == body_bytes(3)
            reader.close()  # the socket closes only with its file
        assert proxy.wait_record(f" connect://[::1]:{origin.port}/ ", extended=False), proxy.records(False)


# (client family, client_ip of the one allow rule, admitted)
PREFIX_CASES = [
    ("ipv6", "::1/128", True),
    ("ipv6", "2001:db8::/32", False),
    ("ipv6", "127.0.0.0/8", False),
    ("ipv6", "2001:db8::/32, ::1", True),
    ("ipv6", "::/0", True),
    ("ipv4", "127.0.0.0/8", True),
    ("ipv4", "::ffff:127.0.0.0/104", True),
    ("ipv4", "2001:db8::/32", False),
    ("ipv4", "::/0", True),  # the mapped form of every IPv4 address is in it
]


@pytest.mark.parametrize("client, client_ip, admitted", PREFIX_CASES)
def test_access_rules_by_prefix(client, client_ip, admitted, origins):
    with PolicyProxy(family=client, access=admit(client_ip)) as proxy:
        got = proxy.curl(origins["ipv4"].url("/cl/2"))
        if admitted:
            assert got.status == 200, got
        else:
            assert got.status == 403 and got.header("X-Template") == "noaccess", got
            assert proxy.wait_record("/cl/2", "TCP_DENIED/403", extended=False), proxy.records(False)


def test_limits_count_an_ipv6_client(origins):
    limits = {"enabled": True, "limit": [{"comment": "two", "max_requests": 2}]}
    with PolicyProxy(family="ipv6", access=admit("::1"), limits=limits) as proxy:
        for i in range(2):
            status, _, body = proxy.get_until_closed(origins["ipv6"].url(f"/cl/1/{i}"))
            assert status == 200 and body == body_bytes(1), (status, body)
        got = proxy.curl(origins["ipv6"].url("/cl/1/2"))
        assert got.status == 403 and got.header("X-Template") == "blocked", got


def test_trusted_downstream_forwards_an_ipv6_client(origins):
    # the downstream proxy on 127.0.0.1 speaks for a client in brackets
    general = {"trusted_proxies": "127.0.0.1"}
    with PolicyProxy(access=admit("2001:db8::/32"), general=general) as proxy:
        got = proxy.curl(origins["ipv4"].url("/cl/4"), headers=["X-Forwarded-For: 10.9.9.9, [2001:db8::5]:4711"])
        assert got.status == 200, got
        record = proxy.wait_record("/cl/4", extended=False)
        assert record and "2001:db8::5" in record.split(), proxy.records(False)
        got = proxy.curl(origins["ipv4"].url("/cl/6"), headers=["X-Forwarded-For: 2001:db9::5"])
        assert got.status == 403, got


def test_dual_stack_name_falls_back_to_ipv4_when_ipv6_refuses(origins):
    origin = origins["ipv4"]
    # ::1 on the origin's port is taken but never listens: it refuses
    with socket.socket(socket.AF_INET6) as refusing:
        refusing.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        refusing.bind(("::1", origin.port))
        proxy = PolicyProxy(hosts=(), access=admit("127.0.0.1"))
        with open(proxy.env["NSS_WRAPPER_HOSTS"], "a") as f:
            f.write("::1 dual.test\n127.0.0.1 dual.test\n")
        with proxy:
            got = proxy.curl(f"http://dual.test:{origin.port}/cl/7")
            assert got.status == 200 and len(got.body) == 7, got
            assert proxy.wait_record(f"dual.test:{origin.port}/cl/7", extended=False), proxy.records(False)
            assert f"dual.test:{origin.port}: address ::1 failed" in proxy.log(), proxy.log()


def test_listen_item_takes_a_bracketed_ipv6_address(origins):
    # every item on the configured port (3128, rewritten to the test's own)
    listens = [{"comment": "v4", "port": 3128, "address": "127.0.0.1"},
               {"comment": "v6", "port": 3128, "address": "[::1]"}]
    with PolicyProxy(access=admit("127.0.0.1, ::1"), network={"listen": listens}) as proxy:
        assert f"listening on [::1]:{proxy.port}" in proxy.log()
        with socket.create_connection(("::1", proxy.port), timeout=10) as s:
            s.sendall(f"GET {origins['ipv6'].url('/cl/2')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            with s.makefile("rb") as reader:
                head = read_head(reader)
                assert head and head[0].split()[1] == "200", head


class PeerOrigin(RawOrigin):
    """The raw origin that also notes the address each request came from."""

    def __init__(self, host="127.0.0.1"):
        super().__init__(host=host)
        self.peers = {}

    def answer(self, conn, reader, request):
        with self.lock:
            self.peers[request.path] = conn.getpeername()[0]
        return super().answer(conn, reader, request)


def test_outgoing_address_rule_binds_connections_of_its_family():
    rule = {"interface": [{"comment": "out on ::1", "address": "::1"}]}
    with PeerOrigin() as v4, PeerOrigin(host="::1") as v6:
        with PolicyProxy(access=admit("127.0.0.1"), network=rule) as proxy:
            for origin in (v6, v4):
                got = proxy.curl(origin.url("/cl/3/out"))
                assert got.status == 200 and len(got.body) == 3, got
            log = proxy.log()
    assert v6.peers["/cl/3/out"] == "::1" and v4.peers["/cl/3/out"] == "127.0.0.1"
    assert "binding outgoing connection to ::1" in log, log
    # bound where the family matches; the IPv4 connection left unbound, quietly
    assert "failed to bind" not in log, log


def forwarded_lines(origin, path):
    request = [r for r in origin.requests if r.path == path][-1]
    return [line.split(":", 1)[1].strip() for line in request.head[1:] if line.lower().startswith("forwarded:")]


# The client as a Forwarded element names it: IPv6 quoted, in brackets.
FORWARDED_NODE = {"ipv4": "127.0.0.1", "ipv6": '"[::1]"'}


def test_forwarded_header_names_the_client_when_asked(family, origins):
    node = FORWARDED_NODE[family]
    origin = origins["ipv4"]
    on = {"general": [{"comment": "forwarded", "forwarded": True}]}
    with PolicyProxy(family=family, access=admit(LOOPBACK[family]), general=on) as proxy:
        # a client's own element is not passed on as if it were true
        got = proxy.curl(origin.url(f"/cl/1/fwd-{family}"), headers=["Forwarded: for=192.0.2.66"])
        assert got.status == 200, got
    assert forwarded_lines(origin, f"/cl/1/fwd-{family}") == [f"for={node};proto=http"]
    # off by default: nothing added, nothing taken away
    with PolicyProxy(family=family, access=admit(LOOPBACK[family])) as proxy:
        assert proxy.curl(origin.url(f"/cl/1/plain-{family}"), headers=["Forwarded: for=192.0.2.66"]).status == 200
    assert forwarded_lines(origin, f"/cl/1/plain-{family}") == ["for=192.0.2.66"]


def test_forwarded_keeps_a_trusted_downstream_proxys_elements(origins):
    origin = origins["ipv4"]
    general = {"trusted_proxies": "::1", "general": [{"comment": "forwarded", "forwarded": True}]}
    with PolicyProxy(family="ipv6", access=admit("::1, 2001:db8::/32"), general=general) as proxy:
        got = proxy.curl(origin.url("/cl/1/trusted"), headers=['Forwarded: for="[2001:db8::5]:4711"'])
        assert got.status == 200, got
    assert forwarded_lines(origin, "/cl/1/trusted") == ['for="[2001:db8::5]:4711"', 'for="[::1]";proto=http']
