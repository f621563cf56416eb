"""Starts the real daemon and real peers on loopback for the end-to-end
tests, and always stops them."""
import errno
import os
import pwd
import random
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("QR_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("QR_BUILD_DIR", SOURCE_DIR / "build"))
BINARY = Path(os.environ.get("QUILLROOK_BIN", BUILD_DIR / "quillrook"))
SECTION_FILE = SOURCE_DIR / "data" / "section.xml"
CONFIG_FILE = SOURCE_DIR / "data" / "config.xml"


# The loopback address of each address family the tests run on.
LOOPBACK = {"ipv4": "127.0.0.1", "ipv6": "::1"}


def url_host(address):
    """An address as a URL or Host line writes it: IPv6 in brackets."""
    return f"[{address}]" if ":" in address else address


def _spare_ports():
    """The widest run of ports outside the kernel's ephemeral range (the
    range port 0 binds and outgoing connections draw from), above the
    ports browsers refuse to connect to (the highest is 10080)."""
    try:
        low, high = map(int, Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    below, above = range(10081, low), range(max(high + 1, 10081), 65536)
    return below if len(below) >= len(above) else above


# A port handed out here is bound later, by a daemon or peer the test
# starts: meanwhile nothing else may take it. Drawn from outside the
# ephemeral range, no port 0 bind or outgoing connection of this test or
# of one running beside it can; each process walks the spare ports from a
# random start of its own, so two processes meet only by rare chance.
_SPARE = _spare_ports()
_port_lock = threading.Lock()
_next_spare = random.randrange(len(_SPARE)) if len(_SPARE) >= 1000 else None


def free_port(host="127.0.0.1", kind=socket.SOCK_STREAM):
    """A port nothing is bound to on host, for a server to bind soon."""
    global _next_spare
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with _port_lock:
        for _ in range(len(_SPARE) if _next_spare is not None else 0):
            port = _SPARE[_next_spare]
            _next_spare = (_next_spare + 1) % len(_SPARE)
            with socket.socket(family, kind) as s:
                try:
                    s.bind((host, port))
                except OSError:
                    continue
            return port
    # no usable spare range on this machine: any port the kernel gives
    with socket.socket(family, kind) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=15.0, host="127.0.0.1"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def default_account():
    """The account root's daemon works as without -u: the service account
    "quillrook" where the machine has one (an installed package leaves it
    behind), else "nobody"."""
    try:
        return pwd.getpwnam("quillrook")
    except KeyError:
        return pwd.getpwnam("nobody")


def wait_until(predicate, timeout=10.0, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def stop_process(proc, sig=signal.SIGTERM, timeout=10):
    """Asks a peer to stop, and kills it when it does not within timeout."""
    if proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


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
                 foreground=True, loglevel=None, workdir=None, env=None, home=None, keep_root=True,
                 listen6=False):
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
        # tests read the logs right after a request: every record at once
        if not any(a.startswith("--log-flush") for a in extra):
            self.args.append("--log-flush=0")
        # QR_RUNTIME=loops (or loops:N) runs a test file on the event loops
        if os.environ.get("QR_RUNTIME") and not any(a.startswith("--runtime") for a in extra):
            self.args.append(f"--runtime={os.environ['QR_RUNTIME']}")
        if loglevel is not None:
            self.args += ["-d", str(loglevel)]
        if foreground:
            self.args.append("-f")
        # Started as root the daemon works as an unprivileged account, which
        # cannot enter the tests' private directories: it keeps root unless a
        # test is about that (keep_root=False, or its own -u).
        if keep_root and os.geteuid() == 0 and "-u" not in extra:
            self.args += ["-u", "root"]
        # root is given up just after the port opens: start() waits for it
        user = extra[extra.index("-u") + 1] if "-u" in extra[:-1] else (None if keep_root else "default")
        self.drops_root = foreground and os.geteuid() == 0 and user not in (None, "root", "0")
        self.args += list(extra)
        # listen6: a second listener on ::1 (port6) beside the configured one
        self.port6 = free_port("::1") if listen6 else None
        if listen6:
            self.args += ["-L", f"[::1]:{self.port6}"]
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
        if wait and not (wait_for_port(self.port) and (self.port6 is None or wait_for_port(self.port6, host="::1"))):
            self.stop()
            raise RuntimeError("daemon did not listen:\n" + self.output())
        if wait and self.drops_root and not wait_until(self.root_given_up):
            self.stop()
            raise RuntimeError("daemon kept root:\n" + self.output())
        return self

    def root_given_up(self):
        """Whether none of the process's user ids is root any more."""
        try:
            with open(f"/proc/{self.proc.pid}/status") as status:
                for line in status:
                    if line.startswith("Uid:"):
                        return "0" not in line.split()[1:]
        except OSError:
            pass
        return False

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
        if self.proc:
            stop_process(self.proc)
            self.out.close()
        return self.proc.returncode if self.proc else None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        self.tmp.cleanup()


def small_filesystem(daemon, directory, size="4m", full=False):
    """Makes `daemon` (not yet started) run with `directory` on a tmpfs of
    `size`, filled up to its last byte first when `full`: a full disk
    without touching the machine. The tmpfs lives in a mount namespace of
    the daemon's own and goes with its process; while the daemon runs the
    test reaches it under the path returned (the daemon's view of the
    directory). Needs root; skips the test otherwise."""
    import pytest
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a private tmpfs needs root and unshare")
    script = ('mount -t tmpfs -o "size=$2" tmpfs "$1" || exit 97\n'
              '[ "$3" = full ] && cat /dev/zero > "$1/filler" 2>/dev/null\n'
              'shift 3\nexec "$@"')
    daemon.args = (["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                    str(directory), size, "full" if full else "room"] + daemon.args)
    return lambda: Path(f"/proc/{daemon.proc.pid}/root{directory}")


def fill_up(path):
    """Writes zeros to `path` until its filesystem has no page left (the
    rest of a page another file holds stays free)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, bytes(65536))
    except OSError as e:
        assert e.errno == errno.ENOSPC, e
    finally:
        os.close(fd)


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


def read_body(reader, headers):
    """The body of a request whose head gave `headers` (single values, as
    parse_head gives them): by its length, by its chunks, or none."""
    if "content-length" in headers:
        return reader.read(int(headers["content-length"]))
    if "chunked" in headers.get("transfer-encoding", "").lower():
        return read_chunked(reader)
    return b""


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


def path_of(target):
    """The path (with its query) of a request target in any form."""
    rest = target.split("://", 1)[-1]
    return rest[rest.find("/"):] if "/" in rest else "/"


class LoopbackServer:
    """A threaded TCP server on a free loopback port, stopped on leaving its
    `with` block. Subclasses answer each accepted connection in serve(conn);
    the connection is closed when serve returns, the peer goes away or the
    server stops. With `tls` (a server context) each connection is wrapped
    first, the handshake running in the connection's own thread. `accepted`
    counts the connections taken, handshake or not."""

    backlog = 128

    def __init__(self, tls=None, host="127.0.0.1"):
        self.tls = tls
        self.host = host
        self.listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(self.backlog)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.stopping = False
        self.accepted = 0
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
            # shutdown wakes a thread still reading it; close alone would not
            for end in (lambda: conn.shutdown(socket.SHUT_RDWR), conn.close):
                try:
                    end()
                except OSError:
                    pass

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                self.open_connections.append(conn)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _wrap(self, conn):
        """The TLS side of conn, held in its place; None once stopping."""
        wrapped = self.tls.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        with self.lock:
            if conn not in self.open_connections:
                wrapped.close()
                return None
            self.open_connections[self.open_connections.index(conn)] = wrapped
        return wrapped

    def _run(self, conn):
        try:
            if self.tls:
                conn = self._wrap(conn)
                if conn is None:
                    return
                conn.do_handshake()
            self.serve(conn)
        except (OSError, ValueError, EOFError):
            pass
        finally:
            if conn is not None:
                try:
                    conn.close()
                except OSError:
                    pass
                with self.lock:
                    if conn in self.open_connections:
                        self.open_connections.remove(conn)

    def serve(self, conn):
        raise NotImplementedError


class Request:
    """One request as an origin received it: the number of the connection
    it came on (1 for the first that carried a request), its head's lines,
    method, target, path, header fields (a value each, or with multi the
    list of values) and, when the origin reads bodies, its body."""

    def __init__(self, connection, head, multi=False):
        self.connection = connection
        self.head = head
        self.method, self.target, self.headers = parse_head(head, multi)
        self.path = path_of(self.target)
        self.body = b""

    def __repr__(self):
        return f"Request({self.connection}, {self.method} {self.target})"


class ScriptedOrigin(LoopbackServer):
    """An HTTP origin on raw sockets, so that the test writes every byte of
    the answers: script(conn, reader, method, target, headers) answers each
    request (subclasses override answer() instead); returning False closes
    the connection. Requests are kept in order in `requests`; `connections`
    counts the connections that carried one (a probe that connects and sends
    nothing, such as another test's port check, is not counted).

    multi: header values as lists. read_body: the origin reads each body
    itself before the answer (answering an Expect: 100-continue first), and
    records it; else the script reads what it wants."""

    def __init__(self, script=None, multi=False, read_body=False, tls=None, host="127.0.0.1"):
        super().__init__(tls, host)
        self.script = script
        self.multi = multi
        self.read_body = read_body
        self.requests = []
        self.connections = 0

    def url(self, path="/", host=None):
        scheme = "https" if self.tls else "http"
        return f"{scheme}://{host or url_host(self.host)}:{self.port}{path}"

    def count(self, path):
        """How many requests for `path` arrived."""
        with self.lock:
            return sum(r.path == path for r in self.requests)

    def sent(self, path):
        """The header fields of each request for `path`, in order."""
        with self.lock:
            return [r.headers for r in self.requests if r.path == path]

    def serve(self, conn):
        reader = conn.makefile("rb")
        number = None
        while True:
            head = read_head(reader)
            if not head or self.stopping:
                return
            if number is None:
                with self.lock:
                    self.connections += 1
                    number = self.connections
            request = Request(number, head, self.multi)
            if self.read_body:
                framing = parse_head(head)[2]
                if framing.get("expect", "").lower() == "100-continue":
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                request.body = read_body(reader, framing)
            with self.lock:
                self.requests.append(request)
            if self.answer(conn, reader, request) is False:
                return

    def answer(self, conn, reader, request):
        return self.script(conn, reader, request.method, request.target, request.headers)


class RawOrigin(ScriptedOrigin):
    """The scripted origin with answers chosen by the path, bodies read and
    recorded:

    /cl/N       N bytes with Content-Length (HEAD: the head alone)
    /chunked/N  N bytes chunked, with a trailer
    /close/N    N bytes without length, then the close
    /http09/N   N bytes without a status line, then the close
    /gzip/N     N bytes gzip-encoded whatever the request says
    /status/C   status C, empty body
    /slow/N     N bytes in five pieces with pauses between them
    /echo       the request's body (POST)
    other       "hello\\n" as text/plain"""

    def __init__(self, host="127.0.0.1"):
        super().__init__(read_body=True, host=host)

    def answer(self, conn, reader, request):
        import gzip
        parts = request.path.strip("/").split("/")
        kind = parts[0]
        n = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        payload = body_bytes(n)
        if kind == "cl":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         + f"Content-Length: {n}\r\n\r\n".encode() + (b"" if request.method == "HEAD" else payload))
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
            return False
        elif kind == "http09":
            conn.sendall(payload)
            return False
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
                         + f"Content-Length: {len(request.body)}\r\n\r\n".encode() + request.body)
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nhello\n")
        return request.headers.get("connection", "").lower() != "close"


class TlsOrigin(ScriptedOrigin):
    """An HTTPS origin on loopback with the certificate and key in the given
    PEM files. It answers "NAME TARGET" (NAME by default "tls origin PORT")
    and, with sni, records the server names clients asked for."""

    def __init__(self, cert_file, key_file, name=None, sni=True, host="127.0.0.1"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_file, key_file)
        self.server_names = []
        if sni:
            context.sni_callback = lambda sock, server_name, ctx: self.server_names.append(server_name)
        super().__init__(tls=context, host=host)
        self.name = name or f"tls origin {self.port}"

    def answer(self, conn, reader, request):
        body = f"{self.name} {request.target}".encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                     + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        return request.headers.get("connection", "").lower() != "close"


def proxy_request(port, raw, timeout=10, host="127.0.0.1"):
    """Sends raw bytes to the proxy and returns everything it answers until
    it closes (or the time-out)."""
    with socket.create_connection((host, port), timeout=timeout) as s:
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


class StaticNginx:
    """Debian's nginx on a free loopback port serving `files` (name ->
    bytes, names may hold directories) from a private directory;
    modification times ten days back. With `access_log` the requests it
    served are kept (`served()`: path and User-Agent per request)."""

    def __init__(self, files, address="127.0.0.1", access_log=False):
        # the workers run unprivileged and must reach the files
        self.tmp = tempfile.TemporaryDirectory(prefix="qr-nginx-")
        os.chmod(self.tmp.name, 0o755)
        self.dir = Path(self.tmp.name)
        self.port = free_port()
        root = self.dir / "www"
        root.mkdir()
        old = time.time() - 10 * 86400
        for name, data in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_bytes(data)
            os.utime(root / name, (old, old))
        for sub in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (self.dir / sub).mkdir()
        (self.dir / "nginx.conf").write_text(f"""
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
    log_format paths '$request_uri\t$http_user_agent';
    access_log {f"{self.dir}/access.log paths" if access_log else "off"};
    client_body_temp_path {self.dir}/client_body;
    proxy_temp_path {self.dir}/proxy;
    fastcgi_temp_path {self.dir}/fastcgi;
    uwsgi_temp_path {self.dir}/uwsgi;
    scgi_temp_path {self.dir}/scgi;
    default_type application/octet-stream;
    server {{ listen {address}:{self.port}; root {root}; }}
}}
""")
        self.address = address
        self.process = None

    def __enter__(self):
        self.process = subprocess.Popen(["nginx", "-p", str(self.dir), "-c", str(self.dir / "nginx.conf"),
                                         "-g", "daemon off;"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        assert wait_for_port(self.port, host=self.address), (self.dir / "error.log").read_text(errors="replace")
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.tmp.cleanup()

    def url(self, name, host="origin.test"):
        return f"http://{host}:{self.port}/{name}"

    def served(self):
        """(path, User-Agent) of every request served so far."""
        try:
            text = (self.dir / "access.log").read_text(errors="replace")
        except OSError:
            return []
        return [tuple(line.split("\t", 1)) for line in text.splitlines() if "\t" in line]
