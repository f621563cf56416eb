"""HTTPS inspection with real TLS origins on loopback: the proxy's own
authority and its minted certificates, the origin checks and what the rules
relax, the files under the installation directory, and the TLS the client
side accepts."""
import datetime
import ipaddress
import os
import re
import socket
import ssl
import stat
import subprocess
import tempfile
import uuid
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding
from cryptography.x509.oid import NameOID

from harness import BINARY, TlsOrigin, default_account, fill_up, free_port, small_filesystem, stop_process, wait_until
from policy import PolicyProxy, access_rules

HOSTS = ("secure.test", "unknown.test", "wrongname.test", "nosni.test", "race.test", "fresh.test",
         "blockedhost.test")


# ---------------------------------------------------------------------------
# Test PKI and TLS origins


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _alt_name(name):
    try:
        return x509.IPAddress(ipaddress.ip_address(name))
    except ValueError:
        return x509.DNSName(name)


def _certificate(subject, issuer, key, issuer_key, names=(), ca=False):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder().subject_name(_name(subject)).issuer_name(_name(issuer))
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(hours=1))
               .not_valid_after(now + datetime.timedelta(days=30))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if names:
        builder = builder.add_extension(
            x509.SubjectAlternativeName([_alt_name(n) for n in names]), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


class Pki:
    """A trusted test authority, an unknown one, and PEM files for leaves."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.ca_key = ec.generate_private_key(ec.SECP256R1())
        self.ca = _certificate("Test Origin CA", "Test Origin CA", self.ca_key, self.ca_key, ca=True)
        self.rogue_key = ec.generate_private_key(ec.SECP256R1())
        self.rogue = _certificate("Unknown CA", "Unknown CA", self.rogue_key, self.rogue_key, ca=True)
        self.ca_file = self.dir / "origin-ca.pem"
        self.ca_file.write_bytes(self.ca.public_bytes(serialization.Encoding.PEM))

    def leaf(self, label, names, trusted=True):
        key = ec.generate_private_key(ec.SECP256R1())
        issuer, issuer_key = (self.ca, self.ca_key) if trusted else (self.rogue, self.rogue_key)
        cert = _certificate(names[0], issuer.subject.rfc4514_string()[3:], key, issuer_key, names)
        cert_file, key_file = self.dir / f"{label}.crt", self.dir / f"{label}.key"
        cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        return cert_file, key_file


@pytest.fixture(scope="module")
def pki():
    with tempfile.TemporaryDirectory(prefix="qr-pki-") as d:
        yield Pki(d)


@pytest.fixture(scope="module")
def origins(pki):
    with ExitStack() as stack:
        def origin(name, names, trusted=True, sni=True):
            return stack.enter_context(TlsOrigin(*pki.leaf(name, names, trusted=trusted), name=name, sni=sni))
        made = {
            "secure.test": origin("secure", ["secure.test", "race.test", "fresh.test"]),
            "unknown.test": origin("unknown", ["unknown.test"], trusted=False),
            "wrongname.test": origin("wrongname", ["other.test"]),
            "nosni.test": origin("nosni", ["nosni.test"], sni=False),
        }
        made["race.test"] = made["fresh.test"] = made["secure.test"]
        yield made


def encrypted_passphrase(home, clear):
    result = subprocess.run([str(BINARY), "--encrypt-password"], input=clear + "\n", capture_output=True,
                            text=True, env=dict(os.environ, QUILLROOK_HOME=str(home)), timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def make_home(pki, directory):
    """An installation directory whose trusted bundle is the test authority."""
    home = Path(directory) / "home"
    (home / "CA").mkdir(parents=True, exist_ok=True)
    (home / "CA" / "trusted-ca-certificates.crt").write_bytes(pki.ca_file.read_bytes())
    return home


def inspecting_proxy(home, passphrases=("first secret",), enabled=True, upstream=None, stored=None, keep_root=True,
                     family="ipv4", **rule):
    scan = dict({"comment": "all clients", "decrypt": True}, **rule)
    configs = [{"passphrase": encrypted_passphrase(home, p)} for p in passphrases]
    sslcert = {"enabled": enabled, "https_scan": [scan], "server_config": configs}
    if stored is not None:
        sslcert["stored_certificates"] = stored
    sections = {}
    if upstream:
        sections["forward"] = {"enabled": True, "forward": [
            {"comment": "parent", "host": "127.0.0.1", "port": upstream, "method": 0}]}
    access = access_rules()
    access["allow"][0]["client_ip"] = "127.0.0.1, ::1"
    return PolicyProxy(hosts=HOSTS, home=home, keep_root=keep_root, family=family, access=access, **sections, general={"general": [{"comment": "any port", "cportrange": "1-65535"}]},
                       sslcert=sslcert,
                       url_filter={"mode": "allow", "deny": [{"comment": "secret-path", "file": "^/secret"},
                                                             {"comment": "blocked-host", "host": "^blockedhost\\."}]})


def curl_https(proxy, url, cacert, *extra):
    """GET through the proxy; (status, body, stderr with curl's -v output)."""
    result = subprocess.run(["curl", "-sv", "--max-time", "20", "-x", proxy.proxy_url,
                             "--cacert", str(cacert), "-o", "-", "-w", "\n%{http_code}", *extra, url],
                            capture_output=True, timeout=30)
    out = result.stdout.decode(errors="replace")
    body, _, code = out.rpartition("\n")
    return int(code or 0), body, result.stderr.decode(errors="replace")


def presented_certificate(proxy, host, port):
    """The certificate the client side presents for host:port, parsed."""
    result = subprocess.run(["openssl", "s_client", "-proxy", f"127.0.0.1:{proxy.port}", "-connect",
                             f"{host}:{port}", "-servername", host], input=b"", capture_output=True, timeout=30)
    pem = re.search(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", result.stdout, re.S)
    assert pem, result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
    return x509.load_pem_x509_certificate(pem.group(0))


@pytest.fixture(scope="module")
def home(pki):
    with tempfile.TemporaryDirectory(prefix="qr-home-") as d:
        yield make_home(pki, d)


@pytest.fixture(scope="module")
def proxy(home, origins):
    with inspecting_proxy(home) as p:
        yield p


def proxy_ca(home):
    return home / "CA" / "ROOT_X509File.cer"


# ---------------------------------------------------------------------------
# Inspected requests


def test_inspected_request_runs_the_pipeline(proxy, home, origins):
    port = origins["secure.test"].port
    path = f"/page-{uuid.uuid4().hex}"
    status, body, err = curl_https(proxy, f"https://secure.test:{port}{path}", proxy_ca(home))
    assert (status, body) == (200, f"secure {path}"), err + proxy.log()[-4000:]
    assert proxy.wait_record(f"https://secure.test:{port}{path}", extended=False), proxy.records(False)
    assert "secure.test" in origins["secure.test"].server_names  # SNI towards the origin

    cert = presented_certificate(proxy, "secure.test", port)
    root = x509.load_pem_x509_certificate(proxy_ca(home).read_bytes())
    assert cert.issuer == root.subject
    root.public_key().verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(),
                             cert.signature_hash_algorithm)
    usage = cert.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
    assert x509.oid.ExtendedKeyUsageOID.SERVER_AUTH in usage
    assert 0 < cert.serial_number < 2 ** 159

    # a URL-filter rule sees the inspected path
    status, body, _ = curl_https(proxy, f"https://secure.test:{port}/secret/x", proxy_ca(home))
    assert status == 403 and "is blocked" in body, body
    assert proxy.wait_record(f"https://secure.test:{port}/secret/x", "TCP_DENIED/403", extended=False)


class VersionedTlsOrigin(TlsOrigin):
    """A TLS origin whose answer is `version` (bytes) with `cache_control`
    and `age` (at first past its max-age, so that the copy is stale once
    stored)."""

    version = b"version 1"
    cache_control = "max-age=1, stale-while-revalidate=600"
    age = 5

    def answer(self, conn, reader, request):
        head = (f"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: {self.cache_control}\r\n"
                f"Age: {self.age}\r\nContent-Length: {len(self.version)}\r\nConnection: close\r\n\r\n")
        conn.sendall(head.encode() + self.version)
        return False  # no connection is kept: the revalidation opens its own


def test_inspected_stale_copy_is_revalidated_behind_the_client(proxy, home, pki):
    with VersionedTlsOrigin(*pki.leaf("versioned", ["fresh.test"])) as origin:
        url = f"https://fresh.test:{origin.port}/swr-{uuid.uuid4().hex}"
        assert curl_https(proxy, url, proxy_ca(home))[:2] == (200, "version 1")
        origin.version, origin.cache_control, origin.age = b"version 2", "max-age=600", 0
        # stale, but its origin lets it answer while it is revalidated over TLS
        assert curl_https(proxy, url, proxy_ca(home))[:2] == (200, "version 1")
        assert wait_until(lambda: curl_https(proxy, url, proxy_ca(home))[1] == "version 2")
        assert proxy.wait_record(url, "TCP_REFRESH_MISS", extended=False), proxy.records(False)
        assert len(origin.requests) == 2


def test_hello_sent_with_the_connect_head_is_not_lost(proxy, home, origins):
    # A client may write its TLS hello right behind the CONNECT head,
    # without waiting for the proxy's answer.
    port = origins["secure.test"].port
    context = ssl.create_default_context(cafile=str(proxy_ca(home)))
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="secure.test")
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    connect = f"CONNECT secure.test:{port} HTTP/1.1\r\nHost: secure.test:{port}\r\n\r\n".encode()
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as raw:
        raw.sendall(connect + outgoing.read())
        head = b""
        while not head.endswith(b"\r\n\r\n"):  # byte by byte: TLS follows at once
            byte = raw.recv(1)
            assert byte, head
            head += byte
        assert head.split(b" ")[1] == b"200", head

        def pump():
            if outgoing.pending:
                raw.sendall(outgoing.read())
            data = raw.recv(65536)
            if data:
                incoming.write(data)
            else:
                incoming.write_eof()
            return data

        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                assert pump(), "proxy closed during the handshake"
        tls.write(b"GET /early HTTP/1.1\r\nHost: secure.test\r\nConnection: close\r\n\r\n")
        answer = b""
        while True:
            try:
                chunk = tls.read(65536)
            except ssl.SSLWantReadError:
                if not pump():
                    break
                continue
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                break
            if not chunk:
                break
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"secure /early"), answer


@pytest.mark.parametrize("host, kind, value", [
    ("secure.test", x509.DNSName, "secure.test"),
    ("127.0.0.1", x509.IPAddress, ipaddress.ip_address("127.0.0.1")),
])
def test_minted_name_is_the_host(proxy, origins, host, kind, value):
    cert = presented_certificate(proxy, host, origins["secure.test"].port)
    names = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert names.get_values_for_type(kind) == [value]


@pytest.fixture(scope="module")
def origin6(pki):
    with TlsOrigin(*pki.leaf("v6", ["::1"]), name="v6", host="::1") as o:
        yield o


@pytest.mark.parametrize("family", ["ipv4", "ipv6"])
def test_inspected_ipv6_literal_is_verified_both_ways(family, home, origin6):
    # the origin's certificate names ::1 by an IP SAN, and so must the
    # minted one, or curl refuses it
    with inspecting_proxy(home, family=family) as proxy:
        status, body, err = curl_https(proxy, f"https://[::1]:{origin6.port}/six", proxy_ca(home), "-g")
        assert (status, body) == (200, "v6 /six"), err
        assert proxy.wait_record(f"[::1]:{origin6.port}", extended=False), proxy.records(False)


def test_https_command_fetches_over_verified_tls(proxy, origins):
    port = origins["secure.test"].port
    got = proxy.curl(f"http://xx--https.secure.test:{port}/by-command")
    assert (got.status, got.body) == (200, b"secure /by-command"), got
    got = proxy.curl(f"http://xx--https.wrongname.test:{origins['wrongname.test'].port}/")
    assert got.status == 403 and b"domainName mismatch" in got.body, got


def test_blocked_connect_shows_its_page_inside_the_tunnel(proxy, home):
    status, body, err = curl_https(proxy, "https://blockedhost.test/anything", proxy_ca(home))
    assert status == 403 and "is blocked" in body, err
    assert proxy.wait_record("blockedhost.test:443", "TCP_DENIED/403", extended=False), proxy.records(False)


def test_a_client_silent_in_a_blocked_tunnel_holds_up_no_reload(pki, origins):
    """A blocked CONNECT waits inside the tunnel for the client's request
    before it shows its page. The URL filter's lock is not held through
    that wait: a reload (every section's write lock) goes through while the
    client is silent, and the client still gets its page afterwards."""
    with tempfile.TemporaryDirectory(prefix="qr-home-") as d:
        home = make_home(pki, d)
        with inspecting_proxy(home) as p:
            raw = socket.create_connection(("127.0.0.1", p.port), timeout=90)
            raw.sendall(b"CONNECT blockedhost.test:443 HTTP/1.1\r\nHost: blockedhost.test:443\r\n\r\n")
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                head += raw.recv(1)  # the head only: TLS follows
            assert head.startswith(b"HTTP/1.1 200"), head
            context = ssl.create_default_context(cafile=str(proxy_ca(home)))
            with context.wrap_socket(raw, server_hostname="blockedhost.test") as tls:
                early = b""

                def answered_unasked():
                    # Session tickets are handled inside the TLS layer; only
                    # application data counts.
                    nonlocal early
                    tls.setblocking(False)
                    try:
                        early += tls.recv(65536)
                    except ssl.SSLWantReadError:
                        pass
                    finally:
                        tls.settimeout(90)
                    return bool(early)

                reload = subprocess.Popen([str(BINARY), "--reload"], stdout=subprocess.PIPE, text=True,
                                          env=p.daemon.environment())
                try:
                    # Held up, the reload would get through only once the
                    # proxy's own wait for the request ended and it answered.
                    assert wait_until(lambda: reload.poll() is not None, timeout=150)
                    assert not answered_unasked(), early[:200]
                    assert reload.returncode == 0 and "configuration reloaded" in reload.stdout.read()
                finally:
                    stop_process(reload)
                tls.sendall(b"GET /anything HTTP/1.1\r\nHost: blockedhost.test\r\nConnection: close\r\n\r\n")
                answer = b""
                try:
                    while chunk := tls.recv(65536):
                        answer += chunk
                except (ssl.SSLError, OSError) as e:
                    answer += f"[{e}]".encode()
            assert answer.startswith(b"HTTP/1.1 403") and b"is blocked" in answer, answer[:400]


def test_origin_without_sni_support(proxy, home, origins):
    status, body, _ = curl_https(proxy, f"https://nosni.test:{origins['nosni.test'].port}/", proxy_ca(home))
    assert (status, body) == (200, "nosni /")


# The origin check: (rule fields, host, status, text of the refusal page).
UNKNOWN_CA = "X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY"
ORIGIN_CASES = [
    ({}, "unknown.test", 403, UNKNOWN_CA),
    ({}, "wrongname.test", 403, "domainName mismatch"),
    ({"max_error": UNKNOWN_CA}, "unknown.test", 200, None),
    ({"max_error": "X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT"}, "unknown.test", 403, UNKNOWN_CA),
    ({"block_name_mismatch": False}, "wrongname.test", 200, None),
    ({"block_name_mismatch": False}, "unknown.test", 403, UNKNOWN_CA),
]


@pytest.mark.parametrize("rule, host, status, reason", ORIGIN_CASES)
def test_origin_check(rule, host, status, reason, pki, origins):
    with tempfile.TemporaryDirectory(prefix="qr-home-") as d:
        home = make_home(pki, d)
        with inspecting_proxy(home, **rule) as p:
            got, body, _ = curl_https(p, f"https://{host}:{origins[host].port}/", proxy_ca(home))
            assert got == status, body
            if reason is None:
                assert body == f"{host.split('.')[0]} /"
            else:
                assert "SSL Connection" in body and reason in body, body
                record = p.wait_record(host, "sslscanning")
                assert record and reason in record, p.records()


def test_inspection_through_an_upstream_proxy(pki, origins, tmp_path):
    from test_connect import SQUID, start_squid
    if not os.path.exists(SQUID):
        pytest.skip("squid is needed (scripts/install-deps --tests)")
    port = origins["secure.test"].port
    parent = start_squid(free_port(), auth=False, hosts=("secure.test",))
    try:
        home = make_home(pki, tmp_path)
        with inspecting_proxy(home, upstream=parent.port) as proxy:
            for path in ("/through-parent-1", "/through-parent-2"):
                status, body, err = curl_https(proxy, f"https://secure.test:{port}{path}", proxy_ca(home))
                assert (status, body) == (200, f"secure {path}"), err + proxy.log()[-4000:]
        # The parent logs a tunnel when it ends, here with the proxy's pool.
        # It saw a tunnel, never the decrypted requests.
        log = parent.dir / "access.log"
        assert wait_until(lambda: f"CONNECT secure.test:{port}" in log.read_text()), log.read_text()
        assert "through-parent" not in log.read_text()
    finally:
        parent.stop()


def test_section_disabled_tunnels(pki, origins):
    with tempfile.TemporaryDirectory(prefix="qr-home-") as d:
        home = make_home(pki, d)
        with inspecting_proxy(home, enabled=False) as p:
            port = origins["secure.test"].port
            status, body, _ = curl_https(p, f"https://secure.test:{port}/plain", pki.ca_file)
            assert (status, body) == (200, "secure /plain")
            # inspection off is the usual state: no warning with each CONNECT
            assert p.wait_record("CONNECT", "secure.test", extended=False)
            assert "ssl scanning" not in p.log(), p.log()
            # no authority was made, so there is no certificate to hand out
            page = p.curl("http://quillrook.cfg/quillrook.cer")
            assert page.status == 404, page


# ---------------------------------------------------------------------------
# Files under the installation directory


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def test_ca_files_encrypted_and_private(proxy, home, origins):
    ca = home / "CA"
    key_text = (ca / "ROOT_PrivateKeyFile.pem").read_text()
    assert "ENCRYPTED PRIVATE KEY" in key_text
    assert mode(ca / "ROOT_PrivateKeyFile.pem") == 0o600
    for d in ("certs", "badcerts", "goodcerts", "serials"):
        assert mode(ca / d) == 0o770, d
    assert mode(home / "config.key") == 0o600
    wrong = subprocess.run(["openssl", "pkey", "-passin", "pass:wrong", "-noout"],
                           input=key_text.encode(), capture_output=True)
    assert wrong.returncode != 0
    right = subprocess.run(["openssl", "pkey", "-passin", "pass:first secret", "-noout"],
                           input=key_text.encode(), capture_output=True)
    assert right.returncode == 0, right.stderr
    # the passphrase is nowhere in the log
    assert "first secret" not in proxy.log()

    # the certificate clients install, from the proxy itself
    result = subprocess.run(["curl", "-s", "-x", f"http://127.0.0.1:{proxy.port}", "-D", "-",
                             "http://quillrook.cfg/quillrook.cer"], capture_output=True, timeout=20)
    head, _, body = result.stdout.partition(b"\r\n\r\n")
    assert b"application/x-x509-ca-cert" in head
    assert body == (ca / "ROOT_X509File.cer").read_bytes()

    # a minted host: key and certificate in one private file
    curl_https(proxy, f"https://secure.test:{origins['secure.test'].port}/", proxy_ca(home))
    host_file = ca / "certs" / "secure.test" / "secure.test"
    text = host_file.read_text()
    assert text.index("ENCRYPTED PRIVATE KEY") < text.index("BEGIN CERTIFICATE")
    assert mode(host_file) == 0o600


@pytest.mark.skipif(os.geteuid() != 0, reason="giving up root needs root")
def test_minting_after_root_is_given_up(pki, origins):
    """Started as root without -u, the daemon mints as its default account
    ("quillrook" where it exists, else "nobody"): the key and the
    authority's directory made by root are handed over to it."""
    account = default_account()
    with tempfile.TemporaryDirectory(prefix="qr-home-") as d:
        os.chmod(d, 0o755)
        home = make_home(pki, d)  # root's, as an installed directory is
        proxy = inspecting_proxy(home, keep_root=False)
        os.chmod(proxy.tmp.name, 0o755)  # the account reads the test host names there
        with proxy:
            status = dict(line.split(":", 1) for line in open(f"/proc/{proxy.daemon.proc.pid}/status"))
            assert status["Uid"].split() == [str(account.pw_uid)] * 4, status["Uid"]
            port = origins["secure.test"].port
            got, body, err = curl_https(proxy, f"https://secure.test:{port}/dropped", proxy_ca(home))
            assert (got, body) == (200, "secure /dropped"), err + proxy.log()[-3000:]
            host_file = home / "CA" / "certs" / "secure.test" / "secure.test"
            assert host_file.stat().st_uid == account.pw_uid and mode(host_file) == 0o600
            assert (home / "config.key").stat().st_uid == account.pw_uid


def test_concurrent_first_requests_mint_one_file(proxy, home, origins):
    port = origins["race.test"].port
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda i: curl_https(proxy, f"https://race.test:{port}/{i}", proxy_ca(home)),
                                range(8)))
    assert [r[0] for r in results] == [200] * 8, results
    directory = home / "CA" / "certs" / "race.test"
    assert [p.name for p in directory.iterdir()] == ["race.test"]
    text = (directory / "race.test").read_text()
    assert text.count("BEGIN ENCRYPTED PRIVATE KEY") == 1 and text.count("BEGIN CERTIFICATE") == 1


def test_certificate_the_disk_cannot_take_is_logged_with_the_reason(pki, origins, tmp_path):
    home = make_home(pki, tmp_path)
    certs = home / "CA" / "certs"
    certs.mkdir()
    proxy = inspecting_proxy(home)
    view = small_filesystem(proxy.daemon, certs, "64k")
    with proxy:
        fill_up(view() / "filler")
        port = origins["fresh.test"].port
        status, body, err = curl_https(proxy, f"https://fresh.test:{port}/full", proxy_ca(home))
        assert (status, body) == (200, "secure /full"), err  # served all the same
        assert wait_until(lambda: "ssl: failed disk caching certificate" in proxy.log())
        assert "fresh.test: No space left on device" in proxy.log(), proxy.log()[-2000:]


def test_stored_certificates_are_bounded_oldest_first(pki, origins, tmp_path):
    home = make_home(pki, tmp_path)
    certs = home / "CA" / "certs"
    # Not the proxy's files: a stray file beside a host's, and links out of
    # the store to old files that must never be followed or removed.
    outside = tmp_path / "outside"
    outside.mkdir()
    victims = [outside / "victim.test", outside / "linked.test"]
    for victim in victims:
        victim.write_text("keep")
        os.utime(victim, (1e9, 1e9))
    (certs / "secure.test").mkdir(parents=True)
    (certs / "secure.test" / "README").write_text("keep")
    (certs / "victim.test").symlink_to(outside)
    (certs / "linked.test").mkdir()
    (certs / "linked.test" / "linked.test").symlink_to(victims[1])

    def stored():
        return sorted(f"{d.name}/{f.name}" for d in certs.iterdir() if d.is_dir() and not d.is_symlink()
                      for f in d.iterdir() if f.name.endswith(".test") and not f.is_symlink())

    with inspecting_proxy(home, stored=2) as proxy:
        for host in ("secure.test", "race.test", "fresh.test"):
            status, _, err = curl_https(proxy, f"https://{host}:{origins[host].port}/", proxy_ca(home))
            assert status == 200, err
    assert stored() == ["fresh.test/fresh.test", "race.test/race.test"]
    # a newer bound applies at start-up to what an earlier run left, by file age
    os.utime(certs / "fresh.test" / "fresh.test", (2e9, 2e9 - 100))
    os.utime(certs / "race.test" / "race.test", (2e9, 2e9))
    with inspecting_proxy(home, stored=1):
        pass
    assert stored() == ["race.test/race.test"]
    assert not (certs / "fresh.test").exists()  # the emptied directory went too
    assert (certs / "secure.test" / "README").read_text() == "keep"
    assert all(v.read_text() == "keep" for v in victims) and (certs / "linked.test" / "linked.test").is_symlink()


@pytest.mark.parametrize("target", ["a%2F..%2Fx:443", "..:443", "-bad-.test:443"])
def test_hostile_connect_host_writes_nothing(proxy, home, target):
    def listing():
        return sorted(str(p.relative_to(home.parent)) for p in home.parent.rglob("*"))

    before = listing()
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        answer = s.recv(4096)
    assert answer.startswith(b"HTTP/1.1 400"), answer
    assert listing() == before


# ---------------------------------------------------------------------------
# TLS offered to clients


@pytest.mark.parametrize("options, accepted", [
    (["-tls1_2"], True),
    (["-tls1_3"], True),
    (["-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"], False),
    (["-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"], False),
    (["-tls1_2", "-cipher", "aNULL:@SECLEVEL=0"], False),
    (["-tls1_2", "-cipher", "EXP:eNULL:@SECLEVEL=0"], False),
])
def test_client_side_protocols_and_suites(proxy, home, origins, options, accepted):
    result = subprocess.run(["openssl", "s_client", "-proxy", f"127.0.0.1:{proxy.port}", "-connect",
                             f"secure.test:{origins['secure.test'].port}", "-servername", "secure.test",
                             "-CAfile", str(proxy_ca(home)), "-verify_return_error", *options],
                            input=b"", capture_output=True, timeout=30)
    text = result.stdout.decode(errors="replace")
    handshaken = re.search(r"New, TLSv1\.[23], Cipher is \S+", text) is not None and \
        "Verify return code: 0 (ok)" in text
    assert handshaken == accepted, text + result.stderr.decode(errors="replace")


def test_passphrase_change_keeps_the_authority(pki, origins):
    with tempfile.TemporaryDirectory(prefix="qr-home-") as d:
        home = make_home(pki, d)
        port = origins["fresh.test"].port
        with inspecting_proxy(home, passphrases=["old one"]) as p:
            assert curl_https(p, f"https://fresh.test:{port}/", proxy_ca(home))[0] == 200
        root = proxy_ca(home).read_bytes()
        # the new passphrase first, the old one still listed to open the key
        with inspecting_proxy(home, passphrases=["new one", "old one"]) as p:
            assert curl_https(p, f"https://fresh.test:{port}/", proxy_ca(home))[0] == 200
        assert proxy_ca(home).read_bytes() == root
        key_text = (home / "CA" / "ROOT_PrivateKeyFile.pem").read_bytes()
        for passphrase, works in (("new one", True), ("old one", False)):
            result = subprocess.run(["openssl", "pkey", "-passin", f"pass:{passphrase}", "-noout"],
                                    input=key_text, capture_output=True)
            assert (result.returncode == 0) == works, passphrase
        host_text = (home / "CA" / "certs" / "fresh.test" / "fresh.test").read_bytes()
        result = subprocess.run(["openssl", "pkey", "-passin", "pass:new one", "-noout"], input=host_text,
                                capture_output=True)
        assert result.returncode == 0, "the host file was not minted again under the new passphrase"
