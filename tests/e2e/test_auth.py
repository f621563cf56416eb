"""Proxy authentication through the real daemon: Basic credentials checked
by PAM (pam_wrapper with pam_matrix, nothing written under /etc), the
password cache and its flush command, who a request is logged as, and the
proxy's own credentials towards upstream proxies (Basic to squid, NTLM to a
scripted parent)."""
import base64
import os
import re
import socket
import struct
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack, contextmanager
from pathlib import Path

import pytest

from harness import (CONFIG_FILE, Daemon, RawOrigin, ScriptedOrigin, free_port, proxy_request, read_body,
                     split_response, wait_until)
from policy import PolicyProxy, access_rules
from test_connect import PROXY_PASSWORD as UPSTREAM_PASSWORD, PROXY_USER as UPSTREAM_USER, daemon_config

PAM_WRAPPER = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so"
PAM_MATRIX = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so"
PAM_EXEC = "/usr/lib/x86_64-linux-gnu/security/pam_exec.so"
SERVICE = "qrtest"
USERS = {"alice": "secret", "bob": "b0b-pw", "carol": "car0l.pw"}

pytestmark = pytest.mark.skipif(not (os.path.exists(PAM_WRAPPER) and os.path.exists(PAM_MATRIX)),
                                reason="libpam-wrapper is needed (scripts/install-deps)")


# ---- configuration ----

def rule(client_ip="127.0.0.1", authenticate=False, username="", password="", profiles="",
         access="proxy,transparent,hostheader,connect"):
    fields = {"enabled": "true", "comment": "", "trace": "false", "groups": "", "interfaces": "",
              "client_ip": client_ip, "authenticate": "true" if authenticate else "false",
              "username": username, "password": password, "access": access, "bypass": "",
              "interface_user": "", "interface_password": "", "add_profiles": profiles}
    return "".join(f"<{k}>{v}</{k}>" for k, v in fields.items())


def config_with_access(workdir, allow_first=True, allow=(), deny=()):
    """The bundled configuration with its access section replaced."""
    text = Path(CONFIG_FILE).read_text()
    start = text.index("\n  <access>") + 1
    end = text.index("\n  </access>") + len("\n  </access>")
    body = f"<enabled>{'true' if allow_first else 'false'}</enabled><ntlm_enabled>false</ntlm_enabled>"
    body += "".join(f"<allow>{r}</allow>" for r in allow)
    body += "".join(f"<deny>{r}</deny>" for r in deny)
    path = Path(workdir) / "config.xml"
    path.write_text(text[:start] + f"<access>{body}</access>" + text[end:])
    return path


LOGIN_RULE = rule(authenticate=True, profiles="staff")


class PamUsers:
    """A PAM service directory and user list for pam_wrapper."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qr-pam-")
        self.dir = Path(self.tmp.name)
        (self.dir / "pam.d").mkdir()
        self.passdb = self.dir / "passdb"
        self.stack()
        self.write(USERS)

    def stack(self, first=""):
        """The services' modules: pam_matrix, after `first` when given."""
        lines = (first + f"auth required {PAM_MATRIX} passdb={self.passdb}\n"
                 f"account required {PAM_MATRIX} passdb={self.passdb}\n")
        for name in (SERVICE, "other"):
            (self.dir / "pam.d" / name).write_text(lines)

    def write(self, users):
        self.passdb.write_text("".join(f"{u}:{p}:{SERVICE}\n" for u, p in users.items()))

    def env(self):
        return {"LD_PRELOAD": PAM_WRAPPER, "PAM_WRAPPER": "1",
                "PAM_WRAPPER_SERVICE_DIR": str(self.dir / "pam.d"),
                # a deep-bound libpam cannot live beside the sanitizer's runtime
                "UID_WRAPPER_DISABLE_DEEPBIND": "1",
                # the sanitizer build wants to come first; pam_wrapper must
                "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""),
                                                       "verify_asan_link_order=0"]))}

    def cleanup(self):
        self.tmp.cleanup()


@contextmanager
def daemon(pam, config_text_dir=None, allow_first=True, allow=(LOGIN_RULE,), deny=(), extra=()):
    """A daemon whose PAM is pam_wrapper's; stopped at the end."""
    with tempfile.TemporaryDirectory(prefix="qr-auth-") as tmp:
        config = config_with_access(tmp, allow_first, allow, deny)
        d = Daemon("-x", SERVICE, *extra, config=config)
        saved = {k: os.environ.get(k) for k in pam.env()}
        os.environ.update(pam.env())
        try:
            d.start()
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        try:
            yield d
        finally:
            d.stop()
            d.tmp.cleanup()


@pytest.fixture
def pam():
    users = PamUsers()
    yield users
    users.cleanup()


@pytest.fixture(scope="module")
def origin():
    with RawOrigin() as o:
        yield o


# ---- requests ----

def basic(user, password):
    return base64.b64encode(f"{user}:{password}".encode()).decode()


def get(proxy, url, credentials=None, header="Proxy-Authorization", extra=""):
    """One request on its own connection: status, headers, body."""
    auth = f"{header}: Basic {basic(*credentials)}\r\n" if credentials else ""
    raw = f"GET {url} HTTP/1.1\r\nHost: {url.split('/')[2]}\r\n{auth}{extra}Connection: close\r\n\r\n"
    return split_response(proxy_request(proxy.port, raw.encode(), timeout=20))


def curl(proxy, url, user=None):
    args = ["curl", "-sS", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}", "-x",
            f"http://127.0.0.1:{proxy.port}"]
    if user:
        args += ["--proxy-user", user]
    out = subprocess.run(args + [url], capture_output=True, timeout=30)
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code), body


def access_lines(proxy, count):
    """The access log's records (its legend left out), once there are `count`."""
    def records():
        return [l for l in proxy.access().splitlines() if l and not l.startswith("#")]
    assert wait_until(lambda: len(records()) >= count), proxy.access()
    return records()


def origin_saw_no_proxy_credentials(origin, path):
    """Proxy-Authorization is the proxy's: the origin never sees it."""
    sent = [r.headers for r in origin.requests if r.path.endswith(path)]
    assert sent
    assert "proxy-authorization" not in sent[-1]


def no_secret_in_logs(proxy, *secrets):
    texts = [proxy.log(), proxy.access(), proxy.extlog.read_text(errors="replace") if proxy.extlog.exists() else ""]
    for secret in secrets:
        for text in texts:
            assert secret not in text


# ---- PAM ----

def test_refused_credentials_counted_on_the_metrics_page(pam, origin):
    pam.write({"alice": "secret"})
    rights = rule(authenticate=True, access="proxy,interface")
    with daemon(pam, allow=(rights,)) as proxy:
        def failures():
            status, _, body = get(proxy, "http://quillrook.cfg/metrics", ("alice", "secret"))
            assert status == 200, body
            return int(re.search(rb"^quillrook_auth_failures_total (\d+)$", body, re.M).group(1))

        assert failures() == 0
        # PAM refuses the first, the password cache the second; no
        # credentials at all is a challenge, not a failure
        for credentials in (("alice", "wrong"), ("alice", "wrong"), None):
            assert get(proxy, f"http://127.0.0.1:{origin.port}/", credentials)[0] == 407
        assert failures() == 2



@pytest.mark.parametrize("user, password, status, logged", [
    ("alice", "secret", 200, "PAM: authentication succeeded for alice"),
    ("carol", "car0l.pw", 200, "PAM: authentication succeeded for carol"),
    ("alice", "wrong", 407, "[pam: 7: PAM_AUTH_ERR] Authentication failure user[alice]"),
    ("mallory", "secret", 407, "[pam: 7: PAM_AUTH_ERR] Authentication failure user[mallory]"),
    (None, None, 407, None),
])
def test_basic_credentials_checked_by_pam(pam, origin, user, password, status, logged):
    with daemon(pam) as proxy:
        url = f"http://127.0.0.1:{origin.port}/pam"
        code, body = curl(proxy, url, f"{user}:{password}" if user else None)
        assert code == status
        if status == 200:
            assert body == b"hello\n"
            line = access_lines(proxy, 1)[-1]
            assert f" {user}@127.0.0.1 " in line
            origin_saw_no_proxy_credentials(origin, "/pam")
        else:
            _, headers, _ = get(proxy, url, (user, password) if user else None)
            assert headers["proxy-authenticate"].startswith('Basic realm="')
            # the second wrong try is refused from the cache, which logs 403
            logged_status = sorted(["407", "403" if user else "407"])
            lines = access_lines(proxy, 2)
            assert sorted(re.search(r"TCP_DENIED/(\d+) ", l).group(1) for l in lines) == logged_status, lines
            assert all(" - DIRECT/quillrook" in line for line in lines)
        if logged:
            assert wait_until(lambda: logged in proxy.log()), proxy.log()[-3000:]
        if password:
            no_secret_in_logs(proxy, password, basic(user, password))


@pytest.mark.skipif(not os.path.exists(PAM_EXEC), reason="pam_exec is needed")
def test_a_waiting_pam_module_holds_up_only_its_own_request(pam, origin):
    """On a single event loop, a PAM module that waits (pam_exec running a
    program that waits for the test) stalls only the request it checks:
    another client's request on that loop is answered meanwhile."""
    waiting, release = pam.dir / "waiting", pam.dir / "release"
    script = pam.dir / "wait-for-release"
    script.write_text(f'#!/bin/sh\n[ "$PAM_USER" = slow ] || exit 0\n: > {waiting}\n'
                      f"while [ ! -e {release} ]; do /bin/sleep 0.05; done\n")
    script.chmod(0o755)
    pam.stack(first=f"auth required {PAM_EXEC} quiet {script}\n")
    pam.write({**USERS, "slow": "sl0w-pw"})
    url = f"http://127.0.0.1:{origin.port}/pam-wait"
    with daemon(pam, extra=("--runtime=loops:1",)) as proxy, ThreadPoolExecutor(1) as pool:
        slow = pool.submit(get, proxy, url, ("slow", "sl0w-pw"))
        try:
            assert wait_until(waiting.exists, timeout=20), proxy.log()[-3000:]
            assert get(proxy, url, ("alice", "secret"))[0] == 200
            assert not slow.done()
        finally:
            release.touch()
        assert slow.result()[0] == 200


@pytest.mark.parametrize("cache, second", [("8111:600", 200), ("0:0", 407)])
def test_password_cache_spares_pam(pam, origin, cache, second):
    """A second good request is answered from the cache: PAM, whose user list
    has changed in between, is not asked again unless look-ups are off."""
    with daemon(pam, extra=("-P", cache)) as proxy:
        url = f"http://127.0.0.1:{origin.port}/cache"
        assert curl(proxy, url, "alice:secret")[0] == 200
        pam.write({**USERS, "alice": "changed"})
        assert curl(proxy, url, "alice:secret")[0] == second
        expected_pam_runs = 1 if second == 200 else 2
        succeeded = "PAM: authentication succeeded for alice"
        failed = "PAM_AUTH_ERR] Authentication failure user[alice]"
        assert wait_until(lambda: proxy.log().count(succeeded) + proxy.log().count(failed) == expected_pam_runs)
        assert proxy.log().count(succeeded) == 1


def test_negative_entry_and_password_command(pam, origin):
    with daemon(pam) as proxy:
        url = f"http://127.0.0.1:{origin.port}/flush"
        # a wrong pair is remembered as wrong: PAM is asked once
        for _ in range(2):
            assert curl(proxy, url, "bob:nope")[0] == 407
        assert wait_until(lambda: "password cache: authentication failed for bob" in proxy.log())
        assert proxy.log().count("Authentication failure user[bob]") == 1
        # two good pairs of alice cached, then flushed by the URL command
        assert curl(proxy, url, "alice:secret")[0] == 200
        pam.write({**USERS, "alice": "second"})
        assert curl(proxy, url, "alice:second")[0] == 200
        pam.write({**USERS, "alice": "third"})
        assert curl(proxy, url, "alice:secret")[0] == 200  # from the cache

        cases = [("alice", b"2 records for user alice flushed from cache"),
                 ("alice", b"0 records for user alice flushed from cache")]
        for user, text in cases:
            status, _, body = get(proxy, f"http://xx--password[{user}].localhost/")
            assert status == 200
            assert text in body
        # the report ends the request: nothing else answers or logs it
        assert wait_until(lambda: proxy.access().count("xx--password[") == len(cases))
        reports = [l for l in access_lines(proxy, 1) if "xx--password[" in l]
        assert all("TCP_MISS/200" in l for l in reports), reports
        assert "2 records for user: alice flushed from cache" in proxy.log()
        # the old pair goes to PAM again, which no longer takes it
        assert curl(proxy, url, "alice:secret")[0] == 407
        assert curl(proxy, url, "alice:third")[0] == 200


# ---- who a request is logged as ----

@pytest.mark.parametrize("deny, credentials, status, user", [
    # deny first, no deny rule: the default record admits without checking
    ((), ("bob", "wrong"), 200, "anonymous"),
    ((), ("bob", USERS["bob"]), 200, "anonymous"),
    ((), None, 200, "anonymous"),
    # a deny rule for this host: only the log-in rule lets it through
    ((rule(),), ("bob", "wrong"), 407, None),
    ((rule(),), ("bob", USERS["bob"]), 200, "bob"),
])
def test_identity_only_from_verified_credentials(pam, origin, deny, credentials, status, user):
    with daemon(pam, allow_first=False, deny=deny) as proxy:
        code, _ = curl(proxy, f"http://127.0.0.1:{origin.port}/who",
                       "{}:{}".format(*credentials) if credentials else None)
        assert code == status
        if status != 200:
            return
        line = access_lines(proxy, 1)[-1]
        assert f" {user}@127.0.0.1 " in line
        assert wait_until(lambda: proxy.extlog.exists() and "/who" in proxy.extlog.read_text())
        ext = [l for l in proxy.extlog.read_text().splitlines() if "/who" in l][-1]
        # the log-in rule's profile goes only with the verified user
        assert ("staff" in ext) == (user == "bob")
        if credentials and user == "anonymous":
            assert "bob" not in line and "bob" not in ext
        origin_saw_no_proxy_credentials(origin, "/who")


def test_client_no_rule_admits_gets_the_refusal_page_only(pam, origin):
    with daemon(pam, allow=(rule(client_ip="10.0.0.1"),)) as proxy:
        status, headers, body = get(proxy, f"http://127.0.0.1:{origin.port}/refused")
        assert status == 403 and headers["x-template"] == "noaccess"
        assert b"Access denied" in body
        # credentials no rule takes are challenged, and never checked
        status, headers, _ = get(proxy, f"http://127.0.0.1:{origin.port}/refused", ("alice", "secret"))
        assert status == 407 and "x-template" not in headers
        lines = access_lines(proxy, 2)
        assert sorted(re.search(r"TCP_DENIED/(\d+) ", l).group(1) for l in lines) == ["403", "407"], lines
        assert "PAM" not in proxy.log()
        assert all(r.path != "/refused" for r in origin.requests)


def test_static_user_and_password_rule(pam, origin):
    static = rule(username="guest", password="let:me:in", profiles="guests")
    with daemon(pam, allow=(static,)) as proxy:
        url = f"http://127.0.0.1:{origin.port}/static"
        # the password is all that follows the first ':'
        for credentials, status in [("guest:let:me:in", 200), ("guest:let", 407), ("other:let:me:in", 407),
                                    (None, 407)]:
            assert curl(proxy, url, credentials)[0] == status, credentials
        admitted = [l for l in access_lines(proxy, 4) if "TCP_MISS/200" in l]
        assert len(admitted) == 1 and " guest@127.0.0.1 " in admitted[0]
        # PAM plays no part in a static rule
        assert "PAM" not in proxy.log()


def test_origin_form_request_uses_authorization_for_the_proxy_host(pam, origin):
    with daemon(pam, allow=(rule(authenticate=True),), extra=("-H", "proxy.test")) as proxy:
        def transparent(host, credentials):
            raw = (f"GET /t HTTP/1.1\r\nHost: {host}\r\n"
                   f"Authorization: Basic {basic(*credentials)}\r\nConnection: close\r\n\r\n")
            return split_response(proxy_request(proxy.port, raw.encode(), timeout=20))
        # another host's Authorization is not the proxy's business: challenged
        status, headers, _ = transparent(f"127.0.0.1:{origin.port}", ("alice", "secret"))
        assert status == 401
        assert headers["www-authenticate"] == 'Basic realm="proxy.test"'
        status, _, _ = transparent("proxy.test", ("alice", "wrong"))
        assert status == 401
        assert "user[alice]" in proxy.log()


# ---- control characters in credentials ----

BOB_DENIED = rule(authenticate=True, username="^bob$")
ONLY_ADMIN = rule(authenticate=True, username="admin")


@pytest.mark.parametrize("allow, deny, cases", [
    ((LOGIN_RULE,), (BOB_DENIED,), [
        ("proxy", "bob", USERS["bob"], 407),
        # PAM would check "bob" and "secret", the rules and logs the whole
        ("proxy", "bob\0", USERS["bob"], 407),
        ("proxy", "alice", "secret", 200),
        ("proxy", "alice", "secret\0junk", 407),
        ("proxy", "alice\t", "secret", 407),
        ("proxy", "alice", "secret\x7f", 407),
        # a transparent request's Authorization for the proxy itself
        ("origin", "bob\0", USERS["bob"], 401),
        ("origin", "alice", "secret\0junk", 401),
    ]),
    ((ONLY_ADMIN,), (), [
        ("proxy", "bob\0admin", USERS["bob"], 407),
        ("proxy", "bob", USERS["bob"], 407),
    ]),
])
def test_credentials_with_control_characters_are_refused(pam, origin, allow, deny, cases):
    with daemon(pam, allow=allow, deny=deny, extra=("-H", "proxy.test")) as proxy:
        for form, user, password, status in cases:
            if form == "proxy":
                code, headers, _ = get(proxy, f"http://127.0.0.1:{origin.port}/ctl", (user, password))
                challenge = headers.get("proxy-authenticate", "")
            else:
                raw = (f"GET /ctl HTTP/1.1\r\nHost: proxy.test\r\n"
                       f"Authorization: Basic {basic(user, password)}\r\nConnection: close\r\n\r\n")
                code, headers, _ = split_response(proxy_request(proxy.port, raw.encode(), timeout=20))
                challenge = headers.get("www-authenticate", "")
            assert code == status, (form, user, password)
            if status != 200:
                assert challenge == 'Basic realm="proxy.test"', headers
        # neither PAM nor the password cache saw a control character
        pam_lines = [l for l in proxy.log().splitlines() if "PAM" in l or "password cache" in l]
        assert not any("\\x" in l for l in pam_lines), pam_lines
        admitted = [l for l in access_lines(proxy, len(cases)) if "/ctl" in l and "TCP_DENIED" not in l]
        assert all(" alice@127.0.0.1 " in l for l in admitted), admitted


def test_interface_basic_login_refuses_a_nul_in_the_password():
    hashed = subprocess.run(["openssl", "passwd", "-6", "-salt", "e2esaltvalue", "pw"],
                            capture_output=True, text=True, check=True).stdout.strip()
    access = access_rules(bypass=False, commands=False)
    access["allow"][0].update(interface_user="sync", interface_password=hashed)
    with PolicyProxy(access=access) as proxy:
        # crypt(3) would read the password only up to the NUL
        for password, status in [("pw", 200), ("pw\0junk", 401)]:
            code, _, _ = get(proxy, "http://quillrook.cfg/xml", ("sync", password), header="Authorization")
            assert code == status, password


# ---- many clients at once ----

def test_concurrent_mixed_users_have_no_wrong_admission(pam, origin):
    plan = []
    for client in range(8):
        for i in range(200):
            user = ("alice", "bob", "carol")[(client + i) % 3]
            good = (client * 7 + i) % 4 != 0
            plan.append((client, user, USERS[user] if good else f"bad{i % 5}"))

    with daemon(pam) as proxy:
        def run(client):
            results = []
            for c, user, password in plan:
                if c != client:
                    continue
                status, _, body = get(proxy, f"http://127.0.0.1:{origin.port}/c{client}/{user}",
                                      (user, password))
                results.append((user, password == USERS[user], status, body))
            return results

        with ThreadPoolExecutor(max_workers=8) as pool:
            outcomes = [r for rs in pool.map(run, range(8)) for r in rs]
        assert len(outcomes) == len(plan)
        for user, good, status, body in outcomes:
            assert status == (200 if good else 407), (user, good, status)
            if good:
                assert body == b"hello\n"
        admitted = sum(1 for _, good, _, _ in outcomes if good)
        lines = [l for l in access_lines(proxy, len(plan)) if "/c" in l]
        # every admitted request is logged under the user whose path it took
        named = [l for l in lines if re.search(r"/c\d/(\w+) (\w+)@127\.0\.0\.1 ", l)]
        assert len(named) == admitted
        for line in named:
            path_user, logged_user = re.search(r"/c\d/(\w+) (\w+)@127\.0\.0\.1 ", line).groups()
            assert path_user == logged_user, line


# ---- credentials towards upstream proxies ----

SQUID = "/usr/sbin/squid"


def daemon_to_parent(workdir, port, user, password, domain=""):
    """The bundled configuration (local clients, no log-in) with one HTTP
    parent that gets the given credentials."""
    return daemon_config(workdir, {"method": 0, "port": port, "user": user, "password": password, "domain": domain})


@pytest.fixture(scope="module")
def squid_parent():
    if not os.path.exists(SQUID):
        pytest.skip("squid is needed (scripts/install-deps)")
    from test_connect import start_squid
    peer = start_squid(free_port(), auth=True)
    yield peer
    peer.stop()


@pytest.mark.parametrize("password, status", [(UPSTREAM_PASSWORD, 200), ("wrong", 503)])
def test_basic_to_squid_parent(squid_parent, origin, password, status):
    with ExitStack() as stack:
        tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="qr-parent-"))
        proxy = stack.enter_context(Daemon(config=daemon_to_parent(tmp, squid_parent.port, UPSTREAM_USER,
                                                                    password)))
        # a plain request and one with a body, sent again after the challenge
        code, body = curl(proxy, f"http://127.0.0.1:{origin.port}/parent-{status}")
        assert code == status
        if status == 200:
            assert body == b"hello\n"
            assert wait_until(lambda: f"{UPSTREAM_USER} HIER_DIRECT" in squid_parent.text("access.log"))
        # a CONNECT: the tunnel opens only with the right credentials
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=20) as s:
            s.sendall(f"CONNECT 127.0.0.1:{origin.port} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head:
                data = s.recv(4096)
                if not data:
                    break
                head += data
            connected = head.startswith(b"HTTP/1.1 200")
            assert connected == (status == 200), head[:200]
            if connected:
                s.sendall(b"GET /through HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                answer = b"".join(iter(lambda: s.recv(65536), b""))
                assert answer.endswith(b"hello\n")
        no_secret_in_logs(proxy, password)


class NtlmParent(ScriptedOrigin):
    """An HTTP parent that demands NTLM: 407, then a type-2 challenge to the
    type-1 message, then 200 to the type-3 message. `messages` holds the
    messages it was sent and the connection each came on."""

    DOMAIN = "CORP"

    def __init__(self, domain_offset=None):
        super().__init__()
        self.domain_offset = domain_offset  # where the challenge claims its domain is

    @property
    def messages(self):
        """(connection number, decoded NTLM message or None) per request."""
        with self.lock:
            return [(r.connection, self._message(r.headers)) for r in self.requests]

    @staticmethod
    def _message(headers):
        match = re.fullmatch(r"NTLM (\S+)", headers.get("proxy-authorization", ""), re.I)
        return base64.b64decode(match.group(1)) if match else None

    def _challenge(self):
        domain = self.DOMAIN.encode("utf-16-le")
        fixed = 48
        message = b"NTLMSSP\0" + struct.pack("<I", 2)
        message += struct.pack("<HHI", len(domain), len(domain), self.domain_offset or fixed)
        message += struct.pack("<I", 0x00000001 | 0x00000200 | 0x00010000)  # unicode, NTLM, target domain
        message += b"\x01\x23\x45\x67\x89\xab\xcd\xef" + b"\0" * 8
        message += struct.pack("<HHI", 0, 0, fixed + len(domain))
        return base64.b64encode(message + domain).decode()

    def answer(self, conn, reader, request):
        read_body(reader, request.headers)
        message = self._message(request.headers)
        kind = struct.unpack("<I", message[8:12])[0] if message else 0
        if kind == 3:
            body = b"ntlm parent ok\n"
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            return False
        offer = "NTLM" if kind == 0 else "NTLM " + self._challenge()
        conn.sendall(f"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: {offer}\r\n"
                     "Content-Length: 5\r\nProxy-Connection: keep-alive\r\n\r\ndeny\n".encode())


def ntlm_field(message, offset, unicode):
    length, _, start = struct.unpack("<HHI", message[offset:offset + 8])
    raw = message[start:start + length]
    return raw.decode("utf-16-le" if unicode else "latin-1")


def test_ntlm_challenge_pointing_outside_itself_is_not_answered():
    with NtlmParent(domain_offset=4000) as parent, tempfile.TemporaryDirectory(prefix="qr-ntlm-") as tmp:
        config = daemon_to_parent(tmp, parent.port, "alice", "pw", NtlmParent.DOMAIN)
        with Daemon(config=config) as proxy:
            status, headers, _ = get(proxy, "http://127.0.0.1:9/ntlm")
            assert wait_until(lambda: "error in NTLM forwarding" in proxy.log())
        # the parent's refusal reaches the client, without its offer
        assert status == 407 and "proxy-authenticate" not in headers
        kinds = [struct.unpack("<I", m[8:12])[0] if m else 0 for _, m in parent.messages]
        assert kinds == [0, 1]


def test_ntlm_to_parent():
    with NtlmParent() as parent, tempfile.TemporaryDirectory(prefix="qr-ntlm-") as tmp:
        config = daemon_to_parent(tmp, parent.port, "alice", "pw", NtlmParent.DOMAIN)
        with Daemon(config=config) as proxy:
            code, body = curl(proxy, "http://127.0.0.1:9/ntlm")
        assert code == 200 and body == b"ntlm parent ok\n"
        messages = parent.messages
        kinds = [struct.unpack("<I", m[8:12])[0] if m else 0 for _, m in messages]
        assert kinds == [0, 1, 3]
        # the handshake's two messages share one connection
        assert messages[1][0] == messages[2][0]
        type1, type3 = messages[1][1], messages[2][1]
        assert ntlm_field(type1, 16, False) == "alice"       # user
        assert ntlm_field(type1, 24, False) == NtlmParent.DOMAIN
        unicode = bool(struct.unpack("<I", type3[60:64])[0] & 1)
        assert ntlm_field(type3, 36, unicode) == "alice"      # user
        assert ntlm_field(type3, 28, unicode) == NtlmParent.DOMAIN
