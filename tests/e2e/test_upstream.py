"""Upstream proxies chosen by ICP and CARP, through the real daemon and real
peers on loopback: two Squid parents on 127.0.0.2 and 127.0.0.3 answering
ICP (the parent that holds a URL is used, a stopped parent is backed off),
a Squid that asks the proxy's own ICP server and fetches its hits from it,
and three instances sharing their caches by CARP behind HAProxy, each URL
fetched from the origin once whichever instance the client reaches, also
after one instance dies. Over IPv6: a Squid on ::1 as an upstream proxy, and
ICP between two instances on ::1."""
import os
import pwd
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
from contextlib import ExitStack
from email.utils import formatdate
from pathlib import Path

import pytest

from harness import Daemon, ScriptedOrigin, free_port, stop_process, url_host, wait_until
from policy import access_rules, config, hosts_environment

SQUID = shutil.which("squid") or "/usr/sbin/squid"
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"

pytestmark = pytest.mark.skipif(not os.path.exists(SQUID), reason="squid is needed (scripts/install-deps --tests)")


def free_port_pair(*addresses):
    """A TCP port and a UDP port free on every address (of either family)."""
    while True:
        tcp, udp = free_port(addresses[0]), free_port(addresses[0], kind=socket.SOCK_DGRAM)
        try:
            for a in addresses:
                family = socket.AF_INET6 if ":" in a else socket.AF_INET
                for kind, port in ((socket.SOCK_STREAM, tcp), (socket.SOCK_DGRAM, udp)):
                    with socket.socket(family, kind) as s:
                        s.bind((a, port))
            return tcp, udp
        except OSError:
            continue


def wait_for(address, port, timeout=20):
    def up():
        try:
            with socket.create_connection((address, port), timeout=0.5):
                return True
        except OSError:
            return False
    return wait_until(up, timeout=timeout, step=0.1)


class CacheableOrigin(ScriptedOrigin):
    """Answers every path with a body naming it, cacheable for an hour."""

    def __init__(self):
        super().__init__(script=self._answer)

    @staticmethod
    def _answer(conn, reader, method, target, headers):
        body = f"object {target}\n".encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=3600\r\n"
                     + f"Date: {formatdate(usegmt=True)}\r\nLast-Modified: {formatdate(time.time() - 86400, usegmt=True)}"
                       f"\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        return True


class Squid:
    """A Squid on `address` (IPv4 or IPv6) that caches in memory and answers
    ICP; `peer` (port, icp port) makes the proxy at `peer_host` its
    sibling."""

    def __init__(self, address, port, icp_port, peer=None, outgoing=False, peer_host="127.0.0.1"):
        self.address, self.port, self.icp_port = address, port, icp_port
        self.tmp = tempfile.TemporaryDirectory(prefix="qr-squid-icp-")
        d = self.dir = Path(self.tmp.name)
        lines = [
            f"http_port {url_host(address)}:{port}",
            f"icp_port {icp_port}",
            f"udp_incoming_address {address}",
            f"pid_filename {d}/squid.pid",
            f"cache_log {d}/cache.log",
            f"access_log stdio:{d}/access.log",
            "cache_store_log none",
            "cache_mem 8 MB",
            f"coredump_dir {d}",
            "netdb_filename none",
            "pinger_enable off",
            "shutdown_lifetime 0 seconds",
            f"visible_hostname squid-{address.replace(':', '-')}",
            "icp_access allow all",
            "log_icp_queries on",
            "acl loopback src 127.0.0.0/8 ::1",
            "http_access allow loopback",
            "http_access deny all",
        ]
        if outgoing:
            lines.append(f"tcp_outgoing_address {address}")
        if peer:
            lines += [f"cache_peer {peer_host} sibling {peer[0]} {peer[1]} no-digest", "dead_peer_timeout 30 seconds",
                      # on loopback the origin is always "close": ask the sibling anyway
                      "minimum_direct_rtt 0",
                      # Squid's own time-out starts from the peer's round trip,
                      # unknown before its first reply: a few milliseconds,
                      # which a loaded machine misses
                      "icp_query_timeout 10000"]
        (d / "squid.conf").write_text("\n".join(lines) + "\n")
        # squid works as its own account, which must write here
        try:
            account = pwd.getpwnam("proxy")
            os.chown(d, account.pw_uid, account.pw_gid)
        except KeyError:
            os.chmod(d, 0o777)
        self.out = open(d / "stdout.txt", "wb")
        self.proc = subprocess.Popen([SQUID, "-N", "-f", str(d / "squid.conf")], stdout=self.out,
                                     stderr=subprocess.STDOUT, cwd=d)
        if not wait_for(address, port):
            self.stop()
            raise RuntimeError("squid did not listen:\n" + self.text("stdout.txt") + self.text("cache.log"))

    def text(self, name):
        try:
            return (self.dir / name).read_text(errors="replace")
        except OSError:
            return ""

    def fetch(self, url):
        out = subprocess.run(["curl", "-s", "-g", "--max-time", "20", "-x", f"http://{url_host(self.address)}:{self.port}",
                              url],
                             capture_output=True, timeout=30)
        return out.stdout

    def stop(self):
        if self.proc:
            stop_process(self.proc, timeout=15)
            self.proc = None
            self.out.close()

    def cleanup(self):
        self.stop()
        self.tmp.cleanup()


def curl(port, url):
    out = subprocess.run(["curl", "-s", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}",
                          "-x", f"http://127.0.0.1:{port}", url], capture_output=True, timeout=40)
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code or 0), body


def daemon_config(directory, **sections):
    return config(Path(directory) / "config.xml", **sections)


def logged(daemon, url, peer):
    """Whether the access log has the request for url with that peer code/peer."""
    return re.search(f" GET {re.escape(url)} \\S+ {re.escape(peer)} ", daemon.access()) is not None


def icp_rule(host, port, icp_port, icp=1, protocols=7):
    return {"host": host, "port": port, "icp": icp, "icp_port": icp_port, "method": 0, "protocols": protocols}


# ---------------------------------------------------------------------------
# ICP towards Squid parents


@pytest.fixture(scope="module")
def parents():
    port, icp = free_port_pair("127.0.0.2", "127.0.0.3")
    with ExitStack() as stack:
        squids = []
        for address in ("127.0.0.2", "127.0.0.3"):
            squid = Squid(address, port, icp)
            stack.callback(squid.cleanup)
            squids.append(squid)
        yield squids


@pytest.fixture
def origin():
    with CacheableOrigin() as o:
        yield o


def icp_daemon(stack, parents):
    tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="qr-icp-"))
    # A parent later than the ICP time-out counts as down for thirty seconds;
    # a loaded machine may keep a Squid from answering within the default
    # second. The wait ends as soon as every parent has answered.
    path = daemon_config(tmp, cache={"icp_timeout": 10000}, forward={"enabled": True, "carp": 0, "forward": [
        icp_rule(p.address, p.port, p.icp_port) for p in parents]})
    return stack.enter_context(Daemon(config=path))


def test_the_parent_that_holds_the_url_is_used(parents, origin):
    a, b = parents
    with ExitStack() as stack:
        proxy = icp_daemon(stack, parents)
        warm = origin.url("/held-by-b")
        assert b.fetch(warm).startswith(b"object /held-by-b")
        assert origin.count("/held-by-b") == 1

        assert curl(proxy.port, warm) == (200, b"object /held-by-b\n")
        assert wait_until(lambda: logged(proxy, warm, "PARENT_HIT/127.0.0.3"))
        # The parent answered from its cache: the origin saw no second request.
        assert origin.count("/held-by-b") == 1
        assert wait_until(lambda: re.search(r"TCP_(MEM_)?HIT/200 \d+ GET " + re.escape(warm), b.text("access.log")))
        log = proxy.log()
        assert "response opcode from 127.0.0.2:%d: ICP_OP_MISS" % a.icp_port in log
        assert "response opcode from 127.0.0.3:%d: ICP_OP_HIT" % b.icp_port in log

        # Held by neither: either parent, as a miss.
        fresh = origin.url("/held-by-none")
        assert curl(proxy.port, fresh) == (200, b"object /held-by-none\n")
        assert wait_until(lambda: logged(proxy, fresh, "FIRST_PARENT_MISS/127.0.0.2")
                          or logged(proxy, fresh, "FIRST_PARENT_MISS/127.0.0.3"))
        assert origin.count("/held-by-none") == 1


def test_a_stopped_parent_is_backed_off_and_the_other_used(parents, origin):
    a, b = parents
    with ExitStack() as stack:
        proxy = icp_daemon(stack, parents)
        a.stop()
        for n in range(3):
            url = origin.url(f"/after-stop/{n}")
            assert curl(proxy.port, url)[0] == 200
            assert wait_until(lambda: logged(proxy, url, "FIRST_PARENT_MISS/127.0.0.3"))
        # Asked once, then left alone for thirty seconds.
        assert proxy.log().count("no ICP response received from 127.0.0.2") == 1


# ---------------------------------------------------------------------------
# The proxy's own ICP server, asked by a Squid


def icp_packet(opcode, reqnum, payload, version=2):
    return struct.pack("!BBHIII4s", opcode, version, 20 + len(payload), reqnum, 0, 0, b"\0\0\0\0") + payload


def ask(icp_port, packet, source, timeout=15):
    """The proxy's reply to one ICP packet; None when none comes within timeout."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(timeout)
        s.sendto(packet, ("127.0.0.1", icp_port))
        try:
            return s.recv(70000)
        except socket.timeout:
            return None


def test_icp_server_answers_its_peers_from_the_cache(origin):
    squid_port, squid_icp = free_port_pair("127.0.0.4")
    proxy_icp = free_port(kind=socket.SOCK_DGRAM)
    with ExitStack() as stack:
        tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="qr-icp-server-"))
        # The Squid is a known ICP peer (a rule names it) whose rule serves
        # tunnels only: the proxy's own requests go direct.
        path = daemon_config(tmp, cache={"icp_port": proxy_icp}, forward={"enabled": True, "forward": [
            icp_rule("127.0.0.4", squid_port, squid_icp, icp=2, protocols=4)]})
        proxy = stack.enter_context(Daemon(config=path))
        assert wait_until(lambda: f"network: listening on port 127.0.0.1:{proxy_icp}" in proxy.log())
        squid = Squid("127.0.0.4", squid_port, squid_icp, peer=(proxy.port, proxy_icp))
        stack.callback(squid.cleanup)

        kept = origin.url("/kept-here")
        assert curl(proxy.port, kept) == (200, b"object /kept-here\n")
        assert origin.count("/kept-here") == 1
        # The Squid asks, hears HIT and fetches the object from the proxy.
        assert squid.fetch(kept) == b"object /kept-here\n"
        assert wait_until(lambda: f"{kept} - SIBLING_HIT/127.0.0.1" in squid.text("access.log")), \
            squid.text("access.log")
        assert origin.count("/kept-here") == 1
        assert wait_until(lambda: f"ICP: hit: {kept}" in proxy.log())

        other = origin.url("/not-here")
        assert squid.fetch(other) == b"object /not-here\n"
        assert wait_until(lambda: f"{other} - HIER_DIRECT/127.0.0.1" in squid.text("access.log"))
        assert wait_until(lambda: f"ICP: miss: {other}" in proxy.log()), squid.text("access.log") + squid.text("cache.log")[-2000:]

        query = icp_packet(1, 77, b"\0\0\0\0" + kept.encode() + b"\0")
        # A host no rule names is refused; a known peer's reply is never answered.
        denied = ask(proxy_icp, query, "127.0.0.5")
        assert denied is not None and denied[0] == 22 and struct.unpack("!I", denied[4:8])[0] == 77
        assert ask(proxy_icp, icp_packet(2, 78, kept.encode() + b"\0"), "127.0.0.4", timeout=2) is None
        hit = ask(proxy_icp, query, "127.0.0.4")
        assert hit is not None and hit[0] == 2 and hit[20:] == kept.encode() + b"\0"


def udp_bound(port):
    """The local addresses of the UDP sockets on `port` (IPv4)."""
    found = []
    for line in Path("/proc/net/udp").read_text().splitlines()[1:]:
        address, _, bound = line.split()[1].partition(":")
        if int(bound, 16) == port:
            found.append(socket.inet_ntoa(struct.pack("<I", int(address, 16))))
    return found


def test_icp_server_binds_where_the_proxy_listens_and_strangers_cost_a_line_or_two():
    proxy_icp = free_port(kind=socket.SOCK_DGRAM)
    with tempfile.TemporaryDirectory(prefix="qr-icp-bind-") as tmp:
        # The bundled configuration listens on 127.0.0.1 alone.
        path = daemon_config(tmp, cache={"icp_port": proxy_icp}, forward={"enabled": True, "forward": [
            icp_rule("127.0.0.4", 3128, 3130, icp=2, protocols=4)]})
        with Daemon(config=path) as proxy:
            assert wait_until(lambda: udp_bound(proxy_icp)), proxy.log()[-2000:]
            assert udp_bound(proxy_icp) == ["127.0.0.1"]

            # A stranger sends 50 datagrams too short to be packets and 50
            # queries; the server is one thread, so the last DENIED shows
            # that every datagram before it has been read.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.5", 0))
                s.settimeout(15)
                for i in range(50):
                    s.sendto(b"short", ("127.0.0.1", proxy_icp))
                for i in range(50):
                    s.sendto(icp_packet(1, 1000 + i, b"\0\0\0\0http://a.test/\0"), ("127.0.0.1", proxy_icp))
                answers = [s.recv(70000) for _ in range(50)]
            assert [a[0] for a in answers] == [22] * 50
            assert struct.unpack("!I", answers[-1][4:8])[0] == 1049
            lines = [line for line in proxy.log().splitlines()
                     if "ICP" in line and ("127.0.0.5" in line or "no ICP peer" in line)]
            assert 1 <= len(lines) <= 2, (len(lines), lines[:4])


# ---------------------------------------------------------------------------
# Over IPv6: a Squid on ::1 as an upstream proxy; two instances asking each
# other by ICP on ::1


@pytest.fixture(scope="module")
def squid6():
    port, icp = free_port_pair("::1")
    squid = Squid("::1", port, icp)
    yield squid
    squid.cleanup()


def squid_client_lines(squid, url):
    """Squid's access-log lines for url, each with the client address."""
    return [line for line in squid.text("access.log").splitlines() if f" {url} " in line]


@pytest.mark.parametrize("host", ["::1", "[::1]"])
def test_an_ipv6_upstream_proxy_carries_the_requests(squid6, origin, host):
    with ExitStack() as stack:
        tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="qr-up6-"))
        proxy = stack.enter_context(Daemon(config=daemon_config(tmp, forward={"enabled": True, "forward": [
            {"host": host, "port": squid6.port, "method": 0}]})))
        url = origin.url(f"/through-v6/{host.strip('[]').replace(':', '')}")
        assert curl(proxy.port, url) == (200, f"object {url.split(str(origin.port))[1]}\n".encode())
        assert wait_until(lambda: squid_client_lines(squid6, url)), squid6.text("access.log")
        # the proxy reached the Squid over IPv6
        assert squid_client_lines(squid6, url)[0].split()[2] == "::1", squid_client_lines(squid6, url)
        assert wait_until(lambda: re.search(f" GET {re.escape(url)} \\S+ DEFAULT_PARENT/", proxy.access()))


def test_icp_between_two_instances_over_ipv6(origin):
    # Squid takes any ICP datagram from its own address for one it sent
    # itself ("Ignoring UDP packet sent by myself"), and loopback has one
    # IPv6 address: the peer is a second instance. B listens on [::1] and
    # answers ICP there; A asks it as a parent named by its IPv6 literal.
    b_icp = free_port("::1", kind=socket.SOCK_DGRAM)
    with ExitStack() as stack:
        tmp = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="qr-icp6-")))
        (tmp / "b").mkdir()
        (tmp / "a").mkdir()
        # B knows A (at ::1) as a peer by a rule that serves tunnels only:
        # its own requests go direct.
        loopback = {"allow": [{"comment": "loopback", "client_ip": "127.0.0.1, ::1", "access": ["proxy"]}]}
        # each instance names itself in Via: a shared name would read as a loop
        b = stack.enter_context(Daemon("-H", "icp-b.test", listen6=True, config=daemon_config(tmp / "b", cache={"icp_port": b_icp}, forward={
            "enabled": True, "forward": [icp_rule("::1", 3128, 3130, icp=2, protocols=4)]}, access=loopback)))
        assert wait_until(lambda: f"network: listening on port [::1]:{b_icp}" in b.log()), b.log()
        a = stack.enter_context(Daemon("-H", "icp-a.test", config=daemon_config(tmp / "a", cache={"icp_timeout": 10000}, forward={
            "enabled": True, "carp": 0, "forward": [icp_rule("[::1]", b.port6, b_icp)]})))

        kept = origin.url("/kept-by-b")
        assert curl(b.port, kept) == (200, b"object /kept-by-b\n")
        assert curl(a.port, kept) == (200, b"object /kept-by-b\n")
        assert wait_until(lambda: logged(a, kept, "PARENT_HIT/[::1]")), a.access()
        assert f"response opcode from [::1]:{b_icp}: ICP_OP_HIT" in a.log()
        assert f"ICP: hit: {kept}" in b.log()
        # B answered from its cache: the origin saw one request
        assert origin.count("/kept-by-b") == 1

        other = origin.url("/kept-by-none")
        assert curl(a.port, other) == (200, b"object /kept-by-none\n")
        assert wait_until(lambda: logged(a, other, "FIRST_PARENT_MISS/[::1]")), a.access()
        assert wait_until(lambda: f"ICP: miss: {other}" in b.log())


# ---------------------------------------------------------------------------
# Three instances behind HAProxy sharing their caches by CARP


MEMBERS = ("qr1.test", "qr2.test", "qr3.test")


def haproxy_config(directory, port, members):
    servers = "\n".join(f"    server {name.split('.')[0]} 127.0.0.1:{p} check inter 300ms" for name, p in members)
    text = f"""global
    pidfile {directory}/haproxy.pid
    stats socket {directory}/haproxy.sock

defaults
    mode tcp
    balance roundrobin
    retries 3
    option redispatch
    timeout connect 2s
    timeout client 30s
    timeout server 30s

frontend gateway
    bind 127.0.0.1:{port}
    default_backend quillrook

backend quillrook
{servers}
"""
    path = Path(directory) / "haproxy.cfg"
    path.write_text(text)
    return path


def fetched_directly(daemon):
    """The URLs an instance fetched itself (its share), from its access log."""
    return set(re.findall(r" GET (\S+) \S+ DIRECT/", daemon.access()))


@pytest.mark.skipif(not os.path.exists(HAPROXY), reason="haproxy is needed (scripts/install-deps --tests)")
def test_carp_members_behind_haproxy_fetch_each_url_once(origin):
    ports = [free_port() for _ in MEMBERS]
    members = list(zip(MEMBERS, ports))
    with ExitStack() as stack:
        tmp = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="qr-carp-")))
        env = hosts_environment(tmp, MEMBERS)
        path = daemon_config(tmp, forward={"enabled": True, "carp": 1, "forward": [
            {"host": name, "port": port, "method": 0} for name, port in members]})
        daemons = {}
        for name, port in members:
            d = Daemon("-H", name, "-p", str(tmp / f"{name}.pid"), port=port, config=path, env=env)
            stack.enter_context(d)
            daemons[name] = d
        front = free_port()
        cfg = haproxy_config(tmp, front, members)
        haproxy = subprocess.Popen([HAPROXY, "-f", str(cfg), "-db"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.STDOUT)
        stack.callback(stop_process, haproxy)
        assert wait_for("127.0.0.1", front)

        urls = [origin.url(f"/carp/{n}") for n in range(12)]
        # Round robin: each URL reaches every instance in turn.
        for _ in range(3):
            for url in urls:
                assert curl(front, url) == (200, f"object {url.split(str(origin.port))[1]}\n".encode())
        for url in urls:
            assert origin.count(url.split(str(origin.port))[1]) == 1, url
        shares = {name: fetched_directly(d) for name, d in daemons.items()}
        assert set().union(*shares.values()) == set(urls)
        assert sum(len(s) for s in shares.values()) == len(urls)
        assert sum(1 for s in shares.values() if s) >= 2, shares
        assert any("CARP/qr" in d.access() for d in daemons.values())

        # One instance dies: HAProxy stops sending to it, and the others
        # take over its share, each such URL fetched once more.
        lost = "qr2.test"
        daemons[lost].proc.kill()
        daemons[lost].proc.wait()
        for _ in range(3):
            for url in urls:
                assert curl(front, url)[0] == 200, url
        for url in urls:
            expected = 2 if url in shares[lost] else 1
            assert origin.count(url.split(str(origin.port))[1]) == expected, url
        assert any("unreachable, its share moves" in d.log() for n, d in daemons.items() if n != lost)


# ---------------------------------------------------------------------------
# Loops


def test_two_proxies_forwarding_to_each_other_end_in_508(origin):
    names = ("loopa.test", "loopb.test")
    ports = dict(zip(names, (free_port(), free_port())))
    with ExitStack() as stack:
        tmp = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="qr-loop-")))
        env = hosts_environment(tmp, names)
        daemons = {}
        for name, other in (names, names[::-1]):
            (tmp / name).mkdir()
            path = daemon_config(tmp / name, forward={"enabled": True, "forward": [
                {"host": other, "port": ports[other], "method": 0}]})
            daemons[name] = stack.enter_context(Daemon("-H", name, "-p", str(tmp / name / "pid"), port=ports[name],
                                                       config=path, env=env))
        status, _ = curl(ports["loopa.test"], origin.url("/loop"))
        assert status == 508
        assert origin.count("/loop") == 0
        assert "forwarding loop" in daemons["loopa.test"].log()


def test_proxytest_page_shows_the_head_the_upstream_proxy_sends_back(origin):
    port, icp = free_port_pair("127.0.0.4")
    with ExitStack() as stack:
        squid = Squid("127.0.0.4", port, icp, outgoing=True)
        stack.callback(squid.cleanup)
        tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="qr-proxytest-"))
        forwarded = stack.enter_context(Daemon(config=daemon_config(tmp, forward={"enabled": True, "forward": [
            {"host": squid.address, "port": squid.port, "method": 0}]}, access=access_rules())))
        status, page = curl(forwarded.port, origin.url("/<b>page", host="xx--proxytest.127.0.0.1"))
        assert status == 200
        page = page.decode()
        assert f"Proxy test for 127.0.0.1/%3Cb%3Epage" in page or "Proxy test for 127.0.0.1/&lt;b&gt;page" in page
        assert f"Headers received from 127.0.0.4:{port}" in page
        head = re.search(r"<pre>(.*?)</pre>", page, re.S).group(1)
        assert head.startswith("GET /\n") and re.search(r"(?im)^Via: .*squid", head), head
        assert origin.count("/<b>page") == 0 and origin.count("/%3Cb%3Epage") == 0

        # not forwarded: the page says so and no test is made
        tmp2 = stack.enter_context(tempfile.TemporaryDirectory(prefix="qr-proxytest-"))
        direct = stack.enter_context(Daemon(config=daemon_config(tmp2, access=access_rules())))
        status, page = curl(direct.port, origin.url("/x", host="xx--proxytest.127.0.0.1"))
        assert status == 200 and b"Not forwarding through HTTP proxy" in page

    # the test port takes only the upstream proxy: a Squid that connects
    # back from another address is not believed
    with ExitStack() as stack:
        squid = Squid("127.0.0.4", port, icp, outgoing=False)
        stack.callback(squid.cleanup)
        tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="qr-proxytest-"))
        forwarded = stack.enter_context(Daemon(config=daemon_config(tmp, forward={"enabled": True, "forward": [
            {"host": squid.address, "port": squid.port, "method": 0}]},
            general={"general": [{"comment": "quick", "ctimeout": 2}]}, access=access_rules())))
        status, page = curl(forwarded.port, origin.url("/y", host="xx--proxytest.127.0.0.1"))
        assert status == 200 and f"127.0.0.4:{port} failed to connect back".encode() in page, page[-1500:]
