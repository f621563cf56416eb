"""The FTP gateway against a real FTP server (pyftpdlib): byte-exact
downloads over passive and active data connections, anonymous copies
cached and revalidated over the pooled control connection, wrong
passwords, a hostile PASV reply, command injection, escaped listings, the
directory redirect and the actions of a listing."""
import hashlib
import re
import shutil
import socket
import tempfile
from pathlib import Path

import pytest

from harness import body_bytes, free_port, wait_until
from policy import PolicyProxy, access_rules

pytest.importorskip("pyftpdlib")
from ftp_rig import PASSWORD, USER, ConnectRecorder, FtpRig, Vsftpd  # noqa: E402

pytestmark = pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")

ALL_LOGS = 0x0FFFFFFF
HOSTILE = "127.0.0.3"


@pytest.fixture
def root():
    with tempfile.TemporaryDirectory(prefix="qr-ftp-") as d:
        base = Path(d)
        (base / "pub").mkdir()
        (base / "pub" / "big.bin").write_bytes(body_bytes(300_000, seed=7))
        (base / "pub" / "notes.txt").write_bytes(b"plain notes\n")
        (base / "pub" / "disk.iso").write_bytes(b"iso")
        (base / "victim.txt").write_bytes(b"keep me\n")
        yield base


def proxy(passive=True):
    return PolicyProxy(access=access_rules(), ftp={"passive": passive, "timeout": 10},
                       args=("-d", str(ALL_LOGS)))


def sha(data):
    return hashlib.sha256(data).hexdigest()


def raw_request(port, text, timeout=15):
    """One request written as given; the whole answer until close."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(text.encode("latin-1"))
        out = b""
        while True:
            block = s.recv(65536)
            if not block:
                return out
            out += block


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_downloads_are_byte_exact_and_anonymous_ones_are_revalidated_copies(root, passive):
    expected = sha((root / "pub" / "big.bin").read_bytes())
    with FtpRig(root) as ftp, proxy(passive) as p:
        first = p.curl(ftp.url("/pub/big.bin"))
        assert first.status == 200, first
        assert sha(first.body) == expected
        assert first.header("Content-Length") == "300000"
        assert first.header("Last-Modified")
        # The session is pooled once the server's 226 is read, after the
        # client has its last byte; the record is written after that.
        assert p.wait_record("TCP_MISS", "big.bin", extended=False)
        second = p.curl(ftp.url("/pub/big.bin"))
        assert second.status == 200 and sha(second.body) == expected
        assert "HIT" in (second.header("X-Cache") or ""), second
        assert p.wait_record("TCP_REFRESH_HIT", "big.bin", extended=False)
        # one log-in, one transfer: the second request asked the pooled
        # session for the listing only
        assert ftp.logins == ["anonymous"]
        assert len(ftp.seen("RETR")) == 1
        assert len(ftp.seen("TYPE")) == 2
        assert ftp.seen("PASV" if passive else "PORT")
        assert not ftp.seen("PORT" if passive else "PASV")

        named = p.curl(ftp.url("/pub/big.bin", user=f"{USER}:{PASSWORD}"))
        assert named.status == 200 and sha(named.body) == expected
        # a named user's file is never served to anyone else from the store
        assert "HIT" not in (named.header("X-Cache") or "")
        assert ftp.logins == ["anonymous", USER]
        assert PASSWORD not in p.log()
        assert "FTP: sending password: ****" in p.log()


@pytest.mark.parametrize("passive,command", [(True, "EPSV"), (False, "EPRT")], ids=["passive", "active"])
def test_an_ipv6_server_gets_the_extended_data_commands(root, passive, command):
    expected = sha((root / "pub" / "big.bin").read_bytes())
    with FtpRig(root, host="::1") as ftp, proxy(passive) as p:
        got = p.curl(ftp.url("/pub/big.bin"))
        assert got.status == 200 and sha(got.body) == expected, got
        listing = p.curl(ftp.url("/pub/"))
        assert listing.status == 200 and b"notes.txt" in listing.body
        # the listing and the file each needed a data connection
        assert len(ftp.seen(command)) >= 2
        assert not ftp.seen("PASV") and not ftp.seen("PORT")
        if not passive:
            assert ftp.seen("EPRT")[0].startswith("|2|::1|")


def test_a_session_the_server_dropped_is_logged_in_again(root):
    with FtpRig(root, idle_timeout=1) as ftp, proxy() as p:
        assert p.curl(ftp.url("/pub/notes.txt")).body == b"plain notes\n"
        # the pooled session times out on the server's side
        assert wait_until(lambda: ftp.disconnects == 1, timeout=30)
        again = p.curl(ftp.url("/pub/"))
        assert again.status == 200 and b"notes.txt" in again.body
        assert ftp.logins == ["anonymous", "anonymous"]


def test_wrong_password_gets_the_badauth_page(root):
    with FtpRig(root) as ftp, proxy() as p:
        r = p.curl(ftp.url("/pub/notes.txt", user=f"{USER}:wrong-pw"))
        assert r.status == 403, r
        assert b"Authentication Required" in r.body
        assert ftp.logins == []
        assert not ftp.seen("RETR")
        assert "wrong-pw" not in p.log()
        assert "authentication failed for user: alice, reason: invalid password" in p.log()


def test_hostile_pasv_address_is_never_connected_to(root):
    with FtpRig(root, masquerade=HOSTILE) as ftp, ConnectRecorder(HOSTILE, ftp.passive_port) as trap, \
            proxy() as p:
        r = p.curl(ftp.url("/pub/notes.txt"))
        assert r.status == 200 and r.body == b"plain notes\n"
        assert ftp.seen("PASV")
        assert trap.accepted == 0
        assert f"PASV reply names {HOSTILE}" in p.log()


@pytest.mark.parametrize("credentials,target", [
    ("", "/victim.txt%0d%0aDELE%20victim.txt"),
    ("", "/pub/%0aDELE%20/victim.txt"),
    ("", "/pub/notes.txt%00"),
    ("", "/pub/?action=rematch&argument=x%0d%0aDELE%20/victim.txt"),
    ("x%0d%0aDELE%20victim.txt:pw@", "/"),
    ("alice:pw%0d%0aDELE%20victim.txt@", "/"),
])
def test_control_characters_change_nothing_on_the_server(root, credentials, target):
    with FtpRig(root) as ftp, proxy() as p:
        answer = raw_request(p.port, f"GET ftp://{credentials}127.0.0.1:{ftp.port}{target} HTTP/1.1\r\n"
                                     f"Host: 127.0.0.1:{ftp.port}\r\nConnection: close\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 400"), answer[:200]
        assert (root / "victim.txt").exists()
        assert ftp.all_commands() == []


@pytest.mark.parametrize("host", ["0.0.0.0", "[::ffff:0:0]", "zero.test"])
def test_the_unspecified_address_is_refused_as_a_server(root, host):
    # the kernel would connect it to this host's own server
    with FtpRig(root) as ftp, PolicyProxy(hosts={"zero.test": "0.0.0.0"}, access=access_rules()) as p:
        r = p.curl(f"ftp://{host}:{ftp.port}/pub/notes.txt")
        assert r.status == 403 and r.header("X-Template") == "noaccess", r
        assert ftp.logins == []
        assert p.wait_record(f"ftp://{host.replace('[::ffff:0:0]', '0.0.0.0')}:{ftp.port}/pub/notes.txt",
                             '"security-restrictions unspecified address"'), p.records()


def test_listing_redirect_sorting_filter_and_escaping(root):
    hostile = "<img src=x onerror=alert(1)>\"'&.txt"
    (root / "pub" / hostile).write_bytes(b"x")
    (root / "pub" / "<i>sub").mkdir()
    with FtpRig(root) as ftp, proxy() as p:
        moved = p.curl(ftp.url("/pub"))
        assert moved.status == 302
        assert moved.header("Location") == "/pub/"

        listing = p.curl(ftp.url("/pub/"))
        assert listing.status == 200, listing
        page = listing.body.decode()
        assert "<img src=x" not in page and "<i>sub" not in page
        assert "&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;.txt" in page
        assert 'value="&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;.txt"' in page
        here = f"ftp://127.0.0.1:{ftp.port}/pub/"
        # every link absolute: the page frame sets a base of its own
        assert f'href="{here}%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%22%27%26.txt"' in page
        assert f'href="{here}%3Ci%3Esub/"' in page
        assert f'<form action="{here}" method="POST">' in page
        assert f'href="{here}?order=descending&amp;field=name"' in page
        assert "Directory listing for ftp://127.0.0.1:%d/pub/" % ftp.port in page
        assert "http://quillrook.cfg/template/uparrow" in page
        assert 'method="POST"' in page
        # default order: by name, ascending
        assert page.index("big.bin") < page.index("disk.iso") < page.index("notes.txt")

        by_size = p.curl(ftp.url("/pub/?order=descending&field=size")).body.decode()
        assert by_size.index("big.bin") < by_size.index("notes.txt") < by_size.index("disk.iso")

        only_iso = p.curl(ftp.url("/pub/?action=rematch&argument=%5C.iso%24")).body.decode()
        assert "disk.iso" in only_iso and "big.bin" not in only_iso and "notes.txt" not in only_iso

        raw = p.curl(f"ftp://xx--raw.127.0.0.1:{ftp.port}/pub/")
        assert raw.status == 200 and raw.header("Content-Type", "").startswith("text/plain"), raw
        assert b"big.bin" in raw.body and b"<html" not in raw.body

        sub = p.curl(ftp.url("/pub/%3Ci%3Esub/")).body.decode()
        assert "Directory listing for ftp://127.0.0.1:%d/pub/&lt;i&gt;sub/" % ftp.port in sub
        assert "<i>" not in sub


def commands_after_records(ftp, p, n):
    """The number of commands the server has seen once the proxy has written
    n access records: a session sends its closing CWD after the answer, and
    the record of its request only after that."""
    def records():
        return [line for line in p.records(extended=False).splitlines() if line and not line.startswith("#")]

    assert wait_until(lambda: len(records()) >= n), p.records(extended=False)
    return len(ftp.all_commands())


def test_actions_need_a_post_from_the_listing(root):
    with FtpRig(root) as ftp, proxy() as p:
        listing_url = ftp.url("/pub/")
        # a plain link acts on nothing
        r = p.curl(ftp.url("/pub/?action=mkdir&argument=made-by-get"))
        assert r.status == 403
        assert not (root / "pub" / "made-by-get").exists()
        # a post from another site neither
        r = p.curl(listing_url, "--data", "action=mkdir&argument=made-by-other",
                   headers=["Referer: http://evil.test/page"])
        assert r.status == 403
        assert not (root / "pub" / "made-by-other").exists()
        assert not ftp.seen("MKD")

        page = p.curl(listing_url).body.decode()
        token = re.search(r'name="token" value="([0-9a-f]+)"', page).group(1)
        r = p.curl(listing_url, "--data", f"action=mkdir&argument=made&token={token}")
        assert r.status == 200, r
        assert (root / "pub" / "made").is_dir()
        assert "made/" in r.body.decode()

        # a Referer the client wrote proves nothing, nor does another directory's token
        other = re.search(r'name="token" value="([0-9a-f]+)"', p.curl(ftp.url("/")).body.decode()).group(1)
        for forged in ([], [f"token={other}"], ["token=" + "0" * len(token)]):
            r = p.curl(listing_url, "--data", "&".join(["action=rename&filename=notes.txt&argument=renamed.txt"]
                                                       + forged), headers=[f"Referer: {listing_url}"])
            assert r.status == 403, (forged, r)
        assert not ftp.seen("RNFR") and (root / "pub" / "notes.txt").exists()

        r = p.curl(listing_url, "--data", f"action=rename&filename=notes.txt&argument=renamed.txt&token={token}")
        assert r.status == 200
        assert (root / "pub" / "renamed.txt").exists() and not (root / "pub" / "notes.txt").exists()

        r = p.curl(listing_url, "--data", f"action=delete&filename=disk.iso&token={token}")
        assert r.status == 200
        assert not (root / "pub" / "disk.iso").exists()

        # a file name with a line break in a form is refused before any command
        # (ten requests so far; the refusal's record comes after its answer)
        before = commands_after_records(ftp, p, 10)
        r = p.curl(listing_url, "--data", f"action=delete&filename=x%0d%0aDELE%20/victim.txt&token={token}")
        assert r.status == 400
        assert (root / "victim.txt").exists()
        assert commands_after_records(ftp, p, 11) == before
        assert not any("victim" in argument for _, argument in ftp.all_commands())


# What the raw action may send: a command that opens data connections,
# changes the session's log-in or type, transfers files or runs server
# extensions is refused before it reaches the server.
RAW_REFUSED = [
    "PORT 127,0,0,1,{hi},{lo}", "port 127,0,0,1,{hi},{lo}", "EPRT |1|127.0.0.1|{port}|",
    "LPRT 4,4,127,0,0,1,2,{hi},{lo}", "PASV", "EPSV", "LPSV", "USER alice", "PASS x", "ACCT x", "REIN",
    "RETR victim.txt", "STOR x", "APPE victim.txt", "STOU", "SITE CHMOD 777 victim.txt", "REST 1",
    "TYPE A", "QUIT", "ABOR", "LIST", "STAT /", " NOOP", "NOOP\tPORT",
]
RAW_ALLOWED = [("NOOP", "NOOP"), ("syst", "SYST"), ("STAT", "STAT"), ("HELP", "HELP"), ("FEAT", "FEAT"),
               ("SIZE notes.txt", "SIZE"), ("MDTM notes.txt", "MDTM"), ("MKD raw-made", "MKD")]


def test_raw_action_sends_only_harmless_commands(root):
    """The raw action is no relay: with the listing's own token, a PORT
    naming a port of the proxy's host (an FTP bounce) and every other
    command off the list is refused and never reaches the server."""
    with FtpRig(root) as ftp, proxy() as p:
        bounce_port = free_port()
        with ConnectRecorder("127.0.0.1", bounce_port) as target:
            listing_url = ftp.url("/pub/")
            token = re.search(r'name="token" value="([0-9a-f]+)"', p.curl(listing_url).body.decode()).group(1)
            for command in RAW_REFUSED:
                command = command.format(hi=bounce_port >> 8, lo=bounce_port & 255, port=bounce_port)
                r = p.curl(listing_url, "--data-urlencode", "action=raw", "--data-urlencode",
                           f"argument={command}", "--data-urlencode", f"token={token}")
                assert r.status == 403, (command, r)
                assert b"Raw commands allowed: NOOP" in r.body, (command, r.body)
            assert target.accepted == 0
            sent = {cmd for cmd, _ in ftp.all_commands()}
            # the gateway's own session runs in passive mode: none of these is its own
            assert not sent & {"PORT", "EPRT", "LPRT", "EPSV", "LPSV", "ACCT", "REIN", "RETR", "STOR", "APPE",
                               "STOU", "SITE", "REST", "QUIT", "ABOR", "STAT", "NOOP"}, sent
            assert ftp.logins == ["anonymous"] * len(ftp.logins) and ftp.seen("TYPE") == ["I"] * len(ftp.seen("TYPE"))
            assert (root / "victim.txt").read_bytes() == b"keep me\n"
            assert "raw command refused" in p.log()

            for command, verb in RAW_ALLOWED:
                r = p.curl(listing_url, "--data-urlencode", "action=raw", "--data-urlencode",
                           f"argument={command}", "--data-urlencode", f"token={token}")
                assert r.status == 200, (command, r)
                assert verb in {cmd for cmd, _ in ftp.all_commands()}, (command, ftp.all_commands())
            assert (root / "pub" / "raw-made").is_dir()
            assert "raw-made/" in r.body.decode()


def test_missing_file_and_directory_answers(root):
    with FtpRig(root) as ftp, proxy() as p:
        for path in ("/pub/none.txt", "/nodir/none.txt"):
            r = p.curl(ftp.url(path))
            assert r.status == 404, path
            assert b"not found" in r.body
        head = p.curl(ftp.url("/pub/notes.txt"), method="HEAD")
        assert head.status == 200 and head.header("Content-Length") == "12"
        assert "notes.txt" not in ftp.seen("RETR")
        assert wait_until(lambda: "ftp: [IP:127.0.0.1] failed to retrieve FTP file GET" in p.log())
        assert "ftp: [IP:127.0.0.1] file not found GET" in p.log()


@pytest.mark.skipif(shutil.which("vsftpd") is None and not Path("/usr/sbin/vsftpd").exists(),
                    reason="vsftpd is not installed")
@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_vsftpd_downloads_are_byte_exact(passive):
    with tempfile.TemporaryDirectory(prefix="qr-vsftpd-") as d:
        base = Path(d)
        served = base / "root"
        (served / "pub").mkdir(parents=True)
        data = body_bytes(200_000, seed=3)
        (served / "pub" / "data.bin").write_bytes(data)
        served.chmod(0o555)
        with Vsftpd(served, base) as ftp, proxy(passive) as p:
            r = p.curl(ftp.url("/pub/data.bin"))
            assert r.status == 200, r
            assert sha(r.body) == sha(data)
            listing = p.curl(ftp.url("/pub/"))
            assert listing.status == 200 and b"data.bin" in listing.body


def test_listing_page_in_chromium(root, tmp_path):
    from browser_rig import BROWSER_DIR, CHROMIUM, run_scenario
    if not CHROMIUM.exists() or not (BROWSER_DIR / "node_modules" / "playwright-core").is_dir():
        pytest.skip("chromium or playwright-core is missing")
    hostile = "<img src=x onerror=alert(1)>.txt"
    (root / "pub" / hostile).write_bytes(b"x")
    with FtpRig(root) as ftp, proxy() as p:
        listing = p.curl(ftp.url("/pub/"))
        assert listing.status == 200
        # Chromium no longer loads ftp:// itself: the page goes in as the
        # proxy sent it, its images come through the proxy
        names = run_scenario("ftp_listing", p, tmp_path / "artifacts", html=listing.body.decode(), hostile=hostile)
        assert hostile in names and "big.bin" in names
