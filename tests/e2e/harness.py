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
                 foreground=True, loglevel=None, workdir=None, env=None, home=None, keep_root=True):
        self.tmp = tempfile.TemporaryDirectory(prefix="qr-e2e-")
        self.dir = Path(workdir or self.tmp.name)
        self.port = port or free_port()
        self.logfile = self.dir / "quillrook.log"
        self.accesslog = self.dir / "access.log"
        self.extlog = self.dir / "extended.log"
        (self.dir / "modules").mkdir(exist_ok=True)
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
        # Started as root the daemon works as an unprivileged account, which
        # cannot enter the tests' private directories: it keeps root unless a
        # test is about that (keep_root=False, or its own -u).
        if keep_root and os.geteuid() == 0 and "-u" not in extra:
            self.args += ["-u", "root"]
        self.args += list(extra)
        self.env = env
        # the installation directory (certificate authority) is private too;
        # home=False starts the daemon as outside an installation
        if home is False:
            self.home = None
        elif env and "QUILLROOK_HOME" in env:
            self.home = Path(env["QUILLROOK_HOME"])
        else:
            self.home = self.dir / "home"
            self.home.mkdir(exist_ok=True)
        self.proc = None

    def environment(self):
        """The daemon's environment as it is now: tests may set variables
        after construction."""
        env = dict(os.environ if self.env is None else self.env)
        if self.home is None:
            env.pop("QUILLROOK_HOME", None)
        else:
            env.setdefault("QUILLROOK_HOME", str(self.home))
        return env

    def start(self, wait=True):
        self.out = open(self.dir / "stdout.txt", "wb")
        self.proc = subprocess.Popen(self.args, stdout=self.out, stderr=subprocess.STDOUT,
                                     cwd=self.dir, env=self.environment())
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

    def access(self):
        """The native access log so far ("" before its first record)."""
        try:
            return self.accesslog.read_text(errors="replace")
        except OSError:
            return ""

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc and self.proc.poll() is not None and self.proc.returncode != 0:
            # Gone before it was stopped: what it said goes into the report.
            print(f"daemon exited with {self.proc.returncode} before the test stopped it:\n"
                  + self.output()[-3000:] + "\nactivity log:\n" + self.log()[-6000:])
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


def body_bytes(n, seed=0):
    """Deterministic, incompressible-looking bytes for byte-exact checks."""
    import hashlib
    out = bytearray()
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(f"{seed}-{counter}".encode()).digest()
        counter += 1
    return bytes(out[:n])


def read_head(sock_file):
    lines = []
    while True:
        line = sock_file.readline(65537)
        if not line:
            return None
        if line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.decode("latin-1").rstrip("\r\n"))


def read_chunked(sock_file):
    data = bytearray()
    while True:
        size_line = sock_file.readline(1024)
        if not size_line:
            raise EOFError("chunk size missing")
        size = int(size_line.split(b";")[0].strip(), 16)
        if size == 0:
            while sock_file.readline(1024) not in (b"\r\n", b"\n", b""):
                pass
            return bytes(data)
        data += sock_file.read(size)
        sock_file.readline(16)


class LoopbackServer:
    """A threaded TCP server on a free loopback port, stopped on leaving its
    `with` block. Subclasses answer each accepted connection in serve(conn);
    the connection is closed when serve returns or the peer goes away."""

    backlog = 64

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(self.backlog)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.stopping = False
        self.open_connections = []

    def __enter__(self):
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            held, self.open_connections = self.open_connections, []
        for conn in held:
            try:
                conn.close()
            except OSError:
                pass

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.open_connections.append(conn)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.serve(conn)
        except (OSError, ValueError, EOFError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass
            with self.lock:
                if conn in self.open_connections:
                    self.open_connections.remove(conn)

    def serve(self, conn):
        raise NotImplementedError


def parse_head(head, multi=False):
    """(method, target, headers) of a request head read by read_head; header
    names lower-cased, each a value or, with multi, the list of its values."""
    method, target, _ = head[0].split(" ", 2)
    headers = {}
    for line in head[1:]:
        name, _, value = line.partition(":")
        name, value = name.strip().lower(), value.strip()
        if multi:
            headers.setdefault(name, []).append(value)
        else:
            headers[name] = value
    return method, target, headers


class RawOrigin(LoopbackServer):
    """An origin on loopback written on raw sockets, so that tests control
    every byte of the framing. It records each request it receives as
    (method, target, headers, body) and counts the connections that carried
    a request (`connections`): a probe that connects and sends nothing, such
    as another test's port check landing on a reused port, is not counted.

    Paths: /cl/N (Content-Length), /chunked/N (chunked with a trailer),
    /close/N (no length, close), /http09/N (no status line), /gzip/N,
    /status/CODE, /slow/N (body in small pieces), /echo (POST: answers with
    the body it got). Any other path answers "hello\\n"."""

    backlog = 128

    def __init__(self):
        super().__init__()
        self.requests = []
        self.connections = 0

    def serve(self, conn):
        import gzip
        f = conn.makefile("rb")
        counted = False
        while True:
            head = read_head(f)
            if not head:
                return
            if not counted:
                counted = True
                with self.lock:
                    self.connections += 1
            method, target, headers = parse_head(head)
            if headers.get("expect", "").lower() == "100-continue":
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            body = b""
            if "content-length" in headers:
                body = f.read(int(headers["content-length"]))
            elif "chunked" in headers.get("transfer-encoding", "").lower():
                body = read_chunked(f)
            with self.lock:
                self.requests.append((method, target, headers, body))
            path = target.split("://", 1)[-1]
            path = path[path.find("/"):] if "/" in path else "/"
            parts = path.strip("/").split("/")
            kind = parts[0]
            n = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
            payload = body_bytes(n)
            if kind == "cl":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             + f"Content-Length: {n}\r\n\r\n".encode() + (b"" if method == "HEAD" else payload))
            elif kind == "chunked":
                out = bytearray(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                b"Transfer-Encoding: chunked\r\n\r\n")
                for i in range(0, n, 7000):
                    piece = payload[i:i + 7000]
                    out += f"{len(piece):x}\r\n".encode() + piece + b"\r\n"
                out += b"0\r\nX-Trailer: yes\r\n\r\n"
                conn.sendall(bytes(out))
            elif kind == "close":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             b"Connection: close\r\n\r\n" + payload)
                return
            elif kind == "http09":
                conn.sendall(payload)
                return
            elif kind == "gzip":
                packed = gzip.compress(payload)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
                             + f"Content-Length: {len(packed)}\r\n\r\n".encode() + packed)
            elif kind == "status":
                conn.sendall(f"HTTP/1.1 {n} Whatever\r\nContent-Length: 0\r\n\r\n".encode())
            elif kind == "slow":
                conn.sendall(b"HTTP/1.1 200 OK\r\n" + f"Content-Length: {n}\r\n\r\n".encode())
                for i in range(0, n, max(1, n // 5)):
                    conn.sendall(payload[i:i + max(1, n // 5)])
                    time.sleep(0.05)
            elif kind == "echo":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nhello\n")
            if headers.get("connection", "").lower() == "close":
                return


def proxy_request(port, raw, timeout=10):
    """Sends raw bytes to the proxy and returns everything it answers until
    it closes (or the time-out)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        chunks = []
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                chunks.append(data)
        except (socket.timeout, ConnectionResetError):
            pass
        return b"".join(chunks)


def split_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else None
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def dechunk(body):
    out = bytearray()
    while True:
        line, _, body = body.partition(b"\r\n")
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return bytes(out)
        out += body[:size]
        body = body[size + 2:]
