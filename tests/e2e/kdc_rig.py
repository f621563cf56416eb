"""A private MIT Kerberos realm on loopback for the single sign-on tests:
its own krb5.conf, database and KDC port in a temporary directory, a keytab
for the proxy's principal and credential caches for test users."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from harness import free_port, stop_process, wait_for_port

REALM = "TEST.QR"
KDC_TOOLS = ("krb5kdc", "kdb5_util", "kadmin.local", "kinit")


def kdc_tools_present():
    dirs = os.environ.get("PATH", "").split(":") + ["/usr/sbin", "/sbin"]
    return all(any(Path(d, tool).exists() for d in dirs) for tool in KDC_TOOLS)


def _tool(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


class Kdc:
    """A KDC for REALM with one service principal HTTP/<host> and users."""

    def __init__(self, users, service_host="localhost"):
        self.tmp = tempfile.TemporaryDirectory(prefix="qr-kdc-")
        self.dir = Path(self.tmp.name)
        self.port = free_port()
        self.service = f"HTTP/{service_host}@{REALM}"
        self.keytab = self.dir / "HTTP.keytab"
        self.users = users
        self.proc = None
        (self.dir / "krb5.conf").write_text(
            "[libdefaults]\n"
            f" default_realm = {REALM}\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
            " rdns = false\n udp_preference_limit = 1\n"
            "[realms]\n"
            f" {REALM} = {{\n  kdc = 127.0.0.1:{self.port}\n }}\n")
        (self.dir / "kdc.conf").write_text(
            "[kdcdefaults]\n"
            f" kdc_listen = 127.0.0.1:{self.port}\n kdc_tcp_listen = 127.0.0.1:{self.port}\n"
            "[realms]\n"
            f" {REALM} = {{\n  database_name = {self.dir}/principal\n"
            f"  key_stash_file = {self.dir}/stash\n  acl_file = {self.dir}/kadm5.acl\n }}\n"
            "[logging]\n"
            f" kdc = FILE:{self.dir}/kdc.log\n")
        (self.dir / "kadm5.acl").write_text("")

    def variables(self):
        """What every Kerberos program of the test (KDC tools, clients, the
        daemon) needs to stay inside the private realm."""
        return {"KRB5_CONFIG": str(self.dir / "krb5.conf"), "KRB5_KDC_PROFILE": str(self.dir / "kdc.conf"),
                "KRB5RCACHEDIR": str(self.dir), "KRB5_TRACE": str(self.dir / "trace.log")}

    def env(self):
        """The test's own environment with the realm's variables."""
        return dict(os.environ, **self.variables())

    def _run(self, *args):
        subprocess.run([_tool(args[0]), *args[1:]], check=True, env=self.env(), capture_output=True, timeout=60)

    def start(self):
        self._run("kdb5_util", "create", "-s", "-r", REALM, "-P", "masterpw")
        for user, password in self.users.items():
            self._run("kadmin.local", "-q", f"addprinc -pw {password} {user}")
        self._run("kadmin.local", "-q", f"addprinc -randkey {self.service}")
        self._run("kadmin.local", "-q", f"ktadd -k {self.keytab} {self.service}")
        self.proc = subprocess.Popen([_tool("krb5kdc"), "-n", "-P", str(self.dir / "kdc.pid")], env=self.env(),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(self.port):
            self.stop()
            raise RuntimeError("the KDC did not listen")
        return self

    def kinit(self, user):
        """A credential cache holding a ticket of `user`; its path."""
        cache = self.dir / f"cc-{user}"
        subprocess.run([_tool("kinit"), "-c", f"FILE:{cache}", user], input=self.users[user] + "\n",
                       text=True, check=True, env=self.env(), capture_output=True, timeout=60)
        return cache

    def stop(self):
        if self.proc:
            stop_process(self.proc)
            self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        self.tmp.cleanup()
