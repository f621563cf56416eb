"""Starts the real daemon and real peers on loopback for the end-to-end
tests, and always stops them."""
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("QR_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("QR_BUILD_DIR", SOURCE_DIR / "build"))
BINARY = Path(os.environ.get("QUILLROOK_BIN", BUILD_DIR / "quillrook"))
SECTION_FILE = SOURCE_DIR / "data" / "section.xml"
CONFIG_FILE = SOURCE_DIR / "data" / "config.xml"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=15.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_until(predicate, timeout=10.0, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # a zombie child still answers kill(0)
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


class Daemon:
    """One quillrook process in the foreground with its own temporary
    directory for logs and files."""

    def __init__(self, *extra, port=None, section=SECTION_FILE, config=CONFIG_FILE,
                 foreground=True, loglevel=None, workdir=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="qr-e2e-")
        self.dir = Path(workdir or self.tmp.name)
        self.port = port or free_port()
        self.logfile = self.dir / "quillrook.log"
        self.accesslog = self.dir / "access.log"
        self.extlog = self.dir / "extended.log"
        self.config = self.dir / "config.xml"
        text = Path(config).read_text()
        # the bundled configuration listens on 3128; tests use a free port
        self.config.write_text(text.replace("<port>3128</port>", f"<port>{self.port}</port>"))
        self.args = [str(BINARY), "-s", str(section), "-c", str(self.config),
                     "-l", str(self.logfile), "-a", str(self.accesslog), "-e", str(self.extlog),
                     "-r", str(self.dir / "performance.log"), "-m", str(self.dir / "modules")]
        if loglevel is not None:
            self.args += ["-d", str(loglevel)]
        if foreground:
            self.args.append("-f")
        self.args += list(extra)
        self.proc = None

    def start(self, wait=True):
        self.out = open(self.dir / "stdout.txt", "wb")
        self.proc = subprocess.Popen(self.args, stdout=self.out, stderr=subprocess.STDOUT,
                                     cwd=self.dir)
        if wait and not wait_for_port(self.port):
            self.stop()
            raise RuntimeError("daemon did not listen:\n" + self.output())
        return self

    def output(self):
        try:
            return (self.dir / "stdout.txt").read_text(errors="replace")
        except OSError:
            return ""

    def log(self):
        try:
            return self.logfile.read_text(errors="replace")
        except OSError:
            return ""

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.out.close()
        return self.proc.returncode if self.proc else None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        self.tmp.cleanup()


class RecordingHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.requests.append((self.command, self.path, dict(self.headers)))
        body = self.server.routes.get(self.path, b"hello\n")
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Origin:
    """A small HTTP origin on loopback that records what it receives."""

    def __init__(self, routes=None, handler=RecordingHandler):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.server.requests = []
        self.server.routes = routes or {}
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
