"""A private clamd for the antivirus tests: no downloaded signatures, only
a hash database that makes chosen bodies "infected", listening on a Unix
socket and on a free loopback TCP port, started and stopped by the tests."""
import hashlib
import os
import socket
import struct
import subprocess
import tempfile
import time
from pathlib import Path

from harness import free_port, stop_process

CLAMD = "/usr/sbin/clamd"
SIGNATURE = "Test-Sig"


class Clamd:
    """clamd with a hash signature for each of `infected` (bytes)."""

    def __init__(self, infected=(), stream_max="64M"):
        self.tmp = tempfile.TemporaryDirectory(prefix="qr-clamd-")
        self.dir = Path(self.tmp.name)
        # the daemon may run as another account: it must reach the socket
        os.chmod(self.dir, 0o755)
        (self.dir / "db").mkdir()
        lines = [f"{hashlib.md5(body).hexdigest()}:{len(body)}:{SIGNATURE}" for body in infected]
        (self.dir / "db" / "test.hdb").write_text("\n".join(lines) + "\n")
        self.socket_path = str(self.dir / "clamd.sock")
        self.port = free_port()
        self.logfile = self.dir / "clamd.log"
        (self.dir / "clamd.conf").write_text(
            f"LocalSocket {self.socket_path}\nLocalSocketMode 666\n"
            f"TCPSocket {self.port}\nTCPAddr 127.0.0.1\n"
            f"DatabaseDirectory {self.dir / 'db'}\nForeground yes\n"
            f"LogFile {self.logfile}\nLogVerbose yes\nLogClean yes\nPidFile {self.dir / 'clamd.pid'}\n"
            f"StreamMaxLength {stream_max}\n")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([CLAMD, "-c", str(self.dir / "clamd.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("clamd exited: " + self.log())
            try:
                if self.command(b"nPING\n") == b"PONG\n":
                    return self
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError("clamd did not answer PING: " + self.log())

    def stop(self):
        if self.proc:
            stop_process(self.proc)
            self.proc = None

    def command(self, data):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.socket_path)
            s.sendall(data)
            return s.recv(1024)

    def scans(self):
        """How many streams clamd has scanned so far."""
        return self.log().count("instream(")

    def scan(self, body):
        chunk = struct.pack("!I", len(body)) + body + b"\0\0\0\0"
        return self.command(b"nINSTREAM\n" + chunk)

    def log(self):
        try:
            return self.logfile.read_text(errors="replace")
        except OSError:
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        self.tmp.cleanup()
