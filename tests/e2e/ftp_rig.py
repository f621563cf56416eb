"""A real FTP server on loopback for the gateway tests: pyftpdlib in a
thread of the test process, with an anonymous account and a named one
over a private directory, recording every command it receives and every
log-in."""
import socket
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

from harness import free_port

USER, PASSWORD = "alice", "s3cret"


class ServingThread:
    """A loop run in a thread of its own from `with` until the end of the
    block; subclasses give `serve_once` and `close`."""

    def __init__(self):
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stopping.is_set():
            self.serve_once()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.close()


class FtpRig(ServingThread):
    """pyftpdlib serving `root`; `commands` holds (command, argument) as
    received, `logins` the user names that logged in. With `masquerade`
    the PASV replies name that address instead of the server's own; with
    `idle_timeout` the server drops sessions idle for that many seconds;
    `host` "::1" serves over IPv6."""

    def __init__(self, root, masquerade=None, idle_timeout=None, host="127.0.0.1"):
        super().__init__()
        self.root = str(root)
        self.host = host
        self.port = free_port(host)
        self.passive_port = free_port(host)
        self.commands = []
        self.logins = []
        self.lock = threading.Lock()
        rig = self

        class Handler(FTPHandler):
            auth_failed_timeout = 0

            def pre_process_command(self, line, cmd, arg):
                with rig.lock:
                    rig.commands.append((cmd, arg))
                return super().pre_process_command(line, cmd, arg)

            def on_login(self, username):
                with rig.lock:
                    rig.logins.append(username)

        authorizer = DummyAuthorizer()
        authorizer.add_anonymous(self.root, perm="elradfmw")
        authorizer.add_user(USER, PASSWORD, self.root, perm="elradfmw")
        Handler.authorizer = authorizer
        Handler.passive_ports = [self.passive_port]
        if masquerade:
            Handler.masquerade_address = masquerade
        if idle_timeout:
            Handler.timeout = idle_timeout
        self.server = FTPServer((host, self.port), Handler)

    def serve_once(self):
        self.server.ioloop.loop(0.1, blocking=False)
        time.sleep(0.01)

    def close(self):
        self.server.close_all()

    def url(self, path="/", user=None):
        auth = f"{user}@" if user else ""
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"ftp://{auth}{host}:{self.port}{path}"

    def seen(self, command):
        """The arguments of every `command` received so far."""
        with self.lock:
            return [arg for cmd, arg in self.commands if cmd == command]

    def all_commands(self):
        with self.lock:
            return list(self.commands)


class ConnectRecorder(ServingThread):
    """A listener that only counts the connections made to it."""

    def __init__(self, address, port):
        super().__init__()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.accepted = 0

    def serve_once(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        self.accepted += 1
        conn.close()

    def close(self):
        self.sock.close()


class Vsftpd:
    """vsftpd from a private configuration, anonymous and read-only over
    `root` (which vsftpd wants not writable), running as the user that
    starts it."""

    def __init__(self, root, workdir):
        import shutil as _shutil
        self.binary = _shutil.which("vsftpd") or "/usr/sbin/vsftpd"
        self.port = free_port()
        self.passive_port = free_port()
        self.dir = workdir
        (workdir / "empty").mkdir(exist_ok=True)
        self.config = workdir / "vsftpd.conf"
        self.config.write_text("\n".join([
            "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", f"listen_port={self.port}",
            "background=NO", "anonymous_enable=YES", f"anon_root={root}", "local_enable=NO",
            "write_enable=NO", "run_as_launching_user=YES", "seccomp_sandbox=NO",
            f"secure_chroot_dir={workdir / 'empty'}", "pasv_enable=YES", "port_enable=YES",
            f"pasv_min_port={self.passive_port}", f"pasv_max_port={self.passive_port}",
            "pasv_address=127.0.0.1", "connect_from_port_20=NO", "xferlog_enable=NO",
            "syslog_enable=NO", f"vsftpd_log_file={workdir / 'vsftpd.log'}",
            f"ftp_username={pwd_name()}", ""]))
        self.proc = None

    def url(self, path="/"):
        return f"ftp://127.0.0.1:{self.port}{path}"

    def __enter__(self):
        import subprocess
        from harness import wait_for_port
        self.out = open(self.dir / "vsftpd.out", "wb")
        self.proc = subprocess.Popen([self.binary, str(self.config)], stdout=self.out, stderr=subprocess.STDOUT)
        if not wait_for_port(self.port, timeout=10):
            self.__exit__()
            raise RuntimeError("vsftpd did not listen: " + (self.dir / "vsftpd.out").read_text())
        return self

    def __exit__(self, *exc):
        from harness import stop_process
        if self.proc:
            stop_process(self.proc)
        self.out.close()


def pwd_name():
    import pwd
    import os
    return pwd.getpwuid(os.geteuid()).pw_name
