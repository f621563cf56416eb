"""A private slapd for the directory tests: its own configuration, database
and test certificate authority in a temporary directory, a plain and an
LDAPS listener on free loopback ports, started and stopped by the tests.

Two layouts under dc=example: ou=corp keeps each user's groups in the user
entry (seeAlso holds group DNs); ou=lab has groupOfNames entries whose
member values name the users."""
import datetime
import ipaddress
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from harness import free_port, stop_process

SCHEMAS = ("core", "cosine", "inetorgperson", "nis")
SUFFIX = "dc=example"
ROOT_DN = f"cn=admin,{SUFFIX}"
ROOT_PASSWORD = "root-secret"
# login -> (password, organisational unit)
USERS = {
    "alice": ("alice-pw", "corp"),
    "bob": ("bob-pw", "corp"),
    "carol": ("carol-pw", "lab"),
}
CORP_GROUP = f"cn=web,ou=groups,ou=corp,{SUFFIX}"
LAB_GROUP = f"cn=lab-admins,ou=groups,ou=lab,{SUFFIX}"


def user_dn(login):
    return f"uid={login},ou=people,ou={USERS[login][1]},{SUFFIX}"


def _ldif():
    entries = [f"dn: {SUFFIX}\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n"]
    for ou in ("corp", "lab"):
        entries.append(f"dn: ou={ou},{SUFFIX}\nobjectClass: organizationalUnit\nou: {ou}\n")
        for sub in ("people", "groups"):
            entries.append(f"dn: ou={sub},ou={ou},{SUFFIX}\nobjectClass: organizationalUnit\nou: {sub}\n")
    for login, (password, ou) in USERS.items():
        lines = [f"dn: {user_dn(login)}", "objectClass: inetOrgPerson", f"uid: {login}", f"cn: {login}",
                 f"sn: {login}", f"userPassword: {password}"]
        if login == "alice":
            lines.append(f"seeAlso: {CORP_GROUP}")
        entries.append("\n".join(lines) + "\n")
    entries.append(f"dn: {CORP_GROUP}\nobjectClass: groupOfNames\ncn: web\nmember: {user_dn('alice')}\n")
    entries.append(f"dn: {LAB_GROUP}\nobjectClass: groupOfNames\ncn: lab-admins\nmember: {user_dn('carol')}\n")
    return "\n".join(entries)


def _certificates(directory):
    """A test authority and a server certificate for 127.0.0.1/localhost."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    def pem_key(key):
        return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption())

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Directory test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=7))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, encipher_only=False, decipher_only=False),
                         critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = {"ca": directory / "ca.pem", "cert": directory / "server.pem", "key": directory / "server.key"}
    paths["ca"].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths["cert"].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    paths["key"].write_bytes(pem_key(key))
    return paths


class Slapd:
    """slapd with the test directory; `stop()` and `start()` may be called
    again (the data stays)."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qr-slapd-")
        self.dir = Path(self.tmp.name)
        self.port = free_port()
        self.tls_port = free_port()
        self.certs = _certificates(self.dir)
        self.ca_file = self.certs["ca"]
        (self.dir / "db").mkdir()
        root_hash = subprocess.run(["slappasswd", "-s", ROOT_PASSWORD], capture_output=True, text=True,
                                   check=True).stdout.strip()
        includes = "".join(f"include /etc/ldap/schema/{s}.schema\n" for s in SCHEMAS)
        self.conf = self.dir / "slapd.conf"
        self.conf.write_text(
            includes + f"pidfile {self.dir}/slapd.pid\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\n"
            f"TLSCACertificateFile {self.certs['ca']}\nTLSCertificateFile {self.certs['cert']}\n"
            f"TLSCertificateKeyFile {self.certs['key']}\n"
            f"database mdb\nmaxsize 10485760\nsuffix \"{SUFFIX}\"\nrootdn \"{ROOT_DN}\"\nrootpw {root_hash}\n"
            f"directory {self.dir}/db\n"
            "access to attrs=userPassword by self read by anonymous auth by * none\n"
            "access to * by * read\n")
        (self.dir / "data.ldif").write_text(_ldif())
        subprocess.run(["slapadd", "-f", str(self.conf), "-l", str(self.dir / "data.ldif")], check=True,
                       capture_output=True)
        self.proc = None
        self.log = self.dir / "slapd.log"

    def start(self):
        urls = f"ldap://127.0.0.1:{self.port}/ ldaps://127.0.0.1:{self.tls_port}/"
        # -d 256: every operation (with its search filter) on standard error
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(["slapd", "-f", str(self.conf), "-h", urls, "-d", "256"],
                                         stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.time() + 15
        while time.time() < deadline:
            probe = subprocess.run(["ldapsearch", "-x", "-H", f"ldap://127.0.0.1:{self.port}", "-b", "", "-s",
                                    "base"], capture_output=True)
            if probe.returncode == 0:
                return self
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("slapd did not start: " + self.log.read_text(errors="replace")[-2000:])

    def stop(self):
        if self.proc:
            stop_process(self.proc)
        self.proc = None

    def output(self):
        return self.log.read_text(errors="replace")

    def cleanup(self):
        self.stop()
        self.tmp.cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


def available():
    return all(shutil.which(tool) for tool in ("slapd", "slapadd", "slappasswd", "ldapsearch"))
