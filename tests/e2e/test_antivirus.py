"""Antivirus scanning against a real clamd (a hash signature makes chosen
bodies "infected"): the virus page, clean bodies byte-exact, clamd over TCP
and over its Unix socket, failing open when clamd is down or refuses the
size, failing closed where a rule says so, a clamd restart between scans,
and which cached copies are scanned again."""
import contextlib
from urllib.parse import urlsplit

import pytest

from clamd_rig import Clamd
from harness import body_bytes, wait_until
from policy import PolicyOrigin, PolicyProxy, access_rules

INFECTED = 5000     # /bytes/5000 and /cached/5000 carry the test signature
CLEAN = 6000
VERDICT = "Test-Sig.UNOFFICIAL FOUND"
LARGE = 3 << 20     # over the small clamd's StreamMaxLength
DEBUG_LOG = str(0xFFFFFFF)


class ScanOrigin(PolicyOrigin):
    """The policy origin and /cached/N: N bytes storable for ten minutes."""

    def _answer(self, method, target, head):
        path = urlsplit(target if "://" in target else "http://x" + target).path.strip("/").split("/")
        if path[0] == "cached":
            lines = [("Content-Type", "application/octet-stream"), ("Cache-Control", "max-age=600")]
            return self._message("200 OK", lines, body_bytes(int(path[1])), method == "HEAD")
        return super()._answer(method, target, head)


@pytest.fixture(scope="module")
def origin():
    with ScanOrigin() as o:
        yield o


@pytest.fixture(scope="module")
def clamd():
    with Clamd([body_bytes(INFECTED)]) as c:
        yield c


def scanning(server, port=3310, fail_closed=None, maxdbuffer="8M", **extra):
    rule = {"comment": "everyone"}
    if fail_closed is not None:
        rule["fail_closed"] = fail_closed
    settings = {"enabled": True, "server": server, "port": port, "scan": [rule]}
    settings.update(extra)
    return dict(clamav=settings, access=access_rules(),
                general={"general": [{"comment": "tests", "maxdbuffer": maxdbuffer, "bufferwait": 0}]})


def proxy_with(debug=False, **sections):
    proxy = PolicyProxy(**sections)
    if debug:
        proxy.daemon.args += ["-d", DEBUG_LOG]
    return proxy


@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_infected_gets_the_page_and_clean_passes_byte_exact(origin, clamd, transport):
    server = clamd.socket_path if transport == "unix" else "127.0.0.1"
    with PolicyProxy(**scanning(server, clamd.port)) as proxy:
        infected = proxy.curl(origin.url(f"/bytes/{INFECTED}"))
        assert infected.status == 403, infected
        assert b"ClamAV" in infected.body and VERDICT.encode() in infected.body
        assert proxy.wait_record("ClamAV", VERDICT), proxy.records()
        assert proxy.wait_record(f"/bytes/{INFECTED}", "TCP_DENIED/403", extended=False), proxy.records(False)
        # several scans on the kept session, each body as the origin sent it
        for path, body in ((f"/bytes/{CLEAN}", body_bytes(CLEAN)), ("/chunked/70000", body_bytes(70000)),
                           (f"/bytes/{CLEAN}", body_bytes(CLEAN))):
            clean = proxy.curl(origin.url(path))
            assert clean.status == 200 and clean.body == body, clean
        # a gzip-coded body is scanned decoded
        coded = proxy.curl(origin.url("/gzip/3000"), "--compressed")
        assert coded.status == 200 and coded.body == body_bytes(3000)
        assert "failed to check" not in proxy.log()


def test_bypass_letter_a_skips_the_scan(origin, clamd):
    with PolicyProxy(**scanning(clamd.socket_path)) as proxy:
        url = origin.url(f"/bytes/{INFECTED}", host=f"xx--bypass[a].origin.test")
        bypassed = proxy.curl(url)
        assert bypassed.status == 200 and bypassed.body == body_bytes(INFECTED)
        other = proxy.curl(origin.url(f"/bytes/{INFECTED}", host=f"xx--bypass[k].origin.test"))
        assert other.status == 403


def test_clamd_down_fails_open_and_says_so(origin, tmp_path):
    missing = str(tmp_path / "no-clamd.sock")
    with PolicyProxy(**scanning(missing)) as proxy:
        got = proxy.curl(origin.url(f"/bytes/{INFECTED}"))
        assert got.status == 200 and got.body == body_bytes(INFECTED)
        log = proxy.log()
        assert f"ClamAV: Please Verify that ClamAV is listening on {missing}" in log
        assert "error: ClamAV: failed to check file for viruses" in log


def test_size_refused_by_clamd_fails_open_with_its_reason(origin):
    with Clamd([body_bytes(INFECTED)], stream_max="1M") as small, \
            PolicyProxy(**scanning(small.socket_path)) as proxy:
        got = proxy.curl(origin.url(f"/bytes/{LARGE}"))
        assert got.status == 200 and got.body == body_bytes(LARGE)
        assert wait_until(lambda: "exceeds clamd's StreamMaxLength" in proxy.log()), proxy.log()
        # the next scan still works
        assert proxy.curl(origin.url(f"/bytes/{INFECTED}")).status == 403


# Bodies that cannot be scanned: (clamd, download buffer, path asked for,
# first asked with the bypass letter so that a copy is stored, reason).
UNSCANNABLE = {
    "clamd unreachable": (None, "8M", f"/bytes/{INFECTED}", False, "clamd unreachable"),
    "clamd stopped": ("stopped", "8M", f"/bytes/{INFECTED}", False, "clamd unreachable"),
    "over the buffer": ("running", "1M", f"/bytes/{LARGE}", False, "too large to scan"),
    "over the buffer, chunked": ("running", "1M", f"/chunked/{LARGE}", False, "too large to scan"),
    "stored copy over the buffer": ("running", "1M", f"/cached/{LARGE}", True, "too large to scan"),
    "over clamd's StreamMaxLength": ("small", "8M", f"/bytes/{LARGE}", False, "too large to scan"),
}


@contextlib.contextmanager
def scanner(kind, tmp_path):
    """(server, port) of a clamd in the state `kind` names."""
    if kind is None:
        yield str(tmp_path / "no-clamd.sock"), 3310
        return
    with Clamd([body_bytes(INFECTED)], stream_max="1M" if kind == "small" else "64M") as running:
        if kind == "stopped":
            running.stop()
            yield "127.0.0.1", running.port
        else:
            yield running.socket_path, running.port


@pytest.mark.parametrize("fail_closed", [False, True], ids=["fail open", "fail closed"])
@pytest.mark.parametrize("case", list(UNSCANNABLE))
def test_unscannable_body_passes_or_is_refused_as_the_rule_says(origin, tmp_path, case, fail_closed):
    kind, maxdbuffer, path, store_first, reason = UNSCANNABLE[case]
    size = int(path.rsplit("/", 1)[1])
    with scanner(kind, tmp_path) as (server, port), \
            PolicyProxy(**scanning(server, port, fail_closed=fail_closed, maxdbuffer=maxdbuffer)) as proxy:
        if store_first:
            stored = proxy.curl(origin.url(path, host="xx--bypass[a].origin.test"))
            assert stored.status == 200 and len(stored.body) == size
        got = proxy.curl(origin.url(path))
        if not fail_closed:
            # as it always was: delivered unscanned, and said so
            assert got.status == 200 and got.body == body_bytes(size), got
            return
        assert got.status == 403, (got, proxy.log()[-3000:])
        assert f"not scanned: {reason}".encode() in got.body and body_bytes(size) not in got.body
        assert proxy.wait_record(path, "TCP_DENIED/403", extended=False), proxy.records(False)
        assert proxy.wait_record("ClamAV", f"not scanned: {reason}"), proxy.records()
        assert wait_until(lambda: "the scan rule fails closed" in proxy.log()), proxy.log()[-3000:]
        if kind in ("running", "small"):
            # what clamd can scan still passes
            clean = proxy.curl(origin.url(f"/bytes/{CLEAN}"))
            assert clean.status == 200 and clean.body == body_bytes(CLEAN), (clean, proxy.log()[-3000:])


def test_clamd_restart_between_scans_is_no_failed_scan(origin):
    with Clamd([body_bytes(INFECTED)]) as restarting, \
            PolicyProxy(**scanning("127.0.0.1", restarting.port)) as proxy:
        assert proxy.curl(origin.url(f"/bytes/{CLEAN}")).status == 200  # its session is pooled now
        restarting.stop()
        restarting.start()
        got = proxy.curl(origin.url(f"/bytes/{INFECTED}"))
        assert got.status == 403, (got, proxy.log())
        assert "failed to check" not in proxy.log()


def test_only_a_copy_clamd_found_clean_is_served_unscanned(origin, clamd):
    with proxy_with(debug=True, **scanning(clamd.socket_path)) as proxy:
        before = clamd.scans()
        # stored while scanning was bypassed: scanned when a scanning request asks
        stored = proxy.curl(origin.url(f"/cached/{INFECTED}", host="xx--bypass[a].origin.test"))
        assert stored.status == 200
        got = proxy.curl(origin.url(f"/cached/{INFECTED}"))
        assert got.status == 403 and VERDICT.encode() in got.body, got
        assert len([r for r in origin.heads if f"/cached/{INFECTED}" in r]) == 1  # the copy answered

        # found clean once: the copy is not scanned again
        first = proxy.curl(origin.url(f"/cached/{CLEAN}"))
        assert first.status == 200 and first.body == body_bytes(CLEAN)
        assert wait_until(lambda: "ClamAV: no viruses found" in proxy.log())
        # clamd logs a scan after it has answered it: both scans so far, the
        # infected copy's and this one's, before the count is taken
        assert wait_until(lambda: clamd.scans() == before + 2), clamd.log()[-2000:]
        scans = clamd.scans()
        again = proxy.curl(origin.url(f"/cached/{CLEAN}"))
        assert again.status == 200 and again.body == body_bytes(CLEAN)
        assert "cached file already checked for viruses" in proxy.log()
        assert clamd.scans() == scans


def test_inspected_https_download_is_scanned(tmp_path):
    from harness import TlsOrigin
    from test_ssl_inspection import Pki, curl_https, encrypted_passphrase, make_home, proxy_ca
    pki = Pki(tmp_path)
    home = make_home(pki, tmp_path)
    # the TLS origin answers "secure <target>"
    with TlsOrigin(*pki.leaf("secure", ["secure.test"]), name="secure") as tls, \
            Clamd([b"secure /infected"]) as clamd:
        sections = scanning(clamd.socket_path)
        sections["general"]["general"][0]["cportrange"] = "1-65535"
        sslcert = {"enabled": True, "https_scan": [{"comment": "all", "decrypt": True}],
                   "server_config": [{"passphrase": encrypted_passphrase(home, "a secret")}]}
        with PolicyProxy(hosts=("secure.test",), home=home, sslcert=sslcert, **sections) as proxy:
            status, body, err = curl_https(proxy, f"https://secure.test:{tls.port}/infected", proxy_ca(home))
            assert status == 403 and VERDICT in body, err + proxy.log()[-3000:]
            status, body, _ = curl_https(proxy, f"https://secure.test:{tls.port}/clean", proxy_ca(home))
            assert (status, body) == (200, "secure /clean")
