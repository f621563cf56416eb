"""Starts the benchmark's servers on loopback, each with its own temporary
configuration, pid file and logs: an nginx origin, a release build of the
daemon and the peer proxies (Squid without cache, Privoxy without filters,
tinyproxy). Shared by run.py and footprint.py; installs nothing."""
import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
RELEASE_DIR = SOURCE_DIR / "build-release"
RELEASE_BINARY = RELEASE_DIR / "quillrook"

# name in the report -> size of the object nginx serves
OBJECTS = {"600B": 600, "100KB": 100 * 1024, "1MiB": 1024 * 1024}


def sanitized(binary):
    """Whether the binary was built with AddressSanitizer (its figures are
    inflated)."""
    try:
        out = subprocess.run(["nm", "-D", str(binary)], capture_output=True, text=True).stdout
    except OSError:
        return False
    return "__asan_init" in out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def pinned(cpu, argv):
    """Runs argv on one core when taskset is there and the core exists."""
    if cpu is None or shutil.which("taskset") is None or cpu >= (os.cpu_count() or 1):
        return list(argv)
    return ["taskset", "-c", str(cpu)] + list(argv)


def build_release(log):
    """Configures and builds the daemon without sanitizers or tests in its
    own build directory; reuses an up-to-date build."""
    with open(log, "ab") as out:
        if not (RELEASE_DIR / "CMakeCache.txt").exists():
            subprocess.run(["cmake", "-S", str(SOURCE_DIR), "-B", str(RELEASE_DIR),
                            "-DCMAKE_BUILD_TYPE=Release", "-DQR_TESTS=OFF", "-DQR_SANITIZE=OFF"],
                           stdout=out, stderr=subprocess.STDOUT, check=True)
        subprocess.run(["cmake", "--build", str(RELEASE_DIR), "-j2", "--target", "quillrook"],
                       stdout=out, stderr=subprocess.STDOUT, check=True)
    return RELEASE_BINARY


def process_tree(pid):
    """pid and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(") ", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def rss_kib(pid):
    """Resident memory of pid and its descendants (taskset execs in place)."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Server:
    """One server process in its own temporary directory."""
    name = "server"

    def __init__(self, workdir, cpu=None):
        self.dir = Path(workdir) / self.name
        self.dir.mkdir(parents=True, exist_ok=True)
        # nginx workers and the peers run unprivileged and must reach their files
        os.chmod(workdir, 0o755)
        # Squid and tinyproxy drop to an unprivileged user that must write here.
        os.chmod(self.dir, 0o777)
        self.port = free_port()
        self.cpu = cpu
        self.proc = None
        self.out = None

    def command(self):
        raise NotImplementedError

    def environment(self):
        return None

    def start(self):
        argv = self.command()
        self.out = open(self.dir / "stdout.txt", "wb")
        self.proc = subprocess.Popen(pinned(self.cpu, argv), stdout=self.out,
                                     stderr=subprocess.STDOUT, cwd=self.dir, env=self.environment(),
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        if not wait_for_port(self.port) or self.proc.poll() is not None:
            text = self.output()
            self.stop()
            raise RuntimeError(f"{self.name} did not listen on {self.port}:\n{text[-2000:]}")
        return self

    def output(self):
        try:
            return (self.dir / "stdout.txt").read_text(errors="replace")
        except OSError:
            return ""

    def rss_kib(self):
        return rss_kib(self.proc.pid)

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                # only the group this server was started in
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.out:
            self.out.close()
            self.out = None


class NginxServer(Server):
    """nginx with every path under its own directory; a subclass writes the
    directives of its http block with write_config."""

    def write_config(self, http_directives):
        d = self.dir
        for sub in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (d / sub).mkdir(exist_ok=True)
        (d / "nginx.conf").write_text(f"""
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {d}/client_body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
{http_directives}}}
""")

    def command(self):
        return ["nginx", "-p", str(self.dir), "-c", str(self.dir / "nginx.conf"), "-g", "daemon off;"]


class Nginx(NginxServer):
    name = "nginx"

    def __init__(self, workdir, cpu=None, extra_directives=""):
        super().__init__(workdir, cpu)
        root = self.dir / "www"
        root.mkdir(exist_ok=True)
        for label, size in OBJECTS.items():
            # printable, incompressible enough, and the same on every run
            block = bytes((i * 7 + 13) % 94 + 33 for i in range(4096))
            data = (block * (size // len(block) + 1))[:size]
            (root / label).write_bytes(data)
        self.write_config(f"""    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 120;
    keepalive_requests 100000000;
{extra_directives}    server {{
        listen 127.0.0.1:{self.port} backlog=4096;
        root {root};
    }}
""")


class Quillrook(Server):
    name = "quillrook"

    def __init__(self, workdir, cpu=None, binary=RELEASE_BINARY, extra=(), name="quillrook", bundled=False):
        self.name = name
        super().__init__(workdir, cpu)
        self.binary = Path(binary).resolve()
        self.extra = list(extra)
        text = (SOURCE_DIR / "data" / "config.xml").read_text()
        text = text.replace("<port>3128</port>", f"<port>{self.port}</port>")
        if not bundled:
            # An administrator sizes the server connection pool to the number
            # of concurrent clients; the bundled 20 would close and reopen
            # origin connections under 50 clients.
            text = text.replace("<poolsize>20</poolsize>", "<poolsize>256</poolsize>")
            # The peers run without a cache; so does the daemon here.
            text = re.sub(r"(<cache>\s*(?:<!--.*?-->\s*)?<enabled>)true(</enabled>)", r"\1false\2",
                          text, count=1, flags=re.S)
        (self.dir / "config.xml").write_text(text)
        (self.dir / "modules").mkdir(exist_ok=True)

    def environment(self):
        # Keys, CA and sessions in the run's own directory, or in the one a
        # benchmark prepared (QUILLROOK_HOME), never the machine's.
        home = os.environ.get("QUILLROOK_HOME")
        if not home:
            home = self.dir / "home"
            home.mkdir(exist_ok=True)
        return dict(os.environ, QUILLROOK_HOME=str(home))

    def command(self):
        d = self.dir
        return [str(self.binary), "-f", "-s", str(SOURCE_DIR / "data" / "section.xml"),
                "-c", str(d / "config.xml"), "-l", str(d / "quillrook.log"),
                "-a", str(d / "access.log"), "-e", str(d / "extended.log"),
                "-r", str(d / "performance.log"), "-m", str(d / "modules"),
                "-p", str(d / "quillrook.pid"), "-d", "0"] + self.extra


class Squid(Server):
    name = "squid"

    def __init__(self, workdir, cpu=None, max_fds=4096):
        super().__init__(workdir, cpu)
        d = self.dir
        (d / "squid.conf").write_text(f"""
http_port 127.0.0.1:{self.port}
acl localnet src 127.0.0.0/8
http_access allow localnet
http_access deny all
# no caching at all: every request goes to the origin
cache deny all
cache_mem 0 MB
memory_pools off
pid_filename {d}/squid.pid
cache_log {d}/cache.log
access_log stdio:{d}/access.log
cache_store_log none
coredump_dir {d}
max_filedescriptors {max_fds}
workers 1
server_persistent_connections on
client_persistent_connections on
pconn_timeout 120 seconds
client_idle_pconn_timeout 120 seconds
shutdown_lifetime 1 seconds
dns_nameservers 127.0.0.1
""")

    def command(self):
        # -N: no daemon, no kid process
        return ["squid", "-N", "-f", str(self.dir / "squid.conf")]


class Privoxy(Server):
    name = "privoxy"

    def __init__(self, workdir, cpu=None, max_clients=256):
        super().__init__(workdir, cpu)
        d = self.dir
        # No actionsfile and no filterfile: nothing is filtered or blocked.
        (d / "privoxy.conf").write_text(f"""
confdir {d}
logdir {d}
logfile privoxy.log
listen-address 127.0.0.1:{self.port}
toggle 0
enable-remote-toggle 0
enable-edit-actions 0
buffer-limit 4096
keep-alive-timeout 120
default-server-timeout 120
connection-sharing 1
socket-timeout 120
max-client-connections {max_clients}
listen-backlog 4096
""")

    def command(self):
        return ["privoxy", "--no-daemon", str(self.dir / "privoxy.conf")]


class Tinyproxy(Server):
    name = "tinyproxy"

    def __init__(self, workdir, cpu=None, max_clients=256):
        super().__init__(workdir, cpu)
        d = self.dir
        (d / "tinyproxy.conf").write_text(f"""
User nobody
Group nogroup
Port {self.port}
Listen 127.0.0.1
Timeout 120
MaxClients {max_clients}
Allow 127.0.0.0/8
PidFile "{d}/tinyproxy.pid"
LogFile "{d}/tinyproxy.log"
LogLevel Error
DisableViaHeader Yes
""")

    def command(self):
        return ["tinyproxy", "-d", "-c", str(self.dir / "tinyproxy.conf")]


PEERS = {"squid": Squid, "privoxy": Privoxy, "tinyproxy": Tinyproxy}
