"""Users verified against a real directory (a private slapd): log-ins in
the three login forms, groups of both layouts as profiles that steer the URL
filter, filter escaping of hostile logins, encrypted connections, and a
directory that goes away while the proxy keeps serving."""
import re
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from harness import RawOrigin, wait_until
from ldap_rig import CORP_GROUP, LAB_GROUP, ROOT_DN, ROOT_PASSWORD, USERS, Slapd, available, user_dn
from policy import Browser, PolicyProxy
from test_ssl_inspection import encrypted_passphrase

pytestmark = pytest.mark.skipif(not available(), reason="slapd and ldap-utils are needed (scripts/install-deps)")

EVERY_LOG_BIT = 0x1FFFFFFF
ADMIN_ADDRESS = "127.0.0.2"  # the tests' interface client; everyone else logs in


@pytest.fixture(scope="module")
def slapd():
    with Slapd() as server:
        yield server


@pytest.fixture(scope="module")
def origin():
    with RawOrigin() as o:
        yield o


def directory(server, home, domain, ou, port=None, **fields):
    record = {"comment": f"{domain} users", "server": "127.0.0.1", "port": port or server.port,
              "base_dn": f"ou={ou},dc=example", "domain": domain, "bind_dn": ROOT_DN,
              "bind_password": encrypted_passphrase(home, ROOT_PASSWORD), "login_attributes": "uid",
              "user_filter": "&(objectClass=inetOrgPerson)"}
    record.update(fields)
    return record


def layouts(server, home):
    """corp: groups in the user entries; lab: a separate group search."""
    return [directory(server, home, "corp", "corp", group_attributes="seeAlso"),
            directory(server, home, "lab", "lab", group_attributes="member",
                      group_filter="(objectClass=groupOfNames)")]


class DirectoryProxy(PolicyProxy):
    def __init__(self, records, groups="", deny=(), **sections):
        self.home_dir = tempfile.TemporaryDirectory(prefix="qr-ldap-home-")
        home = Path(self.home_dir.name)
        rights = ["proxy", "transparent", "hostheader", "connect"]
        access = {"allow": [
            {"comment": "interface client", "client_ip": ADMIN_ADDRESS, "access": rights + ["interface"]},
            {"comment": "users", "client_ip": "127.0.0.1", "authenticate": True, "access": rights,
             "add_profiles": "staff", "groups": groups}],
            "deny": list(deny)}
        super().__init__(home=home, access=access, ldap={"enabled": True, "directory": records(home)}, **sections)
        # every category and severity, so that no password hides behind a mask
        self.daemon.args += ["-d", str(EVERY_LOG_BIT)]

    def __exit__(self, *exc):
        super().__exit__(*exc)
        self.home_dir.cleanup()

    def get(self, url, user=None, *extra, timeout=30):
        """Status and body of one request, as curl --proxy-user sends it;
        without a user from the interface client's address."""
        args = ["curl", "-sS", "--max-time", str(timeout), "-o", "-", "-w", "\n%{http_code}",
                "-x", f"http://127.0.0.1:{self.port}", *extra]
        if user:
            args += ["--proxy-user", user]
        else:
            args += ["--interface", ADMIN_ADDRESS]
        out = subprocess.run(args + [url], capture_output=True, timeout=timeout + 5)
        body, _, code = out.stdout.rpartition(b"\n")
        return int(code), body

    def cache_lines(self):
        status, body = self.get("http://quillrook.cfg/ldapcache")
        assert status == 200, body
        return {line.split("\t")[0]: line.split("\t")[1:] for line in body.decode().splitlines()}

    def wait_users(self, *names):
        assert wait_until(lambda: all(n in self.cache_lines() for n in names), timeout=20), self.cache_lines()

    def log(self):
        return self.daemon.log()


def records_line(proxy, *needles):
    return proxy.wait_record(*needles, extended=False)


def test_refresh_fills_the_cache_with_both_group_layouts(slapd):
    with DirectoryProxy(lambda home: layouts(slapd, home)) as proxy:
        proxy.wait_users("alice", "bob", "carol")
        lines = proxy.cache_lines()
        assert lines["alice"][0] == user_dn("alice")
        # the DN's parts, then the group's parts not yet present
        assert lines["alice"][1].split(",") == ["uid=alice", "ou=people", "ou=corp", "dc=example", "cn=web",
                                                "ou=groups"]
        assert lines["carol"][1].split(",") == ["uid=carol", "ou=people", "ou=lab", "dc=example",
                                                "cn=lab-admins", "ou=groups"]
        assert "cn=web" not in lines["bob"][1]
        browser = Browser(proxy, proxy.tmp.name)
        admin = ("--interface", ADMIN_ADDRESS)
        browser.get("ldap", args=admin)
        fields = [f"{name}={value}" for name, value in
                  (("show", "yes"), ("upn", "carol,nobody"), ("qrtoken", browser.token))]
        status, _, page = browser.request("ldap", *admin, *(a for f in fields for a in ("--data-urlencode", f)))
        assert status == 200
        assert "Total Entries Discovered: 2" in page
        assert "<b>cn=lab-admins</b>" in page and "No matching Domain" in page


@pytest.mark.parametrize("login, password, status, logged", [
    ("alice", "alice-pw", 200, "alice"),
    ("alice@corp", "alice-pw", 200, "alice"),
    ("CORP\\alice", "alice-pw", 200, "alice"),
    ("carol@lab", "carol-pw", 200, "carol"),
    ("alice", "wrong", 407, None),
    ("alice@lab", "alice-pw", 407, None),   # alice is not a lab user
])
def test_login_forms_bind_as_the_user(slapd, origin, login, password, status, logged):
    with DirectoryProxy(lambda home: layouts(slapd, home)) as proxy:
        proxy.wait_users("alice", "carol")
        code, body = proxy.get(f"http://127.0.0.1:{origin.port}/ldap", f"{login}:{password}")
        assert code == status, body
        if status == 200:
            assert body == b"hello\n"
            # logged under the directory login, without its qualifier
            assert records_line(proxy, f" {logged}@127.0.0.1 ", "/ldap"), proxy.records(False)
            assert wait_until(lambda: "LDAP: authentication successful for" in proxy.log())
        elif password == "wrong":
            assert wait_until(lambda: "LDAP: Authentication failed" in proxy.log()), proxy.log()[-3000:]
            assert f"LDAP: authentication failed: user[{user_dn('alice')}]" in proxy.log()
        # the debug lines are written, and still no password
        assert "bind_filter: [" in proxy.log()
        assert password not in proxy.log() and ROOT_PASSWORD not in proxy.log()


def test_every_spelling_of_a_directory_login_is_one_user(slapd, origin):
    """A deny rule names the directory login bob: the qualified and the
    upper-case spellings of that login are refused as well, and every
    spelling of alice is logged under her one name."""
    deny = [{"comment": "not bob", "client_ip": "127.0.0.1", "authenticate": True, "username": "^bob$"}]
    with DirectoryProxy(lambda home: layouts(slapd, home), deny=deny) as proxy:
        proxy.wait_users("alice", "bob")
        url = f"http://127.0.0.1:{origin.port}"
        bob = {login: proxy.get(f"{url}/bob", f"{login}:bob-pw")[0]
               for login in ("bob", "corp\\bob", "bob@corp", "BOB", "Corp\\Bob")}
        assert bob == dict.fromkeys(bob, 407), bob
        assert origin.count("/bob") == 0
        for n, login in enumerate(("alice", "corp\\alice", "alice@CORP", "ALICE")):
            assert proxy.get(f"{url}/alice{n}", f"{login}:alice-pw")[0] == 200, login
            line = records_line(proxy, f"/alice{n}")
            assert line and " alice@127.0.0.1 " in line, (login, line)


def test_directory_group_changes_the_url_filter_outcome(slapd, origin):
    with DirectoryProxy(lambda home: layouts(slapd, home),
                        profiles={"enabled": True, "profile": [{"user_groups": "cn=web", "add_profiles": "web"}]},
                        url_filter={"deny": [{"host": "^blocked\\.test$", "profiles": "!web"}]}) as proxy:
        proxy.wait_users("alice", "bob")
        url = f"http://blocked.test:{origin.port}/x"
        assert proxy.get(url, "alice:alice-pw")[0] == 200
        assert proxy.get(url, "bob:bob-pw")[0] == 403
        assert proxy.get(f"http://allowed.test:{origin.port}/x", "bob:bob-pw")[0] == 200


def test_access_rule_groups_admit_only_directory_members(slapd, origin):
    with DirectoryProxy(lambda home: layouts(slapd, home), groups="cn=web") as proxy:
        proxy.wait_users("alice", "bob")
        url = f"http://127.0.0.1:{origin.port}/groups"
        assert proxy.get(url, "alice:alice-pw")[0] == 200
        assert proxy.get(url, "bob:bob-pw")[0] == 407
        assert "LDAP: authentication successful for bob" not in proxy.log()


@pytest.mark.parametrize("login, searched", [
    ("*", "(uid=\\2a)"),
    ("al*", "(uid=al\\2a)"),
    ("alice)(uid=*", "(uid=alice\\29\\28uid=\\2a)"),
    ("corp\\al*", "(uid=al\\2a)"),
    ("\\2a", "(uid=\\5c2a)"),
])
def test_filter_characters_in_a_login_match_no_other_user(slapd, origin, login, searched):
    with DirectoryProxy(lambda home: layouts(slapd, home)) as proxy:
        proxy.wait_users("alice", "bob", "carol")
        before = proxy.cache_lines()
        mark = len(slapd.output())
        code, _ = proxy.get(f"http://127.0.0.1:{origin.port}/x", f"{login}:alice-pw")
        assert code == 407
        assert proxy.cache_lines() == before
        assert "LDAP: authentication successful" not in proxy.log()
        # the directory was asked for exactly that text
        assert wait_until(lambda: searched in slapd.output()[mark:].lower()), slapd.output()[mark:]


@pytest.mark.parametrize("mode, status", [("ldaps", 200), ("starttls", 200), ("untrusted", 407)])
def test_use_ssl_verifies_the_directory(slapd, origin, mode, status):
    def records(home):
        fields = {"use_ssl": True, "ca_file": str(slapd.ca_file)}
        if mode == "starttls":
            fields["starttls"] = True
        if mode == "untrusted":
            fields["ca_file"] = ""  # the system's authorities do not know the test CA
        port = slapd.port if mode == "starttls" else slapd.tls_port
        return [directory(slapd, home, "corp", "corp", port=port, group_attributes="seeAlso", **fields)]

    with DirectoryProxy(records) as proxy:
        if status == 200:
            proxy.wait_users("alice")
        code, _ = proxy.get(f"http://127.0.0.1:{origin.port}/tls", "alice:alice-pw")
        assert code == status
        if mode == "untrusted":
            assert "alice" not in proxy.cache_lines()


def test_directory_down_tries_three_times_and_others_are_served(origin):
    with Slapd() as server, DirectoryProxy(lambda home: layouts(server, home)) as proxy:
        proxy.wait_users("alice", "bob")
        url = f"http://127.0.0.1:{origin.port}/down"
        assert proxy.get(url, "alice:alice-pw")[0] == 200   # remembered by the password cache
        server.stop()
        result = {}
        started = time.monotonic()
        waiting = threading.Thread(target=lambda: result.update(bob=proxy.get(url, "bob:bob-pw")[0]))
        waiting.start()
        assert wait_until(lambda: "attempt:1" in proxy.log(), timeout=15)
        # while bob's check waits for the directory, alice is served
        assert proxy.get(url, "alice:alice-pw")[0] == 200
        assert waiting.is_alive()
        waiting.join(timeout=60)
        assert result["bob"] == 407
        assert time.monotonic() - started >= 6   # two pauses of 3 seconds
        bob = re.escape(user_dn("bob"))
        attempts = re.findall(rf"bind failed user:{bob} attempt:(\d)", proxy.log())
        assert attempts == ["1", "2", "3"], proxy.log()[-3000:]
        assert "LDAP: Authentication could not be performed" in proxy.log()


def test_a_stalled_directory_holds_up_only_its_own_request(origin):
    """On a single event loop, a bind the directory does not answer yet
    (slapd stopped; -C makes libldap wait a minute for it) waits off the
    loop: a user the password cache knows is served meanwhile, and the
    bind completes once the directory goes on."""
    with Slapd() as server, DirectoryProxy(lambda home: layouts(server, home),
                                           args=("--runtime=loops:1", "-C", "60")) as proxy:
        proxy.wait_users("alice", "bob")
        url = f"http://127.0.0.1:{origin.port}/stalled"
        assert proxy.get(url, "bob:bob-pw")[0] == 200   # remembered by the password cache
        binds = proxy.log().count("ldap: pool size")
        server.proc.send_signal(signal.SIGSTOP)
        try:
            result = {}
            waiting = threading.Thread(target=lambda: result.update(alice=proxy.get(url, "alice:alice-pw")[0]))
            waiting.start()
            assert wait_until(lambda: proxy.log().count("ldap: pool size") > binds, timeout=15), proxy.log()[-3000:]
            assert proxy.get(url, "bob:bob-pw", timeout=20)[0] == 200
            assert waiting.is_alive()
        finally:
            server.proc.send_signal(signal.SIGCONT)
        waiting.join(timeout=60)
        assert result["alice"] == 200
