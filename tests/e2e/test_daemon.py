"""The daemon's command line, pid file, signals and log rotation."""
import os
import shutil
import re
import signal
import socket
import subprocess
import time

import pytest

from harness import BINARY, CONFIG_FILE, SECTION_FILE, Daemon, free_port, pid_alive, wait_until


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
    (["-c", "/nonexistent/c.xml", "-s", str(SECTION_FILE)], 1, "couldn't stat /nonexistent/c.xml\n"),
    (["-c", str(CONFIG_FILE), "-s", "/nonexistent/s.xml"], 1, "couldn't stat /nonexistent/s.xml\n"),
    (["-t", "0"], 1, "Usage: "),
    (["-L", "127.0.0.1"], 1, "Usage: "),
    (["-L", "1234567890123456:80"], 1, "Usage: "),
    (["-P", "100"], 1, "Usage: "),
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
        second.proc.wait(timeout=10)
        assert wait_until(lambda: "another instance" in second.log())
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
