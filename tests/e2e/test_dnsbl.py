"""DNS blacklist through curl -x against a real name server: dnsmasq on a
free loopback port serves the zone, the daemon is pointed at it by the
section's resolver setting, and dnsmasq's query log shows which look-ups
happened."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

from harness import free_port, stop_process, wait_until
from policy import TEST_HOSTS, PolicyOrigin, PolicyProxy, access_rules, load_failure

ZONE = "bl.test"
LISTED = {"evil.test": "127.0.0.2", "bypassed.test": "127.0.0.2", "other.test": "127.0.0.9"}
HOSTS = TEST_HOSTS + ("evil.test", "m.evil.test", "www.shop.evil.test", "other.test", "clean.test",
                      "bypassed.test")


def udp_and_tcp_port(address="127.0.0.1"):
    """A port free for both UDP and TCP on the address."""
    for _ in range(50):
        port = free_port(address, kind=socket.SOCK_DGRAM)
        with socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET) as tcp:
            try:
                tcp.bind((address, port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free port")


class NameServer:
    """dnsmasq answering the blacklist zone on `address` (IPv4 or IPv6):
    listed names with their address, every other name of the zone with
    NXDOMAIN."""

    def __init__(self, records, address="127.0.0.1"):
        if not shutil.which("dnsmasq"):
            pytest.skip("dnsmasq (dnsmasq-base) is not installed: scripts/install-deps --tests")
        self.tmp = tempfile.TemporaryDirectory(prefix="qr-dns-")
        self.dir = Path(self.tmp.name)
        self.port = udp_and_tcp_port(address)
        self.logfile = self.dir / "queries.log"
        self.args = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                     f"--listen-address={address}", "--bind-interfaces", f"--port={self.port}",
                     f"--local=/{ZONE}/", f"--pid-file={self.dir / 'pid'}", "--log-queries",
                     f"--log-facility={self.logfile}"]
        if os.geteuid() == 0:
            self.args.append("--user=root")
        for name, address in records.items():
            self.args.append(f"--host-record={name}.{ZONE},{address}")

    def __enter__(self):
        self.proc = subprocess.Popen(self.args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not wait_until(lambda: "started" in self.log() or self.proc.poll() is not None, timeout=10) \
                or self.proc.poll() is not None:
            self.__exit__()
            raise RuntimeError("dnsmasq did not start: " + self.proc.stderr.read().decode(errors="replace"))
        return self

    def __exit__(self, *exc):
        stop_process(self.proc)
        self.proc.stderr.close()
        self.tmp.cleanup()

    def log(self):
        try:
            return self.logfile.read_text(errors="replace")
        except OSError:
            return ""

    def queries(self, name):
        """How often `name` was asked so far."""
        return len(re.findall(r"query\[A\] " + re.escape(name) + r" from", self.log()))


@pytest.fixture(scope="module")
def origin():
    with PolicyOrigin() as o:
        yield o


@pytest.fixture(scope="module")
def dns():
    with NameServer(LISTED) as server:
        yield server


@pytest.fixture(scope="module")
def proxy(dns):
    settings = {"enabled": True, "zone": ZONE, "listed_addresses": "127.0.0.2",
                "resolver": f"127.0.0.1:{dns.port}"}
    with PolicyProxy(hosts=HOSTS, access=access_rules(), dnsbl=settings) as p:
        yield p


def asked(dns, name, times=1):
    """Waits until dnsmasq logged `times` queries for name; the count."""
    wait_until(lambda: dns.queries(name) >= times, timeout=15)
    return dns.queries(name)


@pytest.mark.parametrize("host, query, status", [
    ("evil.test", "evil.test", 403),                # listed
    ("m.evil.test", "evil.test", 403),              # a one-letter label is no way round
    ("www.shop.evil.test", "evil.test", 403),       # the text after the second-last dot
    ("other.test", "other.test", 200),              # listed with an answer that does not mean listed
    ("clean.test", "clean.test", 200),              # not in the zone
])
def test_hosts_are_checked_by_their_domain(proxy, dns, origin, host, query, status):
    got = proxy.curl(origin.url("/echo", host=host))
    assert got.status == status, got
    assert asked(dns, f"{query}.{ZONE}") >= 1, dns.log()
    if status == 403:
        assert got.header("X-Template") == "blocked", got
        assert f"{host}:{origin.port}/echo is blocked".encode() in got.body, got
        record = proxy.wait_record(f"{host}:{origin.port}/echo", '"DNSBL 127.0.0.2"')
        assert record and "TCP_DENIED/403" in proxy.wait_record(f"{host}:{origin.port}/echo", extended=False)
        assert f"dnsbl: domain {host} is blacklisted" in proxy.log()
    else:
        assert got.body.startswith(b"GET /echo"), got


def test_answers_are_kept_listed_or_not(proxy, dns, origin):
    for host in ("clean.test", "evil.test"):
        proxy.curl(origin.url("/first", host=host))
        before = asked(dns, f"{host}.{ZONE}")
        proxy.curl(origin.url("/again", host=host))
        assert dns.queries(f"{host}.{ZONE}") == before, dns.log()


def test_no_look_up_for_the_interface_address_literals_or_a_bypass(proxy, dns, origin):
    assert proxy.curl("http://quillrook.cfg/urlbl").status == 200
    assert proxy.curl(origin.url("/echo", host="127.0.0.1")).status == 200
    bypassed = proxy.curl(origin.url("/echo", host="xx--bypass[d].bypassed.test"))
    assert bypassed.status == 200 and bypassed.body.startswith(b"GET /echo"), bypassed
    # a look-up that happens is logged at once: a plain request proves the log is current
    assert proxy.curl(origin.url("/echo", host="bypassed.test")).status == 403
    assert asked(dns, f"bypassed.test.{ZONE}") == 1
    log = dns.log()
    assert "quillrook.cfg" not in log and "127.0.0.1." + ZONE not in log and f"0.1.{ZONE}" not in log, log


def test_an_unreachable_resolver_fails_open(origin):
    settings = {"enabled": True, "zone": ZONE, "listed_addresses": "127.0.0.2",
                "resolver": f"127.0.0.1:{udp_and_tcp_port()}"}
    with PolicyProxy(hosts=HOSTS, access=access_rules(), dnsbl=settings) as proxy:
        got = proxy.curl(origin.url("/echo", host="evil.test"))
        assert got.status == 200 and got.body.startswith(b"GET /echo"), got


def test_a_resolver_on_ipv6(origin):
    with NameServer(LISTED, address="::1") as dns6:
        settings = {"enabled": True, "zone": ZONE, "listed_addresses": "127.0.0.2",
                    "resolver": f"[::1]:{dns6.port}"}
        with PolicyProxy(hosts=HOSTS, access=access_rules(), dnsbl=settings) as proxy:
            listed = proxy.curl(origin.url("/echo", host="evil.test"))
            assert listed.status == 403 and listed.header("X-Template") == "blocked", listed
            clean = proxy.curl(origin.url("/echo", host="clean.test"))
            assert clean.status == 200 and clean.body.startswith(b"GET /echo"), clean
        assert asked(dns6, f"evil.test.{ZONE}") == 1 and asked(dns6, f"clean.test.{ZONE}") == 1, dns6.log()
        assert f"query[A] evil.test.{ZONE} from ::1" in dns6.log(), dns6.log()


def test_a_malformed_resolver_refuses_the_configuration(tmp_path):
    output = load_failure(tmp_path, dnsbl={"enabled": True, "zone": ZONE, "resolver": "ns.example:53"})
    assert "dnsbl" in output and "ns.example:53" in output, output
