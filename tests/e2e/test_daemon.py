"""The daemon's command line, pid file, signals and log rotation."""
import os
import pwd
import shutil
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from harness import (BINARY, CONFIG_FILE, SECTION_FILE, Daemon, ScriptedOrigin, default_account, fill_up, free_port,
                     pid_alive, proxy_request, small_filesystem, wait_for_port, wait_until)


def run(*args):
    return subprocess.run([str(BINARY), *args], capture_output=True, text=True, timeout=20)


def test_version_and_help():
    r = run("-v")
    assert r.returncode == 0
    assert re.fullmatch(r"Quillrook - VERSION - \S+ - BUILD - \d+\n", r.stdout)

    r = run()
    assert r.returncode == 0 and r.stdout == ""
    assert "Usage: " in r.stderr and " -c <file>            : location of config file (required)\n" in r.stderr
    assert " 1 = Compress old log files using gzip\n" in r.stderr
    assert f" {0x8000000:9d} = debug\n" in r.stderr


@pytest.mark.parametrize("args, status, message", [
    (["-s", str(SECTION_FILE)], 1, "config file option missing\n"),
    (["-c", str(CONFIG_FILE)], 1, "section file option missing\n"),
    (["-c", "/nonexistent/c.xml", "-s", str(SECTION_FILE)], 1, "-c /nonexistent/c.xml: No such file or directory\n"),
    (["-c", str(CONFIG_FILE), "-s", "/nonexistent/s.xml"], 1, "-s /nonexistent/s.xml: No such file or directory\n"),
    (["-c", "/", "-s", str(SECTION_FILE)], 1, "-c /: Is a directory\n"),
    (["-c", "nosuch.xml", "-s", str(SECTION_FILE)], 1, "-c nosuch.xml: No such file or directory\n"),
    (["-t", "0"], 1, "Usage: "),
    (["-L", "127.0.0.1"], 1, "Usage: "),
    (["-L", "1234567890123456:80"], 1, "Usage: "),
    (["-L", "::1:8080"], 1, "-L ::1:8080: an IPv6 address is written in brackets, as in -L [::1]:8080\n"),
    (["-L", ":8080"], 1, "-L :8080: expected ip:port or [ipv6]:port\n"),
    (["-L", "[::1]:http"], 1, "-L [::1]:http: the port must be a number from 1 to 65535\n"),
    (["-P", "100"], 1, "Usage: "),
    (["--runtime=fibers"], 1, "Usage: "),
    (["--runtime=loops:0"], 1, "Usage: "),
    (["-h"], 0, "Usage: "),
])
def test_option_checks(args, status, message):
    r = run(*args)
    assert r.returncode == status
    assert message in r.stderr


def test_broken_section_file_stops_start(tmp_path):
    bad = tmp_path / "section.xml"
    bad.write_text("<section><general>")
    r = run("-f", "-s", str(bad), "-c", str(CONFIG_FILE), "-L", f"127.0.0.1:{free_port()}")
    assert r.returncode == 1
    assert "Error when parsing section.xml" in r.stdout + r.stderr


def test_foreground_accepts_and_stops_cleanly():
    with Daemon(loglevel=0x2 | 0x1000000 | 0x2000000) as d:
        with socket.create_connection(("127.0.0.1", d.port)) as s:
            s.settimeout(10)
            s.sendall(b"GET http://127.0.0.1/ HTTP/1.0\r\n\r\n")
            try:
                s.recv(100)
            except ConnectionResetError:
                pass
        assert wait_until(lambda: "client disconnected after making" in d.log())
        # arguments are wiped from the process list
        cmdline = open(f"/proc/{d.proc.pid}/cmdline", "rb").read()
        assert str(SECTION_FILE).encode() not in cmdline
        assert d.stop() == 0
        # a line from the connection's thread carries its client id
        assert re.search(r"\[[1-9]\d*\] network: 127\.0\.0\.1 normal client disconnected", d.log())


def test_pid_file_refuses_second_instance(tmp_path):
    pidfile = tmp_path / "quillrook.pid"
    first = Daemon("-p", str(pidfile), foreground=False, workdir=tmp_path)
    first.start()
    try:
        assert first.proc.wait(timeout=10) == 0  # the launching parent exits at once
        assert wait_until(lambda: pidfile.exists() and pidfile.read_text().strip().isdigit())
        owner = int(pidfile.read_text())
        assert pid_alive(owner)
        stamp = pidfile.stat().st_mtime_ns

        second = Daemon("-p", str(pidfile), foreground=False, port=free_port(), workdir=tmp_path)
        second.logfile = tmp_path / "second.log"
        second.args[second.args.index("-l") + 1] = str(second.logfile)
        second.start(wait=False)
        assert second.proc.wait(timeout=10) == 1
        assert f"pid file {pidfile}: another instance ({owner}) is running" in second.output()
        assert "another instance" in second.log()
        assert int(pidfile.read_text()) == owner and pidfile.stat().st_mtime_ns == stamp
        assert not wait_until(lambda: socket_open(second.port), timeout=1)

        os.kill(owner, signal.SIGTERM)
        assert wait_until(lambda: not pid_alive(owner))
        assert not pidfile.exists()
    finally:
        if pidfile.exists():
            try:
                os.kill(int(pidfile.read_text()), signal.SIGKILL)
            except (ValueError, ProcessLookupError):
                pass


def test_stale_pid_file_is_replaced(tmp_path):
    pidfile = tmp_path / "quillrook.pid"
    dead = subprocess.Popen(["true"])
    dead.wait()
    pidfile.write_text(f"{dead.pid}\n")
    d = Daemon("-p", str(pidfile), foreground=False, workdir=tmp_path)
    d.start()
    try:
        assert wait_until(lambda: pidfile.read_text().strip() != str(dead.pid))
        owner = int(pidfile.read_text())
        assert pid_alive(owner)
        os.kill(owner, signal.SIGTERM)
        assert wait_until(lambda: not pid_alive(owner))
    finally:
        if pid_alive(int(pidfile.read_text() or 0) if pidfile.exists() else 0):
            os.kill(int(pidfile.read_text()), signal.SIGKILL)


def socket_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.3):
            return True
    except OSError:
        return False


@pytest.mark.parametrize("mode", [0, 2])
def test_sigusr1_rotates_logs(mode, tmp_path):
    def rotated():
        return sorted(p for p in tmp_path.iterdir() if re.fullmatch(r"\d{14}(\.\d+)?-quillrook\.log", p.name))

    with Daemon("-j", str(mode), workdir=tmp_path) as d:
        assert wait_until(lambda: "listening on" in d.log())
        d.signal(signal.SIGUSR1)
        if mode == 0:
            # the old file is deleted; a new one starts with the next line
            assert wait_until(lambda: "listening on" not in d.log())
            assert rotated() == []
        else:
            assert wait_until(lambda: len(rotated()) == 1)
            assert "Recieved Signal for Log Rotation" in rotated()[0].read_text()
            d.signal(signal.SIGUSR1)  # a second rotation within the second keeps both files
            assert wait_until(lambda: len(rotated()) == 2)


@pytest.mark.skipif(os.geteuid() != 0, reason="dropping privileges needs root")
def test_user_without_group_takes_the_accounts_groups():
    d = Daemon("-u", "nobody")
    d.dir.chmod(0o777)  # the daemon opens its logs after dropping privileges
    # and reads its files then too: the checkout may sit in a directory
    # only root can enter
    section = d.dir / "section.xml"
    shutil.copy(SECTION_FILE, section)
    d.args[d.args.index("-s") + 1] = str(section)
    with d:
        status = open(f"/proc/{d.proc.pid}/status").read()
        fields = dict(line.split(":", 1) for line in status.splitlines())
        nobody_gid = __import__("pwd").getpwnam("nobody").pw_gid
        assert fields["Uid"].split()[0] == str(__import__("pwd").getpwnam("nobody").pw_uid)
        assert fields["Gid"].split() == [str(nobody_gid)] * 4
        assert "0" not in fields["Groups"].split()


@pytest.mark.parametrize("text, message", [
    ("<quillrook><general>", "Error when loading"),
    ("<quillrook><network><listen><port>http</port></listen></network></quillrook>", "Error when loading"),
])
def test_broken_config_file_stops_start(tmp_path, text, message):
    bad = tmp_path / "config.xml"
    bad.write_text(text)
    r = run("-f", "-s", str(SECTION_FILE), "-c", str(bad))
    assert r.returncode == 1
    assert message in r.stderr and str(bad) in r.stderr


def test_bundled_configuration_loads_every_section():
    with Daemon(loglevel=0x2 | 0x1000000 | 0x2000000) as d:
        assert f"listening on 127.0.0.1:{d.port}" in d.log()
        assert "error" not in d.log()


def launch(d, timeout=20):
    """Runs the daemon's command line to its end: a foreground start that
    fails, or the launching process of daemon mode."""
    return subprocess.run(d.args, cwd=d.dir, capture_output=True, text=True, timeout=timeout, env=d.environment())


def stop_pid(pid):
    os.kill(pid, signal.SIGTERM)
    if not wait_until(lambda: not pid_alive(pid)):
        os.kill(pid, signal.SIGKILL)


@pytest.fixture
def held_port():
    """A loopback port another program listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        yield s.getsockname()[1]


# (extra arguments, configuration text change, expected message); {port} is
# the configured port, {held} a port taken by another program.
START_FAILURES = {
    "configured port taken": ([], None, "failed to bind to 127.0.0.1:{held}: Address already in use; start refused\n"),
    "-L port taken": (["-L", "127.0.0.1:{held}"], None,
                      "failed to bind to 127.0.0.1:{held}: Address already in use; start refused\n"),
    "-L not an address": (["-L", "127.0.0.300:{port}"], None,
                          "failed to bind to 127.0.0.300:{port}: not an IP address; start refused\n"),
    "nothing to listen on": ([], ("<listen>\n      <enabled>true</enabled>", "<listen>\n      <enabled>false</enabled>"),
                             "nothing to listen on"),
    "broken configuration": ([], ("</network>", "</network><network>"), "Error when loading {config}: "),
    "unknown account": (["-u", "no-such-account-qr"], None, "getpwnam: unknown user\n"),
}


@pytest.mark.parametrize("foreground", [True, False], ids=["foreground", "daemon"])
@pytest.mark.parametrize("case", START_FAILURES)
def test_start_failure_is_reported_with_status_1(case, foreground, held_port, tmp_path):
    extra, change, message = START_FAILURES[case]
    pidfile = tmp_path / "quillrook.pid"
    port = held_port if case == "configured port taken" else None
    d = Daemon("-p", str(pidfile), port=port, foreground=foreground, workdir=tmp_path)
    fill = {"port": d.port, "held": held_port, "config": d.config}
    d.args += [a.format(**fill) for a in extra]
    if change:
        assert change[0] in d.config.read_text()
        d.config.write_text(d.config.read_text().replace(*change, 1))
    r = launch(d)
    if r.returncode == 0 and pidfile.exists():
        stop_pid(int(pidfile.read_text()))
    assert r.returncode == 1, r.stderr
    assert message.format(**fill) in r.stderr
    assert "\0" not in r.stderr
    # in daemon mode the daemon took the pid file and its orderly stop removed it
    assert not pidfile.exists()


@pytest.mark.parametrize("previous", ["none", "unrelated live process"])
def test_daemon_mode_exits_0_once_ready_and_stops_on_sigint(previous, tmp_path):
    pidfile = tmp_path / "quillrook.pid"
    if previous == "unrelated live process":
        pidfile.write_text(f"{os.getpid()}\n")  # this test runner, not a proxy
    d = Daemon("-p", str(pidfile), foreground=False, workdir=tmp_path)
    r = launch(d)
    assert r.returncode == 0, r.stderr
    owner = int(pidfile.read_text())
    try:
        # quiet but for the interface password the first start makes, which
        # the launching terminal shows once
        assert re.fullmatch(r"web interface: log in as admin with the password \S+ "
                            r"\(shown only this once;[^\n]*\)\n", r.stderr), r.stderr
        assert owner != os.getpid() and pid_alive(owner)
        assert socket_open(d.port)  # ready means listening, with no wait
        os.kill(owner, signal.SIGINT)
        assert wait_until(lambda: not pid_alive(owner))
        assert not pidfile.exists()
        assert "Received INT Signal to EXIT" in d.log()
    finally:
        if pid_alive(owner):
            stop_pid(owner)


def open_directory(prefix):
    """A new directory an unprivileged account can pass through (the tests'
    own temporary directories are root's alone)."""
    path = Path(tempfile.mkdtemp(prefix=prefix))
    path.chmod(0o755)
    return path


def process_ids(pid):
    """The (Uid, Gid, Groups) lists of /proc/<pid>/status."""
    fields = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status").read().splitlines())
    return fields["Uid"].split(), fields["Gid"].split(), fields["Groups"].split()


def test_default_start_is_quiet_and_sigint_stops_it(tmp_path):
    """The README's quick start: the bundled configuration, no options but
    the two files. The first start shows the interface password once."""
    port = free_port()
    config = tmp_path / "config.xml"
    config.write_text(CONFIG_FILE.read_text().replace("<port>3128</port>", f"<port>{port}</port>"))
    state = open_directory("qr-state-")
    env = {k: v for k, v in os.environ.items() if k != "QUILLROOK_HOME"}
    env["XDG_STATE_HOME"] = str(state)
    outputs = []
    try:
        for start in ("first", "second"):
            out, err = tmp_path / f"stdout-{start}.txt", tmp_path / f"stderr-{start}.txt"
            with open(out, "wb") as o, open(err, "wb") as e:
                proc = subprocess.Popen([str(BINARY), "-f", "-s", str(SECTION_FILE), "-c", str(config)],
                                        stdout=o, stderr=e, cwd=tmp_path, env=env)
                try:
                    # no probe of the port: a connection would log a line of its own
                    assert wait_until(lambda: "listening on" in out.read_text())
                    if os.geteuid() == 0:  # root works as an unprivileged account
                        account = str(default_account().pw_uid)
                        # the line comes when the port is open, just before root is given up
                        assert wait_until(lambda: process_ids(proc.pid)[0] == [account] * 4), process_ids(proc.pid)
                    proc.send_signal(signal.SIGINT)
                    assert proc.wait(timeout=10) == 0
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
            assert err.read_text() == ""
            outputs.append(out.read_text())
    finally:
        shutil.rmtree(state, ignore_errors=True)
    # the password once, one informational line, the stop, no file written
    made = (r"[\d :]+ \[0\] warn: security: web interface: log in as admin with the password [A-Za-z0-9]{16} "
            r"\(shown only this once; its hash is kept in [^ ]+/quillrook/interface-password, delete that file "
            r"and restart for a new password\)\n")
    quiet = (rf"[\d :]+ \[0\] network: listening on 127\.0\.0\.1:{port}\n"
             r"[\d :]+ \[\d+\] advice: Received INT Signal to EXIT\n")
    # Root works as an account that may not replace this file: the settings
    # are copied into the state directory on the first start and read there.
    copied = saved = ""
    if os.geteuid() == 0:
        copy = re.escape(f"{state}/quillrook/config.xml")
        copied = rf"[\d :]+ \[0\] advice: settings: {copy}, copied from {re.escape(str(config))} [^\n]*\n"
        saved = rf"[\d :]+ \[0\] advice: settings: {copy}, saved there \({re.escape(str(config))} is older\)[^\n]*\n"
    assert re.fullmatch(copied + made + quiet, outputs[0]), outputs[0]
    assert re.fullmatch(saved + quiet, outputs[1]), outputs[1]
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith("std")) == ["config.xml"]


@pytest.mark.skipif(os.geteuid() != 0, reason="giving up root needs root")
def test_root_start_drops_to_an_unprivileged_account(tmp_path):
    """Without -u, root starts the daemon as its default account
    ("quillrook" where it exists, else "nobody"): it opens its listeners,
    logs and state as root, then serves and writes its files (cache store,
    interface state, uploads) as that account."""
    from test_cache_store import StoreOrigin, fetch, payload_of, store_file, wait_complete
    from test_interface import confirmation, crypt_hash, upload
    from policy import Browser, config

    account = default_account()
    root = open_directory("qr-drop-")
    try:
        store, uploads, home = root / "store", root / "uploads", root / "home"
        for path in (store, uploads):  # made for the account by the administrator
            path.mkdir()
            os.chown(path, account.pw_uid, account.pw_gid)
        home.mkdir()  # root's, as an installed directory is
        rules = {"allow": [{"comment": "admin", "client_ip": "127.0.0.1", "access": ["proxy", "interface"],
                            "interface_user": "admin", "interface_password": crypt_hash("dropped")}]}
        path = config(root / "config.xml", access=rules, general={"interface_dirs": str(uploads)},
                      cache={"store": [{"enabled": True, "directory": str(store), "size": "20M",
                                        "free_extra": "10M"}]})
        d = Daemon(config=path, env=dict(os.environ, QUILLROOK_HOME=str(home)), keep_root=False)
        with StoreOrigin() as origin, d:
            uids, gids, groups = process_ids(d.proc.pid)
            assert uids == [str(account.pw_uid)] * 4 and gids == [str(account.pw_gid)] * 4 and "0" not in groups

            url = origin.url("/obj/5000/dropped")
            assert fetch(d.port, url) == (200, payload_of("/obj/5000/dropped"))
            wait_complete(store, url)
            assert store_file(store, url).stat().st_uid == account.pw_uid
            assert wait_until(lambda: "/obj/5000/dropped" in d.access())  # opened by root, written by the account

            browser = Browser(d, tmp_path)
            browser.get("stats")
            _, _, page = browser.post("stats", {"username": "admin", "password": "dropped"})
            assert "Top Menu" in page, page[-1000:]
            # the configuration file lies where only root may look: the
            # download is the configuration in force all the same
            status, _, body = browser.get("xml")
            assert status == 200 and "<interface_user>admin</interface_user>" in body, (status, body[:500])
            _, _, page = upload(browser, uploads / "templates", "page.html", b"<p>dropped</p>")
            _, _, page = browser.post("upload", dict(confirmation(page), action="YES"))
            saved = uploads / "templates" / "page.html"
            assert "was saved" in page and saved.stat().st_uid == account.pw_uid, page[-1000:]
            sessions = home / "interface-sessions"
            browser.get("logout")
            assert sessions.stat().st_uid == account.pw_uid and "admin" in sessions.read_text()
            assert (home / "config.key").stat().st_uid == account.pw_uid
    finally:
        shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("extra, requested", [
    ([], None),  # the kernel autotunes
    (["-b", "8192:8192"], "TCP RCV Buffer size Requested[8192 bytes ]"),
])
def test_socket_buffers_are_fixed_only_when_asked(extra, requested):
    with Daemon(*extra, loglevel=0x2 | 0x8000000) as d:
        assert wait_until(lambda: "Memory allocation: per socket R/W" in d.log())
        if requested:
            assert requested in d.log()
        else:
            assert "Buffer size Requested" not in d.log()


def test_extra_listener_from_the_command_line():
    extra = free_port()
    with Daemon("-L", f"127.0.0.1:{extra}") as d:
        assert wait_for_port(extra)
        for port in (d.port, extra):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n")
                assert s.recv(12).startswith(b"HTTP/1.")
        assert f"listening on 127.0.0.1:{extra}" in d.log()


@pytest.mark.skipif(os.geteuid() != 0, reason="dropping privileges needs root")
@pytest.mark.parametrize("foreground", [True, False], ids=["foreground", "daemon"])
def test_logs_and_pid_file_are_opened_before_root_is_given_up(foreground, tmp_path):
    """A log and a pid file in a directory only root may enter: opened as
    root, written as the account; a rotation the account cannot do empties
    the log instead, and the stop empties the pid file it cannot remove."""
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    pidfile = private / "quillrook.pid"
    home = open_directory("qr-home-")
    try:
        d = Daemon("-u", "nobody", "-p", str(pidfile), foreground=foreground, workdir=tmp_path,
                   env=dict(os.environ, QUILLROOK_HOME=str(home)))
        log = private / "quillrook.log"
        d.args[d.args.index("-l") + 1] = str(log)
        if foreground:
            d.start()
            pid = d.proc.pid
        else:
            r = launch(d)
            assert r.returncode == 0, r.stderr
            pid = int(pidfile.read_text())
        try:
            assert process_ids(pid)[0] == [str(pwd.getpwnam("nobody").pw_uid)] * 4
            assert wait_until(lambda: "listening on" in log.read_text())
            os.kill(pid, signal.SIGUSR1)
            assert wait_until(lambda: "listening on" not in log.read_text())  # emptied in place
            with socket.create_connection(("127.0.0.1", d.port), timeout=10) as s:
                s.sendall(b"GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n")
                s.recv(100)
            assert wait_until(lambda: "allowed connect from 127.0.0.1" in log.read_text())
        finally:
            stop_pid(pid)
            if foreground:
                d.stop()
        assert not pidfile.exists() or pidfile.read_text() == ""
    finally:
        shutil.rmtree(home, ignore_errors=True)


def test_log_records_are_gathered_and_written_in_time_at_rotation_and_at_stop(tmp_path):
    closed = free_port()  # nothing listens: each request is answered 503 and logged

    def ask(d, path):
        proxy_request(d.port, f"GET http://127.0.0.1:{closed}{path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                      .encode())

    def rotated(name):
        return [p for p in tmp_path.iterdir() if re.fullmatch(r"\d{14}(\.\d+)?-" + name, p.name)]

    d = Daemon("--log-flush=3600", "-j", "2", workdir=tmp_path)
    with d:
        ask(d, "/before-rotation")
        ask(d, "/second")
        assert "/before-rotation" not in d.access()  # gathered, not yet written
        d.signal(signal.SIGUSR1)
        assert wait_until(lambda: len(rotated("access.log")) == 1)
        assert "/before-rotation" in rotated("access.log")[0].read_text()
        ask(d, "/before-stop")
        assert "/before-stop" not in d.access()
    assert "/before-stop" in d.accesslog.read_text()

    (tmp_path / "timer").mkdir()
    with Daemon("--log-flush=1", workdir=tmp_path / "timer") as d:
        ask(d, "/timer")
        assert wait_until(lambda: "/timer" in d.access(), timeout=15)


NATIVE_RECORD = re.compile(r"\d+\.\d{3} \d+ \S+ [A-Z_]+/\d+ \d+ [A-Z]+ http://\S+ \S+ [A-Z_]+/\S+ \S+")
ACTIVITY_LINE = re.compile(r"\d{4} \d\d \d\d \d\d:\d\d:\d\d \[\d+\] .*")


def access_records(text):
    """The records of a native access log: the legend ends in a newline
    and every record starts with one."""
    legend, blank, *records = text.split("\n")
    assert legend.startswith("#") and blank == "", (legend, blank)
    return records


def activity_records(text):
    *lines, last = text.split("\n")
    assert last == "", last  # every line ends with its newline
    return lines


@pytest.mark.parametrize("option, extra, name, split, whole", [
    ("-a", [], "access log", access_records, NATIVE_RECORD),
    ("-a", ["--log-flush=1"], "access log", access_records, NATIVE_RECORD),  # gathered, written together
    ("-l", [], "activity log", activity_records, ACTIVITY_LINE),
], ids=["access", "access-gathered", "activity"])
def test_a_full_log_disk_drops_whole_records_and_says_so(tmp_path, option, extra, name, split, whole):
    """A log on a full filesystem: service goes on, the records that cannot
    be written are dropped whole (never a part of one), and standard error
    says when writing fails and when it works again, with the number of
    records lost."""
    closed = free_port()  # nothing listens: each request is answered 503 and logged
    logs = tmp_path / "logs"
    logs.mkdir()
    d = Daemon(*extra, workdir=tmp_path)
    d.args[d.args.index(option) + 1] = str(logs / "the.log")
    view = small_filesystem(d, logs, "1m")

    def ask(path):
        answer = proxy_request(d.port, f"GET http://127.0.0.1:{closed}{path} HTTP/1.1\r\nHost: x\r\n"
                               "Connection: close\r\n\r\n".encode())
        assert answer.startswith(b"HTTP/1.1 503"), answer[:100]

    def records():
        return split((view() / "the.log").read_text(errors="replace"))

    with d:
        ask("/before")
        assert wait_until(lambda: len(records()) > 0)
        fill_up(view() / "filler")
        for n in range(300):
            ask(f"/full-{n:03}")
        said = wait_until(lambda: "write failed" in d.output())
        kept = records()
        assert all(whole.fullmatch(r) for r in kept), [r for r in kept if not whole.fullmatch(r)]
        assert said, d.output()[-2000:]

        (view() / "filler").unlink()
        ask("/after")
        assert wait_until(lambda: len(records()) > len(kept))
        assert all(whole.fullmatch(r) for r in records())
        report = re.compile(rf"{name} {logs / 'the.log'}: (write failed|written again; (\d+) records dropped)")
        assert wait_until(lambda: len(report.findall(d.output())) == 2), d.output()[-2000:]
        said = report.findall(d.output())
        assert [s[0].split(";")[0] for s in said] == ["write failed", "written again"], said
        lost = int(said[1][1])
        if option == "-a":
            assert lost == 300 - sum("/full-" in r for r in kept)
            # and in the activity log
            assert wait_until(lambda: f"written again; {lost} records dropped" in d.log()), d.log()[-2000:]
        else:
            assert lost > 0


def test_a_full_state_directory_at_first_start_says_so(tmp_path):
    d = Daemon(workdir=tmp_path)
    small_filesystem(d, d.home, "64k", full=True)
    with pytest.raises(RuntimeError):
        d.start()
    assert d.proc.returncode == 1
    assert f"the key file {d.home}/config.key cannot be read or made: No space left on device" in d.output(), \
        d.output()[-2000:]


def test_loops_runtime_serves_waiting_clients_without_a_thread_each():
    """On the event loops each connection is a fiber: clients whose requests
    all wait at a slow origin at once hold no thread each, and every one is
    answered once the origin goes on."""
    clients = 24
    release = threading.Event()

    def script(conn, reader, method, target, headers):
        if target.endswith("/slow"):
            release.wait(60)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        return False

    def threads_of(pid):
        return len(os.listdir(f"/proc/{pid}/task"))

    with ScriptedOrigin(script) as origin, Daemon("--runtime=loops:1") as d:
        ask = lambda path: proxy_request(d.port, f"GET {origin.url(path)} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode(),
                                         timeout=90)
        assert b"200 OK" in ask("/warm")  # the loop and the pools are up
        before = threads_of(d.proc.pid)
        with ThreadPoolExecutor(clients) as pool:
            try:
                answers = [pool.submit(ask, "/slow") for _ in range(clients)]
                assert wait_until(lambda: origin.count("/slow") == clients, timeout=60), origin.count("/slow")
                during = threads_of(d.proc.pid)
            finally:
                release.set()
            assert all(b"200 OK" in a.result() for a in answers)
        # A worker thread per waiting request would add `clients` threads.
        assert during < before + clients // 2, (before, during)


def test_a_client_that_stops_reading_holds_up_no_other_client_of_its_loop():
    """A client that asks for a large cached answer and reads none of it
    fills the socket buffers; the fiber writing to it waits in its loop, and
    another client of the same (only) loop is answered meanwhile."""
    big = 6 << 20

    def script(conn, reader, method, target, headers):
        if target.endswith("/big"):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nCache-Control: max-age=600\r\n"
                         b"Connection: close\r\n\r\n" % big + b"x" * big)
            return False
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        return False

    with ScriptedOrigin(script) as origin, Daemon("--runtime=loops:1") as d:
        ask = lambda path: proxy_request(d.port, f"GET {origin.url(path)} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode(),
                                         timeout=20)
        assert len(ask("/big")) > big  # read whole: now a memory hit
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            stalled.connect(("127.0.0.1", d.port))
            stalled.sendall(f"GET {origin.url('/big')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            time.sleep(1)  # the proxy's buffers toward the stalled client fill up
            assert b"200 OK" in ask("/small"), d.output()[-2000:]
        finally:
            stalled.close()
        assert origin.count("/big") == 1  # the stalled client was answered from the copy


@pytest.mark.parametrize("runtime", ["threads", "loops:1"])
def test_a_client_closing_a_quiet_connection_is_neither_refused_nor_logged(runtime):
    """A client that connects and closes without a word, or closes its
    kept-alive connection after a request, asked nothing: no refusal, no
    warning, and the one request it made is the one record."""
    def script(conn, reader, method, target, headers):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        return True

    with ScriptedOrigin(script) as origin, Daemon(f"--runtime={runtime}") as d:
        socket.create_connection(("127.0.0.1", d.port)).close()
        with socket.create_connection(("127.0.0.1", d.port), timeout=10) as s:
            s.sendall(f"GET {origin.url('/kept')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            answer = b""
            while not answer.endswith(b"ok"):
                answer += s.recv(4096)
        assert wait_until(lambda: "/kept" in d.access(), 10), d.access()
        time.sleep(1)  # the two closes are seen
        records = [line for line in d.access().splitlines() if line and not line.startswith("#")]
        assert len(records) == 1, d.access()
        assert "timeout waiting for request" not in d.output(), d.output()[-2000:]
