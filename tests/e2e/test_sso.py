"""Single sign-on through the real daemon: Negotiate with real Kerberos (a
private MIT realm, curl --proxy-negotiate) and NTLM relayed leg by leg to a
scripted authentication service (curl --proxy-ntlm and a raw client that
sends a POST body in the middle of the handshake)."""
import base64
import ctypes
import errno
import hashlib
import hmac
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
from contextlib import ExitStack, contextmanager
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from harness import Daemon, RawOrigin, ScriptedOrigin, body_bytes, read_head, stop_process, wait_until
from kdc_rig import REALM, Kdc, kdc_tools_present
from ldap_rig import ROOT_DN, ROOT_PASSWORD, Slapd
from ldap_rig import available as slapd_available
from policy import config, hosts_environment
from test_ssl_inspection import encrypted_passphrase

SERVICE_HOST = "quillrook-sso"
SERVICE_PORT = 8080
SSO_RULE = {"comment": "sso users", "client_ip": "127.0.0.1", "authenticate": True,
            "access": ["proxy", "transparent", "hostheader", "connect"]}
NOT_BOB = {"comment": "not bob", "client_ip": "127.0.0.1", "authenticate": True, "username": "^bob$"}


# ---- the authentication service ----

def ntlm_type2():
    """A minimal type-2 message: Unicode and NTLM, a fixed server challenge."""
    flags = 0x00000001 | 0x00000200 | 0x00008000
    return (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 48) + struct.pack("<I", flags)
            + b"\x01\x23\x45\x67\x89\xab\xcd\xef" + b"\0" * 8 + struct.pack("<HHI", 0, 0, 48))


def ntlm_names(message):
    """(domain, user) of a type-3 message."""
    def field(at):
        length, _, offset = struct.unpack_from("<HHI", message, at)
        raw = message[offset:offset + length]
        flags = struct.unpack_from("<I", message, 60)[0] if len(message) >= 64 else 0
        return raw.decode("utf-16-le") if flags & 1 else raw.decode("latin-1")
    return field(28), field(36)


def service_proof(secret, nonce, status, challenge, location):
    """What a service that holds the shared secret adds to each answer."""
    text = f"{nonce}\n{status}\n{challenge}\n{location}".encode()
    return hmac.new(secret, text, hashlib.sha256).hexdigest()


class NtlmService(ScriptedOrigin):
    """The outside authentication service, on a Unix socket at `path` or on
    its fixed TCP port at `address`: type 1 gets a type 2 in a 407, type 3
    gets 200 with the user (and, with `location`, the directory data).
    With `secret` every answer carries the proof of it; `claim` is the user
    an impostor names whatever the client sent. `legs` records (connection
    number, message type)."""

    def __init__(self, address=None, path=None, location="", secret=None, claim=None):
        super().__init__()
        self.listener.close()
        if path:
            self.listener = socket.socket(socket.AF_UNIX)
            self.listener.bind(str(path))
            self.port = None
        else:
            self.listener = socket.socket()
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind((address, SERVICE_PORT))
            self.port = SERVICE_PORT
        self.listener.listen(16)
        self.address, self.path = address, path
        self.location = location
        self.secret = secret
        self.claim = claim
        self.legs = []
        self.forwarded_for = []

    def send(self, conn, request, status, reason, challenge, extra=""):
        location = self.location if status == 200 else ""
        if location:
            extra += f"Location: {location}\r\n"
        nonce = request.headers.get("x-quillrook-nonce", "")
        if self.secret is not None:
            extra += f"X-Quillrook-Proof: {service_proof(self.secret, nonce, status, challenge, location)}\r\n"
        conn.sendall(f"HTTP/1.1 {status} {reason}\r\nProxy-Authenticate: {challenge}\r\n{extra}"
                     "Content-Length: 0\r\n\r\n".encode())

    def answer(self, conn, reader, request):
        value = request.headers.get("proxy-authorization", "")
        scheme, _, token = value.partition(" ")
        message = base64.b64decode(token) if scheme in ("NTLM", "Negotiate") else b""
        kind = message[8] if message.startswith(b"NTLMSSP\0") and len(message) > 8 else 0
        with self.lock:
            self.legs.append((request.connection, kind))
            self.forwarded_for.append(request.headers.get("x-forwarded-for"))
        if kind == 1:
            challenge = "NTLM " + base64.b64encode(ntlm_type2()).decode()
            self.send(conn, request, 407, "Proxy Authentication Required", challenge,
                      "Proxy-Connection: keep-alive\r\n")
            return True
        if kind == 3:
            domain, user = ntlm_names(message)
            self.send(conn, request, 200, "OK", self.claim or f"{domain}\\{user}")
            return True
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        return False


def private_network():
    """Moves this test process (and what it starts from now on) into a
    network namespace of its own with loopback up; False when it cannot.
    Each e2e file runs in a process of its own, so nothing else is moved."""
    clone_newnet = 0x40000000
    libc = ctypes.CDLL(None, use_errno=True)
    if os.geteuid() != 0 or libc.unshare(clone_newnet) != 0:
        return False
    return subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True).returncode == 0


def service_address():
    """A loopback address on which the service's fixed port is free; None
    when it is taken on every one (a wildcard listener)."""
    for last in range(1, 40):
        address = f"127.0.0.{last}"
        with socket.socket() as probe:
            # as the service binds: connections of an earlier test still in
            # TIME_WAIT do not make the port busy
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind((address, SERVICE_PORT))
                return address
            except OSError as e:
                if e.errno != errno.EADDRINUSE:
                    raise
    return None


# ---- the daemon ----

@contextmanager
def sso_daemon(*extra, env_extra=None, hosts=None, access=None, service=None, **sections):
    """The daemon with NTLM and Negotiate offered and one rule that wants a
    log-in; `hosts` maps names to addresses for the daemon alone. A
    `service` on a Unix socket is named in the access section, one on TCP
    by the service's host name."""
    with ExitStack() as stack:
        tmp = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="qr-sso-")))
        settings = {"ntlm_enabled": True, "allow": [SSO_RULE]}
        hosts = dict(hosts or {})
        if service is not None and service.path:
            settings["sso_service_socket"] = str(service.path)
        elif service is not None:
            hosts.setdefault(SERVICE_HOST, service.address)
        settings.update(access or {})
        path = config(tmp / "config.xml", access=settings, **sections)
        env = hosts_environment(tmp, hosts=())
        lines = "".join(f"{address} {name}\n" for name, address in hosts.items())
        Path(env["NSS_WRAPPER_HOSTS"]).write_text("127.0.0.1 localhost\n" + lines)
        env.update(env_extra or {})
        daemon = stack.enter_context(Daemon(*extra, config=path, env=env, loglevel=0x7fffffff))
        yield daemon


def share_secret(daemon, secret):
    """The shared secret in the daemon's state directory, as an
    administrator puts it there."""
    path = daemon.home / "sso-secret"
    path.write_bytes(secret + b"\n")
    path.chmod(0o600)


def curl(port, url, *args, env=None, timeout=20):
    """curl through the proxy (verbose); (status, verbose text, body)."""
    command = ["curl", "-sv", "--max-time", str(timeout), "-x", f"http://localhost:{port}", *args, url]
    result = subprocess.run(command, capture_output=True, env=env, timeout=timeout + 10)
    text = result.stderr.decode(errors="replace")
    statuses = re.findall(r"^< HTTP/1\.[01] (\d{3})", text, re.M)
    return (int(statuses[-1]) if statuses else None), text, result.stdout


def access_lines(daemon, needle):
    return [line for line in daemon.access().splitlines() if needle in line]


def logged_users(daemon):
    """The user of each access-log line, by the URL's path: the word after
    the URL."""
    users = {}
    for line in daemon.access().splitlines():
        words = line.split()
        for url, user in zip(words, words[1:]):
            if url.startswith("http://"):
                users[urlsplit(url).path] = user
    return users


# ---- Negotiate with Kerberos ----

needs_kdc = pytest.mark.skipif(not kdc_tools_present(), reason="krb5-kdc and krb5-user are needed (scripts/install-deps --tests)")


@pytest.fixture(scope="module")
def kdc():
    with Kdc({"alice": "alicepw", "bob": "bobpw"}) as realm:
        yield realm


@needs_kdc
def test_negotiate_with_kerberos_ticket_is_logged_as_the_principal(kdc):
    origin = RawOrigin()
    env = dict(kdc.variables(), KRB5_KTNAME=str(kdc.keytab))
    with origin, sso_daemon("-K", kdc.service, env_extra=env) as daemon:
        client = dict(kdc.env(), KRB5CCNAME=f"FILE:{kdc.kinit('alice')}")
        status, text, body = curl(daemon.port, origin.url("/cl/100"), "--proxy-negotiate", "-U", ":", env=client)
        assert status == 200, text
        assert body == body_bytes(100)
        # a principal of the default realm goes by its local name
        assert wait_until(lambda: access_lines(daemon, " alice@127.0.0.1 "), timeout=10), daemon.access()
        assert f"alice@{REALM}@" not in daemon.access()
        log = daemon.log()
        assert "kerberos: Negotiate" in log and f"principal alice@{REALM} is the local user alice" in log
        # no token reaches the log, not even the debug dumps
        token = re.search(r"Proxy-Authorization: Negotiate (\S+)", text).group(1)
        assert token[:40] not in log
        assert "Proxy-Authorization: (removed)" in log


@needs_kdc
def test_negotiate_without_keytab_is_challenged(kdc):
    origin = RawOrigin()
    with origin, sso_daemon("-K", kdc.service, env_extra=dict(kdc.variables(), KRB5_KTNAME=str(kdc.dir / "missing"))) \
            as daemon:
        client = dict(kdc.env(), KRB5CCNAME=f"FILE:{kdc.kinit('bob')}")
        status, text, _ = curl(daemon.port, origin.url("/cl/10"), "--proxy-negotiate", "-U", ":", env=client)
        assert status == 407, text
        assert origin.count("/cl/10") == 0
        assert wait_until(lambda: "kerberos: not setup" in daemon.log())
        assert "CAN NOT attempt alternative authentication to quillrook-sso" in daemon.log()


@needs_kdc
def test_negotiate_ticket_for_another_service_is_refused(kdc):
    """A keytab that holds no key for the ticket's service: the acceptor
    refuses the token, nothing gets through."""
    origin = RawOrigin()
    with Kdc({"carol": "carolpw"}, service_host="proxy.other") as other:
        env = dict(kdc.variables(), KRB5_KTNAME=str(other.keytab))
        with origin, sso_daemon("-K", other.service, env_extra=env) as daemon:
            client = dict(kdc.env(), KRB5CCNAME=f"FILE:{kdc.kinit('alice')}")
            status, text, _ = curl(daemon.port, origin.url("/cl/10"), "--proxy-negotiate", "-U", ":", env=client)
            assert status == 407, text
            assert origin.count("/cl/10") == 0
            # refused by the acceptor, with or without an error token for the client
            assert wait_until(lambda: "Kerberos: gss_accept_sec_context()" in daemon.log()), daemon.log()[-3000:]


@needs_kdc
@pytest.mark.parametrize("default_realm, user, status", [(REALM, "bob", 407), ("OTHER.QR", f"bob@{REALM}", 200)])
def test_negotiate_principal_is_local_only_in_the_default_realm(kdc, tmp_path, default_realm, user, status):
    """A deny rule for bob holds for bob's ticket of the default realm; a
    principal of any other realm keeps its realm and is nobody local."""
    conf = tmp_path / "krb5.conf"
    conf.write_text((kdc.dir / "krb5.conf").read_text().replace(f"default_realm = {REALM}",
                                                                 f"default_realm = {default_realm}"))
    env = dict(kdc.variables(), KRB5_KTNAME=str(kdc.keytab), KRB5_CONFIG=str(conf))
    origin = RawOrigin()
    with origin, sso_daemon("-K", kdc.service, env_extra=env, access={"deny": [NOT_BOB]}) as daemon:
        client = dict(kdc.env(), KRB5CCNAME=f"FILE:{kdc.kinit('bob')}")
        code, text, _ = curl(daemon.port, origin.url("/cl/10"), "--proxy-negotiate", "-U", ":", env=client)
        assert code == status, text
        if status == 200:
            assert wait_until(lambda: access_lines(daemon, f" {user}@127.0.0.1 "), timeout=10), daemon.access()
        else:
            assert origin.count("/cl/10") == 0
            assert wait_until(lambda: f"NTLM user [{user}] denied by access restrictions" in daemon.log()), \
                daemon.log()[-5000:]


BROWSER_DIR = Path(__file__).resolve().parent / "browser"


@needs_kdc
@pytest.mark.skipif(not (Path("/usr/bin/chromium").exists()
                         and (BROWSER_DIR / "node_modules" / "playwright-core").is_dir()),
                    reason="chromium and playwright-core (tests/e2e/browser: npm ci) are needed")
def test_chromium_logs_in_with_negotiate(kdc):
    origin = RawOrigin()
    env = dict(kdc.variables(), KRB5_KTNAME=str(kdc.keytab))
    with origin, sso_daemon("-K", kdc.service, env_extra=env, hosts={"origin.test": "127.0.0.1"}) as daemon:
        browser_env = dict(kdc.env(), KRB5CCNAME=f"FILE:{kdc.kinit('bob')}", QR_PROXY_PORT=str(daemon.port),
                           QR_URL=origin.url("/page", host="origin.test"))
        done = subprocess.run(["node", "sso/negotiate.mjs"], cwd=BROWSER_DIR, env=browser_env, capture_output=True,
                              text=True, timeout=150)
        lines = done.stdout.strip().splitlines()
        assert lines, done.stderr[-3000:]
        report = json.loads(lines[-1])
        assert report["status"] == 200 and report["body"] == "hello\n", report
        assert wait_until(lambda: access_lines(daemon, "/page bob@127.0.0.1"), timeout=10), daemon.access()
        # The page met the first challenge (once the case that failed now and
        # then, when it came before the browser's own requests).
        records = [line for line in daemon.access().splitlines() if line and not line.startswith("#")]
        assert " TCP_DENIED/407 " in records[0] and "/page -" in records[0], records


# ---- NTLM through the authentication service ----

@pytest.fixture
def socket_dir():
    # short: a Unix socket's path has room for about a hundred bytes
    with tempfile.TemporaryDirectory(prefix="qr-sso-") as directory:
        yield Path(directory)


@pytest.fixture
def service(socket_dir):
    with NtlmService(path=socket_dir / "sso.sock", location="cn=alice,ou=staff,dc=corp,dc=example;staff,web") as svc:
        yield svc


def tcp_address():
    address = service_address()
    if address is None and private_network():
        address = service_address()
    if address is None:
        pytest.skip(f"port {SERVICE_PORT} is taken on every loopback address")
    return address


def test_ntlm_three_legs_on_one_connection(service):
    origin = RawOrigin()
    with origin, sso_daemon(service=service) as daemon:
        status, text, body = curl(daemon.port, origin.url("/cl/64"), "--proxy-ntlm", "-U", "CORP\\alice:pw")
        assert status == 200, text
        assert body == body_bytes(64)
        # type 1 and type 3 on one service connection, one client connection
        assert service.legs == [(1, 1), (1, 3)]
        assert service.forwarded_for == ["127.0.0.1", "127.0.0.1"]
        assert text.count("Connected to") == 1 and "Re-using existing connection" in text, text
        assert origin.count("/cl/64") == 1
        assert wait_until(lambda: access_lines(daemon, "alice@127.0.0.1"), timeout=10), daemon.access()
        log = daemon.log()
        assert "[ldapinfo:cn=alice,ou=staff,dc=corp,dc=example;staff,web]" in log
        challenge = base64.b64encode(ntlm_type2()).decode()
        assert challenge not in log


def type1_message():
    return b"NTLMSSP\0" + struct.pack("<I", 1) + struct.pack("<I", 0x00000001 | 0x00000200) + b"\0" * 16


def type3_message(domain, user):
    domain, user = domain.encode("utf-16-le"), user.encode("utf-16-le")
    at = 64
    buffers = [(0, at), (0, at), (len(domain), at), (len(user), at + len(domain)),
               (0, at + len(domain) + len(user)), (0, at + len(domain) + len(user))]
    return (b"NTLMSSP\0" + struct.pack("<I", 3) + b"".join(struct.pack("<HHI", n, n, o) for n, o in buffers)
            + struct.pack("<I", 1) + domain + user)


class RawClient:
    """One client connection to the proxy that writes every byte itself."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.reader = self.sock.makefile("rb")

    def send(self, method, url, message=None, body=b"", host="origin"):
        """One request (with NTLM `message` when given); (status, head, body).
        An origin-form `url` (a path) is a transparent request to `host`,
        with the credentials in Authorization."""
        field = "Authorization" if url.startswith("/") else "Proxy-Authorization"
        auth = f"{field}: NTLM {base64.b64encode(message).decode()}\r\n" if message else ""
        framing = f"Content-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n" if body else ""
        self.sock.sendall(f"{method} {url} HTTP/1.1\r\nHost: {host}\r\n{auth}{framing}\r\n".encode() + body)
        head = read_head(self.reader)
        if not head:
            return None, [], b""
        length = next((int(line.split(":", 1)[1]) for line in head if line.lower().startswith("content-length:")), 0)
        return int(head[0].split()[1]), head, self.reader.read(length)

    def close(self):
        self.reader.close()
        self.sock.close()


def test_ntlm_post_in_the_middle_of_the_handshake_reaches_the_origin_once(service):
    """A client that sends its body with every leg: the body of the
    challenged request is read and dropped, the one of the last request
    goes to the origin."""
    origin = RawOrigin()
    body = body_bytes(1 << 20, seed=7)
    with origin, sso_daemon(service=service) as daemon:
        client = RawClient(daemon.port)
        try:
            status, head, _ = client.send("POST", origin.url("/echo"), type1_message(), body)
            assert status == 407, head
            assert any(line.startswith("Proxy-Authenticate: NTLM ") for line in head), head
            status, head, answer = client.send("POST", origin.url("/echo"), type3_message("CORP", "bob"), body)
            assert status == 200, head
            assert answer == body
        finally:
            client.close()
        assert [len(r.body) for r in origin.requests] == [len(body)]
        assert service.legs == [(1, 1), (1, 3)]
        assert wait_until(lambda: access_lines(daemon, "bob@127.0.0.1"), timeout=10), daemon.access()


def test_ntlm_with_curl_post(service):
    """curl holds its body back until the handshake is done."""
    origin = RawOrigin()
    body = body_bytes(1 << 20, seed=3)
    with origin, tempfile.NamedTemporaryFile() as data, sso_daemon(service=service) as daemon:
        data.write(body)
        data.flush()
        status, text, answer = curl(daemon.port, origin.url("/echo"), "--proxy-ntlm", "-U", "CORP\\alice:pw",
                                    "--data-binary", f"@{data.name}", "-H", "Content-Type: application/octet-stream")
        assert status == 200, text
        assert answer == body
        assert [len(r.body) for r in origin.requests] == [len(body)]


SECRET = b"the shared secret of the test service"


@pytest.fixture
def tcp_service():
    with NtlmService(address=tcp_address(), secret=SECRET) as svc:
        yield svc


def test_impostor_on_the_service_port_logs_nobody_in():
    """Any local account can listen on the service's TCP port while the
    service does not: without a shared secret the port is never asked."""
    origin = RawOrigin()
    with NtlmService(address=tcp_address(), claim="CORP\\administrator") as impostor, origin, \
            sso_daemon(service=impostor) as daemon:
        status, text, _ = curl(daemon.port, origin.url("/cl/10"), "--proxy-ntlm", "-U", "CORP\\alice:pw")
        assert status == 407, text
        assert impostor.legs == []
        assert origin.count("/cl/10") == 0
        assert "administrator" not in daemon.access()


@pytest.mark.parametrize("secret, status", [(SECRET, 200), (b"the secret of somebody else", 407), (None, 407)])
def test_service_on_tcp_proves_the_shared_secret(secret, status):
    """With the secret in the state directory the TCP service is asked, and
    every answer must prove it: a service that cannot never gets the
    client's answer to the challenge, nor logs anyone in."""
    origin = RawOrigin()
    with NtlmService(address=tcp_address(), secret=secret, claim="CORP\\administrator") as svc, origin, \
            sso_daemon(service=svc) as daemon:
        share_secret(daemon, SECRET)
        code, text, _ = curl(daemon.port, origin.url("/cl/10"), "--proxy-ntlm", "-U", "CORP\\alice:pw")
        assert code == status, text
        if status == 200:
            assert svc.legs == [(1, 1), (1, 3)]
            assert wait_until(lambda: access_lines(daemon, "administrator@127.0.0.1"), timeout=10), daemon.access()
        else:
            assert svc.legs == [(1, 1)]
            assert origin.count("/cl/10") == 0
            assert wait_until(lambda: "answer without a valid proof of the shared secret" in daemon.log())


@pytest.mark.skipif(os.geteuid() != 0, reason="the impostor runs as another account")
def test_socket_service_of_another_account_is_not_believed(socket_dir):
    """Whoever listens on the socket must be root (or the account the
    administrator named): another account's listener hears nothing."""
    impostor = """if True:
        import socket, sys
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(sys.argv[1])
        listener.listen(4)
        print("listening", flush=True)
        while True:
            conn, _ = listener.accept()
            data = conn.recv(65536)
            with open(sys.argv[2], "a") as heard:
                heard.write(f"{len(data)}\\n")
            if data:
                conn.sendall(b"HTTP/1.1 200 OK\\r\\nProxy-Authenticate: CORP\\\\administrator\\r\\n\\r\\n")
            conn.close()
    """
    socket_dir.chmod(0o777)
    path, heard = socket_dir / "sso.sock", socket_dir / "heard"
    heard.touch(mode=0o666)
    heard.chmod(0o666)
    proc = subprocess.Popen([sys.executable, "-c", impostor, str(path), str(heard)], user="nobody",
                            stdout=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == b"listening\n"
        origin = RawOrigin()
        with origin, sso_daemon(access={"sso_service_socket": str(path)}) as daemon:
            status, text, _ = curl(daemon.port, origin.url("/cl/10"), "--proxy-ntlm", "-U", "CORP\\alice:pw")
            assert status == 407, text
            assert origin.count("/cl/10") == 0
            assert wait_until(lambda: "is not trusted" in daemon.log()), daemon.log()[-3000:]
        # it was connected to, and told nothing
        assert heard.read_text().split() == ["0"], heard.read_text()
    finally:
        stop_process(proc)


def test_service_not_on_loopback_is_not_believed(tcp_service):
    """The service's name resolves to an address nobody allowed: never asked."""
    origin = RawOrigin()
    with origin, sso_daemon(hosts={SERVICE_HOST: "0.0.0.0"}) as daemon:
        share_secret(daemon, SECRET)
        status, text, _ = curl(daemon.port, origin.url("/cl/10"), "--proxy-ntlm", "-U", "CORP\\alice:pw")
        assert status == 407, text
        assert tcp_service.legs == []
        assert origin.count("/cl/10") == 0
        assert wait_until(lambda: "which is neither loopback nor an allowed address" in daemon.log())


def test_service_at_an_address_the_administrator_allowed(tcp_service):
    """0.0.0.0 reaches this machine: allowed by the setting, the service is asked."""
    if tcp_service.address != "127.0.0.1":
        pytest.skip("0.0.0.0 reaches the service only on 127.0.0.1")
    origin = RawOrigin()
    with origin, sso_daemon(hosts={SERVICE_HOST: "0.0.0.0"}, access={"sso_service_addresses": "0.0.0.0"}) as daemon:
        share_secret(daemon, SECRET)
        status, text, _ = curl(daemon.port, origin.url("/cl/10"), "--proxy-ntlm", "-U", "CORP\\alice:pw")
        assert status == 200, text
        assert tcp_service.legs == [(1, 1), (1, 3)]


def test_service_unresolvable_gives_407_at_once():
    origin = RawOrigin()
    with origin, sso_daemon() as daemon:
        status, text, _ = curl(daemon.port, origin.url("/cl/10"), "--proxy-ntlm", "-U", "CORP\\alice:pw")
        assert status == 407, text
        # the final challenge offers Basic alone and ends the connection
        offers = re.findall(r"^< Proxy-Authenticate: (\S+)", text, re.M)
        assert offers and offers[-1] == "Basic", text
        log = daemon.log()
        assert "kerberos: not setup" in log and "CAN NOT attempt alternative authentication" in log


def test_identity_stays_with_the_connection_and_new_credentials_are_verified_again(service):
    """After the handshake, requests without credentials go on as the user;
    new NTLM credentials on the same connection start a handshake of their
    own instead of passing on the earlier identity."""
    origin = RawOrigin()
    with origin, sso_daemon(service=service) as daemon:
        client = RawClient(daemon.port)
        try:
            assert client.send("GET", origin.url("/cl/1"), type1_message())[0] == 407
            assert client.send("GET", origin.url("/cl/2"), type3_message("CORP", "alice"))[0] == 200
            assert client.send("GET", origin.url("/cl/3"))[0] == 200
            # a new type 1 is challenged again, not let through as alice
            status, head, _ = client.send("GET", origin.url("/cl/4"), type1_message())
            assert status == 407, head
            assert client.send("GET", origin.url("/cl/5"), type3_message("CORP", "carol"))[0] == 200
        finally:
            client.close()
        assert [r.path for r in origin.requests] == ["/cl/2", "/cl/3", "/cl/5"]
        assert service.legs == [(1, 1), (1, 3), (2, 1), (2, 3)]
        assert wait_until(lambda: len(access_lines(daemon, "/cl/")) == 3, timeout=10), daemon.access()
        users = [("alice" if "alice@127.0.0.1" in line else "carol" if "carol@127.0.0.1" in line else "?")
                 for line in access_lines(daemon, "/cl/")]
        assert users == ["alice", "alice", "carol"], daemon.access()


@pytest.mark.skipif(not slapd_available(), reason="slapd and ldap-utils are needed (scripts/install-deps)")
def test_ntlm_users_of_the_directory_domain_go_by_their_login(tcp_service):
    """With a directory that serves the domain CORP, the NTLM identity
    CORP\\user is the directory login: the deny rule for bob holds however
    the client spells domain and name, alice is logged as alice, and a
    domain no directory serves keeps its qualifier."""
    with Slapd() as slapd, tempfile.TemporaryDirectory(prefix="qr-sso-home-") as home:
        record = {"comment": "corp", "server": "127.0.0.1", "port": slapd.port, "base_dn": "ou=corp,dc=example",
                  "domain": "CORP", "bind_dn": ROOT_DN, "bind_password": encrypted_passphrase(home, ROOT_PASSWORD),
                  "login_attributes": "uid", "user_filter": "&(objectClass=inetOrgPerson)"}
        origin = RawOrigin()
        with origin, sso_daemon(service=tcp_service, env_extra={"QUILLROOK_HOME": home}, access={"deny": [NOT_BOB]},
                                ldap={"enabled": True, "directory": [record]}) as daemon:
            share_secret(daemon, SECRET)
            outcome = {}
            for n, (domain, user) in enumerate([("CORP", "bob"), ("corp", "BOB"), ("CORP", "alice"),
                                                ("corp", "Alice"), ("OTHER", "alice")]):
                client = RawClient(daemon.port)
                try:
                    assert client.send("GET", origin.url(f"/u{n}"), type1_message())[0] == 407
                    outcome[f"{domain}\\{user}"] = client.send("GET", origin.url(f"/u{n}"),
                                                               type3_message(domain, user))[0]
                finally:
                    client.close()
            assert outcome == {"CORP\\bob": 407, "corp\\BOB": 407, "CORP\\alice": 200, "corp\\Alice": 200,
                               "OTHER\\alice": 200}, outcome
            assert [r.path for r in origin.requests] == ["/u2", "/u3", "/u4"]
            assert wait_until(lambda: len(logged_users(daemon)) == 5, timeout=10), daemon.access()
            assert logged_users(daemon) == {"/u0": "-", "/u1": "-", "/u2": "alice@127.0.0.1",
                                            "/u3": "alice@127.0.0.1", "/u4": "OTHER\\alice@127.0.0.1"}, \
                daemon.access()


def test_transparent_client_is_challenged_with_401(service):
    """A transparent request to the proxy's own name: 401 and
    WWW-Authenticate, its answer read from Authorization."""
    with sso_daemon(service=service) as daemon:
        client = RawClient(daemon.port)
        try:
            status, head, _ = client.send("GET", "/", type1_message(), host="localhost")
            assert status == 401, head
            assert any(line.startswith("WWW-Authenticate: NTLM ") for line in head), head
            assert not any(line.startswith("Proxy-Authenticate") for line in head), head
            client.send("GET", "/", type3_message("CORP", "dave"), host="localhost")
        finally:
            client.close()
        assert service.legs == [(1, 1), (1, 3)]
        assert wait_until(lambda: "[user:CORP\\\\dave]" in daemon.log() or "[user:CORP\\dave]" in daemon.log())
