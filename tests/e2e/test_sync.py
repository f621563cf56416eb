"""Configuration from a master: two daemons on loopback (a rule added in the
master's editor acts on the slave, -S and -E choose the sections), a
scripted master whose refused documents (truncated, signed with another
key, unsigned) change nothing, an on-path host that replays an older signed
answer (refused, before and after a restart of the slave), a key file that
others may read, a master that is down, and a configuration file named by a
URL."""
import base64
import email.utils
import hashlib
import hmac
import os
import re
import secrets
import ssl
import time

import pytest

from harness import Daemon, ScriptedOrigin, free_port, proxy_request, wait_until
from policy import Browser, PolicyOrigin, PolicyProxy, access_rules, config_text, schema
from test_interface import crypt_hash
from test_ssl_inspection import Pki

USER, PASSWORD = "sync", "sync pass"
BLOCKED = {"deny": [{"host": "blocked"}]}
MIME_BLOCKED = {"deny": [{"mime": "image/sync-test"}]}
EVERYTHING_LOGGED = 0xFFFFFFF  # every category, debug included


def interface_login():
    rules = access_rules(bypass=False, commands=False)
    rules["allow"][0].update(interface_user=USER, interface_password=crypt_hash(PASSWORD))
    return rules


def slave_home(tmp_path, key_text=None, login=True):
    """The slave's installation directory with the master's key and log-in."""
    home = tmp_path / "slave-home"
    home.mkdir(mode=0o700)
    if key_text is not None:
        (home / "sync.key").write_text(key_text)
        (home / "sync.key").chmod(0o600)
    if login:
        (home / "sync-login").write_text(f"{USER}:{PASSWORD}\n")
    return home


def slave(tmp_path, master_port, *options, key_text=None, **sections):
    args = ["-M", f"127.0.0.1:{master_port}", "-I", "1", *options]
    if "-S" not in options and "-E" not in options:
        args += ["-E", "network"]  # each proxy keeps its own port
    return PolicyProxy(access=interface_login(), home=slave_home(tmp_path, key_text), args=args, **sections)


def status_of(proxy, origin, path="/echo", host="blocked.test"):
    return proxy.curl(origin.url(path, host=host)).status


def editor_add_rule(browser, section, subsection, values):
    """Adds a rule through the editor's form post, as a browser would."""
    fields = schema().section(section)[1][subsection]
    form = {"section": section, "subsection": subsection, "action": "add"}
    for index, (name, default, optional) in enumerate(fields):
        form[f"F{index}"] = values.get(name, default)
        if optional and name in values:
            form[f"F{index}_active"] = "on"
    browser.get("config")
    status, _, page = browser.post("config", form)
    assert status == 200 and "must be" not in page, page[-2000:]


def test_rule_added_on_master_acts_on_slave(tmp_path):
    master = PolicyProxy(access=interface_login())
    # a master east of Greenwich: its Last-Modified must still be GMT
    master.env["TZ"] = "QRT-5:30"
    with PolicyOrigin() as origin, master:
        key = (master.daemon.home / "sync.key").read_text()
        assert re.fullmatch(r"[0-9a-f]{64}\n", key) and (master.daemon.home / "sync.key").stat().st_mode & 0o777 == 0o600
        with slave(tmp_path, master.port, key_text=key) as proxy:
            assert wait_until(lambda: "syncronized section: url-filtering" in proxy.log(), timeout=15), proxy.log()
            assert status_of(proxy, origin) == 200

            browser = Browser(master, tmp_path)
            browser.get("stats")
            browser.post("stats", {"username": USER, "password": PASSWORD})
            editor_add_rule(browser, "url-filtering", "deny", {"host": "blocked", "comment": "from the master"})
            assert status_of(master, origin) == 403
            status, headers, _ = browser.get("xml")
            assert status == 200
            changed = email.utils.parsedate_to_datetime(headers["last-modified"][0]).timestamp()
            assert abs(changed - time.time()) < 120, headers["last-modified"]

            assert wait_until(lambda: status_of(proxy, origin) == 403, timeout=20), proxy.log()[-3000:]
            assert status_of(proxy, origin, host="allowed.test") == 200
            # the rule is in force before the file is written: the second
            # sync's line (the first sync wrote one too) says it is
            assert wait_until(lambda: proxy.log().count("synchronized local configuration file") >= 2, timeout=15), \
                proxy.log()[-3000:]
            # the slave's own file now holds the master's rule
            assert "from the master" in proxy.daemon.config.read_text()
            # the master's port stays the master's
            assert f"<port>{proxy.port}</port>" in proxy.daemon.config.read_text()


@pytest.mark.parametrize("options, url_rule_taken, mime_rule_taken", [
    (("-S", "url-filtering"), True, False),
    (("-E", "URL-Filtering,network"), False, True),
])
def test_sections_taken_and_skipped(tmp_path, options, url_rule_taken, mime_rule_taken):
    with PolicyOrigin() as origin, \
            PolicyProxy(access=interface_login(), url_filter=BLOCKED, mime_filter=MIME_BLOCKED) as master:
        key = (master.daemon.home / "sync.key").read_text()
        with slave(tmp_path, master.port, *options, "-d", str(EVERYTHING_LOGGED), key_text=key) as proxy:
            assert wait_until(lambda: "synchronized local configuration file" in proxy.log(), timeout=15), \
                proxy.log()[-3000:]
            # an unchanged master is not loaded again
            assert wait_until(lambda: f"already syncronized with 127.0.0.1:{master.port} at" in proxy.log(),
                              timeout=15)
            assert proxy.log().count("synchronized local configuration file") == 1
            assert (status_of(proxy, origin) == 403) == url_rule_taken
            mime = proxy.curl(origin.url("/type?ct=image/sync-test", host="allowed.test")).status
            assert (mime == 403) == mime_rule_taken
            log = proxy.log()
            assert ("syncronized section: url-filtering" in log) == url_rule_taken
            assert ("syncronized section: mime-filtering" in log) == mime_rule_taken
            assert "syncronized section: network" not in log


class FakeMaster(ScriptedOrigin):
    """A master that serves one prepared answer for the configuration."""

    def __init__(self, answer):
        super().__init__()
        self.answer_bytes = answer

    def answer(self, conn, reader, request):
        conn.sendall(self.answer_bytes)
        return False

    def serve_from_now(self, answer):
        """Serves `answer` and waits until a slave's attempt has been
        answered with it and its next one has begun (attempts run one at
        a time, so the first is over)."""
        asked = len(self.requests)
        self.answer_bytes = answer
        assert wait_until(lambda: len(self.requests) >= asked + 2, timeout=15), "the slave stopped asking"


def signed_answer(body, key_text, *, sign=True, cut=None, age=5):
    """An answer as a master without serials signs it: the HMAC of
    Last-Modified (`age` seconds ago) and the body."""
    modified = email.utils.formatdate(time.time() - age, usegmt=True)
    lines = [f"Last-Modified: {modified}"]
    if sign:
        mac = hmac.new(key_text.strip().encode(), modified.encode() + b"\n" + body, hashlib.sha256).hexdigest()
        lines.append(f"X-Quillrook-Signature: hmac-sha256={mac}")
    sent = body if cut is None else body[:cut]
    head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n" + "".join(l + "\r\n" for l in lines)
    return (head + f"Content-Length: {len(body)}\r\n\r\n").encode() + sent


def refused_cases():
    key = secrets.token_hex(32) + "\n"
    other = secrets.token_hex(32) + "\n"
    body = config_text(url_filter=BLOCKED).encode()
    half = body[:len(body) // 2]
    return key, [
        ("signed", signed_answer(body, key), (), True, "syncronized section: url-filtering"),
        ("truncated, signed", signed_answer(half, key), (), False, "invalid data recieved from"),
        ("cut short on the wire", signed_answer(body, key, cut=len(body) // 2), (), False, "No Response from"),
        ("another key", signed_answer(body, other), (), False, "wrongly signed document from"),
        ("unsigned", signed_answer(body, key, sign=False), (), False, "unsigned document from"),
        ("unsigned, insecure option", signed_answer(body, key, sign=False), ("--insecure-sync",), True,
         "synchronising without a key"),
    ]


KEY, REFUSED_CASES = refused_cases()


@pytest.mark.parametrize("name, answer, options, taken, logged", REFUSED_CASES, ids=[c[0] for c in REFUSED_CASES])
def test_master_documents_taken_only_whole_and_signed(tmp_path, name, answer, options, taken, logged):
    with PolicyOrigin() as origin, FakeMaster(answer) as fake:
        key = None if "insecure" in name else KEY
        with slave(tmp_path, fake.port, *options, key_text=key) as proxy:
            before = proxy.daemon.config.read_text()
            # a refusal repeats at every attempt: two of them show that it stays refused
            attempts = 1 if taken else 2
            assert wait_until(lambda: proxy.log().count(logged) >= attempts, timeout=15), proxy.log()[-3000:]
            if taken:
                # the warning about a missing key comes before the document is applied
                assert wait_until(lambda: "syncronized section: url-filtering" in proxy.log(), timeout=15), \
                    proxy.log()[-3000:]
            assert (status_of(proxy, origin) == 403) == taken
            if not taken:
                assert "failed to syncronize with master" in proxy.log()
                assert proxy.daemon.config.read_text() == before
                assert "syncronized section:" not in proxy.log()


def master_answer(master):
    """The master's /xml answer as it crosses the wire, every byte (the
    master closes the connection after it)."""
    login = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    answer = proxy_request(master.port, (f"GET /quillrook.cfg/xml HTTP/1.1\r\nHost: 127.0.0.1:{master.port}\r\n"
                                         f"Authorization: Basic {login}\r\nConnection: close\r\n\r\n").encode())
    assert answer.startswith(b"HTTP/1.1 200 "), answer[:500]
    return answer


def without_serial(answer):
    """The answer as a master without serials would have sent it."""
    head, _, body = answer.partition(b"\r\n\r\n")
    kept = [line for line in head.split(b"\r\n") if not line.lower().startswith(b"x-quillrook-serial")]
    return b"\r\n".join(kept) + b"\r\n\r\n" + body


@pytest.mark.parametrize("replay, refusal", [
    (lambda answer: answer, "older than the one in force"),
    (without_serial, "without a serial refused"),
], ids=["as captured", "serial stripped"])
def test_replayed_older_document_refused(tmp_path, replay, refusal):
    """An on-path host between slave and master keeps the master's signed
    answer and serves it again once the master has a stricter policy."""
    with PolicyOrigin() as origin, PolicyProxy(access=interface_login()) as master, FakeMaster(b"") as on_path:
        key = (master.daemon.home / "sync.key").read_text()
        older = master_answer(master)  # no URL rule yet: blocked.test passes
        on_path.answer_bytes = older
        with slave(tmp_path, on_path.port, "-d", str(EVERYTHING_LOGGED), key_text=key) as proxy:
            assert "syncronized section: url-filtering" in proxy.log()
            assert status_of(proxy, origin) == 200

            browser = Browser(master, tmp_path)
            browser.get("stats")
            browser.post("stats", {"username": USER, "password": PASSWORD})
            editor_add_rule(browser, "url-filtering", "deny", {"host": "blocked", "comment": "from the master"})
            newer = master_answer(master)
            on_path.answer_bytes = newer
            assert wait_until(lambda: status_of(proxy, origin) == 403, timeout=20), proxy.log()[-3000:]
            # the same answer at every interval is no error and is not loaded again
            assert wait_until(lambda: proxy.log().count("already syncronized with") >= 2, timeout=15)
            assert refusal not in proxy.log()
            assert proxy.log().count("synchronized local configuration file") == 2

            on_path.serve_from_now(replay(older))
            assert status_of(proxy, origin) == 403, proxy.log()[-3000:]
            assert refusal in proxy.log(), proxy.log()[-3000:]
            assert "from the master" in proxy.daemon.config.read_text()
            assert proxy.log().count("synchronized local configuration file") == 2

            # what was taken is remembered across a restart of the slave
            proxy.daemon.stop()
            logged = len(proxy.log())
            proxy.daemon.start()
            assert wait_until(lambda: refusal in proxy.log()[logged:]), proxy.log()[logged:][-3000:]
            assert status_of(proxy, origin) == 403
            assert "from the master" in proxy.daemon.config.read_text()

            # the master's own answer is taken again, as at every start
            on_path.answer_bytes = newer
            assert wait_until(lambda: "synchronized local configuration file" in proxy.log()[logged:], timeout=15), \
                proxy.log()[logged:][-3000:]
            assert status_of(proxy, origin) == 403


def test_older_master_documents_ordered_by_time(tmp_path):
    """A master without serials: its signed time orders its documents."""
    strict, lax = config_text(url_filter=BLOCKED).encode(), config_text().encode()
    with PolicyOrigin() as origin, FakeMaster(signed_answer(strict, KEY, age=5)) as master:
        with slave(tmp_path, master.port, key_text=KEY) as proxy:
            assert status_of(proxy, origin) == 403
            master.serve_from_now(signed_answer(lax, KEY, age=3600))
            assert status_of(proxy, origin) == 403, proxy.log()[-3000:]
            assert "older than the one in force" in proxy.log(), proxy.log()[-3000:]


@pytest.mark.parametrize("options", [(), ("--insecure-sync",)], ids=["keyed", "insecure option"])
def test_key_file_others_may_read_is_refused(tmp_path, options):
    with PolicyOrigin() as origin, FakeMaster(signed_answer(config_text(url_filter=BLOCKED).encode(), KEY)) as fake:
        proxy = slave(tmp_path, fake.port, *options, key_text=KEY)
        (tmp_path / "slave-home" / "sync.key").chmod(0o644)
        before = proxy.daemon.config.read_text()
        with proxy:
            assert wait_until(lambda: len(fake.requests) >= 2, timeout=15)
            # no fallback to unchecked documents either: the key is there, but unsafe
            assert status_of(proxy, origin) == 200, proxy.log()[-3000:]
            assert proxy.daemon.config.read_text() == before
            assert "sync.key: readable or writable by group or others" in proxy.log(), proxy.log()[-3000:]
            assert "failed to syncronize with master" in proxy.log()


def test_master_with_key_file_others_may_read_does_not_start(tmp_path):
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    (home / "sync.key").write_text(KEY)
    (home / "sync.key").chmod(0o644)
    daemon = Daemon(env=dict(os.environ, QUILLROOK_HOME=str(home)))
    try:
        daemon.start(wait=False)
        assert daemon.proc.wait(timeout=30) == 1, daemon.output()
        assert "sync.key: readable or writable by group or others" in daemon.output(), daemon.output()
    finally:
        daemon.stop()
        daemon.tmp.cleanup()


def test_master_down_keeps_the_slave_configuration(tmp_path):
    down = free_port()
    with PolicyOrigin() as origin, slave(tmp_path, down, key_text=KEY, url_filter=BLOCKED) as proxy:
        before = proxy.daemon.config.read_text()
        assert wait_until(lambda: proxy.log().count(f"No Response from 127.0.0.1:{down}") >= 2, timeout=15)
        assert "failed to syncronize with master" in proxy.log()
        assert status_of(proxy, origin) == 403 and status_of(proxy, origin, host="allowed.test") == 200
        assert proxy.daemon.config.read_text() == before


def test_slave_without_key_refuses_and_says_why(tmp_path):
    with PolicyOrigin() as origin, PolicyProxy(access=interface_login(), url_filter=BLOCKED) as master:
        with slave(tmp_path, master.port) as proxy:
            assert wait_until(lambda: "copy the master's sync.key" in proxy.log(), timeout=15), proxy.log()[-2000:]
            assert status_of(proxy, origin) == 200
            # a slave makes no key of its own: it must be the master's
            assert not (tmp_path / "slave-home" / "sync.key").exists()


def test_configuration_file_named_by_url(tmp_path):
    with PolicyOrigin() as origin, PolicyProxy(access=interface_login()) as proxy:
        text = config_text(access=interface_login(), url_filter=BLOCKED)
        body = text.replace("<port>3128</port>", f"<port>{proxy.port}</port>").encode()
        with FakeMaster(signed_answer(body, KEY, sign=False)) as served:
            browser = Browser(proxy, tmp_path)
            browser.get("stats")
            browser.post("stats", {"username": USER, "password": PASSWORD})
            url = f"http://127.0.0.1:{served.port}/config.xml"
            _, _, page = browser.post("load", {"filename": url, "overwrite": "yes"})
            assert "File loaded" in page, page[-2000:]
            assert status_of(proxy, origin) == 403
            # a URL that answers 404 changes nothing and says so
            with FakeMaster(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n") as missing:
                _, _, page = browser.post("load", {"filename": f"http://127.0.0.1:{missing.port}/x.xml",
                                                   "overwrite": "yes"})
                assert "Load failed" in page and "responded with 404" in page, page[-2000:]
            assert status_of(proxy, origin) == 403


class TlsMaster(FakeMaster):
    """FakeMaster over TLS with the given certificate."""

    def __init__(self, answer, cert_file, key_file):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_file, key_file)
        ScriptedOrigin.__init__(self, tls=context)
        self.answer_bytes = answer


def test_configuration_file_named_by_https_url(tmp_path):
    pki = Pki(tmp_path)
    home = tmp_path / "home"
    (home / "CA").mkdir(parents=True)
    (home / "CA" / "trusted-ca-certificates.crt").write_bytes(pki.ca_file.read_bytes())
    with PolicyOrigin() as origin, PolicyProxy(access=interface_login(), home=home) as proxy:
        text = config_text(access=interface_login(), url_filter=BLOCKED)
        answer = signed_answer(text.replace("<port>3128</port>", f"<port>{proxy.port}</port>").encode(), KEY,
                               sign=False)
        browser = Browser(proxy, tmp_path)
        browser.get("stats")
        browser.post("stats", {"username": USER, "password": PASSWORD})

        # a server the trusted bundle does not vouch for, or one whose
        # certificate names another host, is never believed
        for label, names, trusted in (("rogue", ["origin.test"], False), ("misnamed", ["other.test"], True)):
            with TlsMaster(answer, *pki.leaf(label, names, trusted=trusted)) as served:
                _, _, page = browser.post("load", {"filename": f"https://origin.test:{served.port}/config.xml",
                                                   "overwrite": "yes"})
                assert "Load failed" in page, (label, page[-2000:])
                assert served.connections == 0, label  # the handshake failed: no request was sent
        assert status_of(proxy, origin) == 200
        assert "no verified TLS connection to origin.test" in proxy.daemon.log()

        with TlsMaster(answer, *pki.leaf("good", ["origin.test"])) as served:
            _, _, page = browser.post("load", {"filename": f"https://origin.test:{served.port}/config.xml",
                                               "overwrite": "yes"})
            assert "File loaded" in page, proxy.daemon.log()[-3000:]
            assert served.requests[0].target == "/config.xml"
        assert status_of(proxy, origin) == 403
