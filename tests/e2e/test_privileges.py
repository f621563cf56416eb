"""Root only where it is needed: a root start gives up root once, early and
for good, keeping a small privileged helper for PAM and listening sockets;
--reload reads the configuration again without dropping anyone."""
import base64
import os
import re
import shutil
import signal
import socket
import subprocess
import threading

import pytest

from harness import (BINARY, Daemon, RawOrigin, body_bytes, default_account, free_port, proxy_request,
                     split_response, wait_for_port, wait_until)
from test_auth import LOGIN_RULE, PamUsers, SERVICE, USERS, config_with_access
from test_daemon import open_directory, process_ids
from policy import config_text

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="giving up root needs root")


def fetch(port, url, credentials=None, timeout=15):
    auth = ""
    if credentials:
        token = base64.b64encode(":".join(credentials).encode()).decode()
        auth = f"Proxy-Authorization: Basic {token}\r\n"
    raw = f"GET {url} HTTP/1.1\r\nHost: x\r\n{auth}Connection: close\r\n\r\n".encode()
    status, _, body = split_response(proxy_request(port, raw, timeout=timeout))
    return status, body


def all_ids_are(pid, user):
    uids, gids, groups = process_ids(pid)
    return uids == [str(user.pw_uid)] * 4 and gids == [str(user.pw_gid)] * 4 and "0" not in groups


def helper_pids(daemon_pid):
    """The daemon's privileged helper: its child named quillrook-priv."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            status = open(f"/proc/{entry}/status").read()
        except OSError:
            continue
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        if fields.get("PPid", "").strip() == str(daemon_pid) and fields.get("Name", "").strip() == "quillrook-priv":
            found.append(int(entry))
    return found


def test_root_only_pam_database_is_checked_by_the_helper_while_the_daemon_serves_unprivileged(tmp_path):
    # pam_matrix's database is root's alone (0600 in a 0700 directory), as
    # /etc/shadow is for pam_unix: only a part that kept root can read it.
    pam = PamUsers()
    pam.dir.chmod(0o700)
    pam.passdb.chmod(0o600)
    home = open_directory("qr-home-")
    try:
        env = dict(os.environ, QUILLROOK_HOME=str(home / "state"), **pam.env())
        d = Daemon("-x", SERVICE, config=config_with_access(tmp_path, allow=(LOGIN_RULE,)), env=env,
                   keep_root=False)
        with RawOrigin() as origin, d:
            url = f"http://127.0.0.1:{origin.port}/cl/100"
            assert fetch(d.port, url, ("alice", USERS["alice"])) == (200, body_bytes(100))
            assert fetch(d.port, url, ("bob", "not-bob's"))[0] == 407
            assert fetch(d.port, url, ("nobody-here", "x"))[0] == 407
            # the daemon never holds root again; its helper kept it
            assert all_ids_are(d.proc.pid, default_account())
            helpers = helper_pids(d.proc.pid)
            assert len(helpers) == 1 and process_ids(helpers[0])[0] == ["0"] * 4
        assert wait_until(lambda: not helper_pids(d.proc.pid), 10)
    finally:
        shutil.rmtree(home, ignore_errors=True)
        pam.cleanup()


def test_logs_the_performance_log_included_are_opened_before_root_is_given_up(tmp_path):
    private = tmp_path / "private"  # only root may write here
    private.mkdir(mode=0o700)
    home = open_directory("qr-home-")
    try:
        d = Daemon(env=dict(os.environ, QUILLROOK_HOME=str(home / "state")), keep_root=False, workdir=tmp_path)
        perf = private / "performance.log"
        d.args[d.args.index("-r") + 1] = str(perf)
        with d:
            assert wait_until(lambda: perf.exists() and perf.stat().st_size > 0, 15), d.log()
            assert all_ids_are(d.proc.pid, default_account())
        # one that cannot be opened stops the start, with the reason
        d = Daemon(env=dict(os.environ, QUILLROOK_HOME=str(home / "state")), keep_root=False)
        d.args[d.args.index("-r") + 1] = str(tmp_path / "missing" / "performance.log")
        r = subprocess.run(d.args, cwd=d.dir, capture_output=True, text=True, timeout=30, env=d.environment())
        assert r.returncode == 1, r
        assert "performance.log: No such file or directory" in r.stdout + r.stderr, r
    finally:
        shutil.rmtree(home, ignore_errors=True)


def test_state_directory_behind_a_closed_parent_is_named_in_the_refusal(tmp_path):
    closed = open_directory("qr-closed-")
    try:
        (closed / "inner").mkdir()
        closed.chmod(0o700)  # the account cannot pass
        state = closed / "inner" / "state"
        d = Daemon(env=dict(os.environ, QUILLROOK_HOME=str(state)), keep_root=False)
        r = subprocess.run(d.args, cwd=d.dir, capture_output=True, text=True, timeout=30, env=d.environment())
        assert r.returncode == 1, r
        assert f"{closed}: Permission denied" in r.stdout + r.stderr, r
        assert "config.key" not in r.stderr, r
    finally:
        shutil.rmtree(closed, ignore_errors=True)


def reload(d):
    return subprocess.run([str(BINARY), "--reload"], capture_output=True, text=True, timeout=60,
                          env=d.environment())


def slow_download(port, url, into, started):
    """Reads a large answer slowly; what arrived goes into `into`."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = bytearray()
        while chunk := s.recv(65536):
            data += chunk
            started.set()
            if len(data) < 8 << 20:
                threading.Event().wait(0.005)  # slower than the proxy can send
        into.append(bytes(data))


def listeners(*ports):
    return [{"enabled": True, "comment": f"port {p}", "port": p, "address": "127.0.0.1"} for p in ports]


def test_reload_adds_a_listener_and_a_rule_without_dropping_a_transfer(tmp_path):
    size = 20 << 20
    with RawOrigin() as origin:
        d = Daemon()
        url = f"http://127.0.0.1:{origin.port}/cl/{size}"
        blocked = f"http://127.0.0.1:{origin.port}/cl/7"
        with d:
            got, started = [], threading.Event()
            t = threading.Thread(target=slow_download, args=(d.port, url, got, started))
            t.start()
            assert started.wait(30)
            # the administrator edits the file: a second port and a URL-filter
            # rule that blocks one path
            extra = free_port()
            edited = config_text(network={"listen": listeners(d.port, extra)},
                                 url_filter={"deny": [{"comment": "reload", "file": "^/cl/7$"}]})
            d.config.write_text(edited)
            r = reload(d)
            assert r.returncode == 0, (r, d.log()[-2000:])
            assert "configuration reloaded" in r.stdout
            assert wait_for_port(extra)
            assert fetch(extra, f"http://127.0.0.1:{origin.port}/cl/10") == (200, body_bytes(10))
            assert fetch(d.port, blocked)[0] == 403
            # a broken file changes nothing, and says why
            d.config.write_text(edited.replace("</quillrook>", ""))
            r = reload(d)
            assert r.returncode != 0 and "reload refused" in r.stderr, r
            assert fetch(d.port, blocked)[0] == 403
            assert fetch(extra, f"http://127.0.0.1:{origin.port}/cl/10")[0] == 200
            t.join(120)
            assert got and got[0].endswith(body_bytes(size)), "the transfer in flight was cut"
            # the first file again: the extra port closes, the rule goes
            d.config.write_text(config_text(network={"listen": listeners(d.port)}))
            assert reload(d).returncode == 0
            assert fetch(d.port, blocked) == (200, body_bytes(7))
            assert not _listening(extra)


def _listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def test_reload_without_a_daemon_says_so(tmp_path):
    r = subprocess.run([str(BINARY), "--reload"], capture_output=True, text=True, timeout=30,
                       env=dict(os.environ, QUILLROOK_HOME=str(tmp_path)))
    assert r.returncode == 1 and "no running daemon answers" in r.stderr, r


def privileged_port():
    """A free loopback port below 1024, which only root may bind."""
    for port in range(990, 700, -1):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    pytest.skip("no free port below 1024")


def test_a_port_below_1024_is_opened_by_the_helper_and_again_after_hup(tmp_path):
    home = open_directory("qr-home-")
    try:
        low = privileged_port()
        d = Daemon("-L", f"127.0.0.1:{low}", env=dict(os.environ, QUILLROOK_HOME=str(home / "state")),
                   keep_root=False)
        with RawOrigin() as origin, d:
            assert all_ids_are(d.proc.pid, default_account())
            assert fetch(low, f"http://127.0.0.1:{origin.port}/cl/5") == (200, body_bytes(5))
            d.signal(signal.SIGHUP)
            assert wait_until(lambda: "listening again on all 2 endpoints" in d.log(), 15), d.log()[-2000:]
            assert fetch(low, f"http://127.0.0.1:{origin.port}/cl/6") == (200, body_bytes(6))
    finally:
        shutil.rmtree(home, ignore_errors=True)


def test_a_root_start_loads_the_plugin_every_time_and_leaves_nothing_of_root_in_the_state(tmp_path):
    from test_gradix import Proxy, UpdateServer, gradix_rules

    user = default_account()
    base = open_directory("qr-gradix-")
    try:
        home = base / "home"
        home.mkdir()
        with UpdateServer(tmp_path / "server") as server:
            shutil.copy(server.public_key, home / "gradix-update.pub")
            for path in (home, home / "gradix-update.pub"):
                os.chown(path, user.pw_uid, user.pw_gid)
            port = free_port()  # one configuration: the first start's copy is read by the next
            for start in range(10):
                work = base / f"run{start}"
                work.mkdir(mode=0o755)
                proxy = Proxy(server, home, keep_root=False, workdir=work, port=port,
                              gradix=gradix_rules(update_url=server.url))
                with proxy:
                    assert all_ids_are(proxy.daemon.proc.pid, user)
                    status = proxy.wait_status("Library Status", "Loaded")
                    assert status == "Loaded", (start, status, proxy.log()[-3000:])
        owned_by_root = [str(p) for p in home.rglob("*") if p.lstat().st_uid == 0]
        assert owned_by_root == []
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_quick_start_saves_its_settings_in_the_state_directory(tmp_path):
    # The bundled configuration where only root may write (the repository's
    # file): a root start copies it into the state directory, reads the copy
    # from then on, and "Save settings" writes there.
    from policy import Browser

    home = open_directory("qr-home-")
    try:
        state = home / "state"
        env = dict(os.environ, QUILLROOK_HOME=str(state))
        copy = state / "config.xml"
        port = free_port()
        for start in ("first", "second"):
            d = Daemon(env=env, keep_root=False, port=port)
            if start == "second":
                os.utime(d.config, (1, 1))  # the bundled file, untouched since the first start
            with d:
                assert f"settings: {copy}" in d.log(), d.log()[-2000:]
                assert copy.stat().st_uid == default_account().pw_uid
                if start == "first":
                    password = re.search(r"log in as admin with the password (\w+)", d.log()).group(1)
                    browser = Browser(d, tmp_path)
                    browser.get("stats")
                    _, _, page = browser.post("stats", {"username": "admin", "password": password})
                    assert "Top Menu" in page, page[-1000:]
                    _, _, page = browser.get("save")
                    assert f'value="{copy}"' in page  # the form proposes the copy
                    _, _, page = browser.post("save", {"filename": str(copy)})
                    assert "File saved" in page, page[-1000:]
                else:
                    assert f"settings: {copy}, saved there" in d.log()
        # a file edited after the settings were saved is read (and copied) again
        d = Daemon(env=env, keep_root=False, port=port)
        with d:
            assert "it is copied there again" in d.log() and (state / "config.xml.old").exists(), d.log()[-2000:]
    finally:
        shutil.rmtree(home, ignore_errors=True)


def test_tools_make_the_state_directory_for_the_account_the_daemon_works_as():
    base = open_directory("qr-tools-")
    try:
        state = base / "new" / "state"
        r = subprocess.run([str(BINARY), "--encrypt-password"], input="s3cret\n", capture_output=True, text=True,
                           timeout=30, env=dict(os.environ, QUILLROOK_HOME=str(state)))
        assert r.returncode == 0 and r.stdout.startswith("qr1:"), r
        user = default_account()
        assert state.stat().st_uid == user.pw_uid and (state / "config.key").stat().st_uid == user.pw_uid
        # a directory it cannot make is named with the reason
        (base / "file").write_text("")
        r = subprocess.run([str(BINARY), "--encrypt-password"], input="s3cret\n", capture_output=True, text=True,
                           timeout=30, env=dict(os.environ, QUILLROOK_HOME=str(base / "file" / "state")))
        assert r.returncode == 1 and f"{base}/file: not a directory" in r.stderr, r
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_a_keytab_the_account_cannot_read_is_named_at_the_start(tmp_path):
    keytab = tmp_path / "HTTP.keytab"  # root's alone, in root's directory
    keytab.write_bytes(b"\x05\x02")
    keytab.chmod(0o600)
    home = open_directory("qr-home-")
    try:
        env = dict(os.environ, QUILLROOK_HOME=str(home / "state"), KRB5_KTNAME=str(keytab))
        with Daemon("-K", "HTTP/localhost", env=env, keep_root=False) as d:
            assert f"keytab {keytab} cannot be read by {default_account().pw_name}: Permission denied" in d.log(), d.log()
    finally:
        shutil.rmtree(home, ignore_errors=True)
