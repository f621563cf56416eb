"""CONNECT tunnels and next hops through the real daemon: direct, through an
upstream HTTP proxy (squid, with and without Basic authentication), through
SOCKS4 and SOCKS5 servers (dante, SOCKS5 with a user name and password),
each to a loopback TLS origin that curl verifies end to end. Refusals by the
upstream end in the error page and never in a tunnel."""
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
from contextlib import ExitStack
from pathlib import Path

import pytest

from harness import (CONFIG_FILE, Daemon, LoopbackServer, RawOrigin, TlsOrigin, free_port, split_response,
                     wait_for_port, wait_until)

SQUID = shutil.which("squid") or "/usr/sbin/squid"
DANTED = shutil.which("danted") or "/usr/sbin/danted"
NCSA_AUTH = "/usr/lib/squid/basic_ncsa_auth"
PAM_WRAPPER = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so"
PAM_MATRIX = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so"

pytestmark = pytest.mark.skipif(
    not all(os.path.exists(p) for p in (SQUID, DANTED, NCSA_AUTH, PAM_WRAPPER, PAM_MATRIX)),
    reason="squid, dante-server and libpam-wrapper are needed (scripts/install-deps --tests)")

PROXY_USER, PROXY_PASSWORD = "tunneler", "s3cret:pass"
SOCKS_USER, SOCKS_PASSWORD = "sockuser", "sockpass"


class Peer:
    """A peer server process with its own temporary directory."""

    def __init__(self, name):
        self.tmp = tempfile.TemporaryDirectory(prefix=f"qr-{name}-")
        self.dir = Path(self.tmp.name)
        self.port = free_port()
        self.proc = None

    def run(self, args, env=None):
        self.out = open(self.dir / "stdout.txt", "wb")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, cwd=self.dir,
                                     env=None if env is None else {**os.environ, **env})
        if not wait_for_port(self.port, timeout=20):
            output = (self.dir / "stdout.txt").read_text(errors="replace")
            self.stop()
            raise RuntimeError(f"{args[0]} did not listen:\n{output}")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.out.close()
        self.tmp.cleanup()

    def text(self, name):
        try:
            return (self.dir / name).read_text(errors="replace")
        except OSError:
            return ""


def start_squid(denied_port, auth, hosts=()):
    """`hosts`: names squid resolves to 127.0.0.1 from a private hosts file."""
    peer = Peer("squid")
    d = peer.dir
    lines = [
        f"http_port 127.0.0.1:{peer.port}",
        f"pid_filename {d}/squid.pid",
        f"cache_log {d}/cache.log",
        f"access_log stdio:{d}/access.log",
        "cache_store_log none",
        "cache deny all",
        "cache_mem 1 MB",
        f"coredump_dir {d}",
        "netdb_filename none",
        "pinger_enable off",
        "shutdown_lifetime 0 seconds",
        f"acl refused_port port {denied_port}",
        "http_access deny CONNECT refused_port",
    ]
    if hosts:
        (d / "hosts").write_text("".join(f"127.0.0.1 {name}\n" for name in hosts))
        lines.append(f"hosts_file {d}/hosts")
    if auth:
        hashed = subprocess.run(["openssl", "passwd", "-apr1", PROXY_PASSWORD], capture_output=True,
                                text=True, check=True).stdout.strip()
        (d / "passwd").write_text(f"{PROXY_USER}:{hashed}\n")
        lines += [f"auth_param basic program {NCSA_AUTH} {d}/passwd",
                  "auth_param basic children 2",
                  "auth_param basic realm upstream",
                  "acl authenticated proxy_auth REQUIRED",
                  "http_access allow authenticated"]
    else:
        lines.append("http_access allow localhost")
    lines.append("http_access deny all")
    (d / "squid.conf").write_text("\n".join(lines) + "\n")
    # squid drops to its own account, which must write its logs here
    try:
        account = pwd.getpwnam("proxy")
        for path in d.iterdir():
            os.chown(path, account.pw_uid, account.pw_gid)
        os.chown(d, account.pw_uid, account.pw_gid)
    except KeyError:
        os.chmod(d, 0o777)
    return peer.run([SQUID, "-N", "-f", str(d / "squid.conf")])


def start_dante(denied_port):
    """SOCKS4 without authentication; SOCKS5 offered both methods is made to
    use a user name and password, checked by PAM against a user list the
    test writes. pam_wrapper points danted's PAM at the peer's own service
    directory, so nothing outside it is written."""
    peer = Peer("dante")
    d = peer.dir
    os.chmod(d, 0o755)
    service = "qr-socks"
    passdb = d / "passdb"
    passdb.write_text(f"{SOCKS_USER}:{SOCKS_PASSWORD}:{service}\n")
    os.chmod(passdb, 0o644)
    (d / "pam.d").mkdir(mode=0o755)
    (d / "pam.d" / service).write_text(f"auth required {PAM_MATRIX} passdb={passdb}\n"
                                       f"account required {PAM_MATRIX} passdb={passdb}\n")
    (d / "danted.conf").write_text(f"""logoutput: {d}/danted.log
internal: 127.0.0.1 port = {peer.port}
external: 127.0.0.1
socksmethod: pam.username none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks block {{ from: 0.0.0.0/0 to: 127.0.0.1/32 port = {denied_port} log: connect error }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 pam.servicename: {service} log: connect error }}
""")
    env = {"LD_PRELOAD": PAM_WRAPPER, "PAM_WRAPPER": "1", "PAM_WRAPPER_SERVICE_DIR": str(d / "pam.d")}
    return peer.run([DANTED, "-f", str(d / "danted.conf"), "-p", str(d / "danted.pid"), "-N", "1"], env=env)


def daemon_config(workdir, forward=None):
    """The bundled configuration with CONNECT allowed to any port and,
    when given, one forwarding rule."""
    text = Path(CONFIG_FILE).read_text()
    text = text.replace("<cportrange>443,563</cportrange>", "<cportrange>1-65535</cportrange>")
    if forward:
        rule = "".join(f"<{k}>{v}</{k}>" for k, v in {
            "enabled": "true", "comment": "", "profiles": "", "host": "127.0.0.1",
            "user": forward.get("user", ""), "password": forward.get("password", ""),
            "domain": forward.get("domain", ""),
            "port": forward["port"], "icp": 0, "icp_port": 3130, "method": forward["method"],
            "protocols": 7}.items())
        old = "<enabled>false</enabled>\n    <carp>0</carp>"
        assert old in text
        text = text.replace(old, "<enabled>true</enabled>\n    <carp>0</carp>", 1)
        text = text.replace("<carp_modulus>0</carp_modulus>\n  </forward>",
                            f"<carp_modulus>0</carp_modulus>\n    <forward>{rule}</forward>\n  </forward>", 1)
    path = Path(workdir) / "config.xml"
    path.write_text(text)
    return path


@pytest.fixture(scope="module")
def world():
    """Origins, upstreams and one daemon per next hop; all stopped at the end."""
    with ExitStack() as stack:
        tmp = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="qr-connect-")))
        cert, key = tmp / "cert.pem", tmp / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                        "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        w = {"cert": cert}
        w["origin"] = stack.enter_context(TlsOrigin(cert, key))
        w["refused_origin"] = stack.enter_context(TlsOrigin(cert, key))
        w["http_origin"] = stack.enter_context(RawOrigin())
        refused = w["refused_origin"].port
        squid = start_squid(refused, auth=False)
        stack.callback(squid.stop)
        squid_auth = start_squid(refused, auth=True)
        stack.callback(squid_auth.stop)
        dante = start_dante(refused)
        stack.callback(dante.stop)
        w.update(squid=squid, squid_auth=squid_auth, dante=dante)
        hops = {
            "direct": None,
            "squid": {"method": 0, "port": squid.port},
            "squid-auth": {"method": 0, "port": squid_auth.port, "user": PROXY_USER,
                           "password": PROXY_PASSWORD},
            "squid-auth-wrong": {"method": 0, "port": squid_auth.port, "user": PROXY_USER,
                                 "password": "wrong"},
            "squid-connect": {"method": 3, "port": squid.port},
            "socks4": {"method": 1, "port": dante.port},
            "socks5": {"method": 2, "port": dante.port, "user": SOCKS_USER, "password": SOCKS_PASSWORD},
            "socks5-nocredentials": {"method": 2, "port": dante.port},
        }
        w["daemons"] = {}
        for name, forward in hops.items():
            workdir = tmp / name
            workdir.mkdir()
            config = daemon_config(workdir, forward)
            w["daemons"][name] = stack.enter_context(Daemon(config=config))
        yield w


def curl_https(world, hop, port, path="/"):
    proxy = world["daemons"][hop]
    return subprocess.run(["curl", "-sS", "--max-time", "20", "--cacert", str(world["cert"]),
                           "-x", f"http://127.0.0.1:{proxy.port}", f"https://127.0.0.1:{port}{path}"],
                          capture_output=True, timeout=30)


def raw_connect(proxy, port):
    """A CONNECT by hand: the proxy's whole answer until it closes (a
    time-out instead of the close fails)."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=20) as s:
        s.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        return b"".join(iter(lambda: s.recv(65536), b""))


@pytest.mark.parametrize("hop", ["direct", "squid", "squid-auth", "squid-connect", "socks4", "socks5"])
def test_https_through_each_next_hop(world, hop):
    origin = world["origin"]
    before = origin.accepted
    out = curl_https(world, hop, origin.port, f"/{hop}")
    assert out.returncode == 0, out.stderr
    assert out.stdout == f"tls origin {origin.port} /{hop}".encode()
    assert origin.accepted == before + 1
    proxy = world["daemons"][hop]
    logged = re.compile(rf"TCP_MISS/200 \d+ CONNECT \S*127\.0\.0\.1:{origin.port}\b")
    assert wait_until(lambda: logged.search(proxy.access()))


def test_upstreams_really_carried_the_tunnels(world):
    port = world["origin"].port
    for hop in ["squid", "squid-auth"]:
        curl_https(world, hop, port, "/check")
    assert wait_until(lambda: f"CONNECT 127.0.0.1:{port}" in world["squid"].text("access.log"))
    # the authenticated upstream logs the user the proxy presented
    assert wait_until(lambda: f"{PROXY_USER} HIER_DIRECT" in world["squid_auth"].text("access.log"))
    for hop in ["socks4", "socks5"]:
        curl_https(world, hop, port, "/check")
    log = world["dante"].text("danted.log")
    assert f"127.0.0.1.{port}" in log
    assert f"pam.username%{SOCKS_USER}@" in log


@pytest.mark.parametrize("hop, port_of", [
    ("squid", "refused_origin"),           # squid denies the CONNECT with 403
    ("squid-auth-wrong", "origin"),        # 407 again after the one authenticated retry
    ("squid-connect", "refused_origin"),   # the CONNECT of a next hop, refused
    ("socks4", "refused_origin"),          # SOCKS4 request rejected
    ("socks5", "refused_origin"),          # SOCKS5 connect refused by rule
    ("socks5-nocredentials", "origin"),    # server wants a password the proxy lacks
    ("direct", None),                      # nothing listens
])
def test_refused_upstream_gives_error_page_and_no_tunnel(world, hop, port_of):
    origin = world[port_of] if port_of else None
    port = origin.port if origin else free_port()
    before = origin.accepted if origin else 0
    answer = raw_connect(world["daemons"][hop], port)
    status, headers, body = split_response(answer)
    assert status == 503, answer[:200]
    assert b"200 Connection Established" not in answer
    assert body, "the error page has a body"
    if origin:
        assert origin.accepted == before
    proxy = world["daemons"][hop]
    logged = re.compile(rf"TCP_CONNECTION_FAILED/503 \d+ CONNECT \S*127\.0\.0\.1:{port}\b")
    assert wait_until(lambda: logged.search(proxy.access()))


def test_plain_http_through_each_next_hop(world):
    origin = world["http_origin"]
    for hop in ["squid", "squid-connect", "socks4", "socks5"]:
        proxy = world["daemons"][hop]
        out = subprocess.run(["curl", "-sS", "--max-time", "20", "-x", f"http://127.0.0.1:{proxy.port}",
                              f"http://127.0.0.1:{origin.port}/{hop}"], capture_output=True, timeout=30)
        assert out.returncode == 0 and out.stdout == b"hello\n", (hop, out.stderr)
        assert origin.requests[-1].target in (f"/{hop}", f"http://127.0.0.1:{origin.port}/{hop}")


class Farewell(LoopbackServer):
    """Says "bye" to each connection and closes it."""

    def serve(self, conn):
        conn.sendall(b"bye")


def test_tunnel_ends_when_the_origin_closes(world):
    """The origin closing its side ends the tunnel: the client sees the close."""
    with Farewell() as origin:
        data = raw_connect(world["daemons"]["socks5"], origin.port)
    assert data.startswith(b"HTTP/1.1 200 Connection Established\r\n")
    assert data.endswith(b"\r\n\r\nbye")
