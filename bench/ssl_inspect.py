#!/usr/bin/python3
"""New intercepted HTTPS connections per second, side by side with Squid's
ssl-bump.

Each client connection: CONNECT to the proxy, TLS handshake with the proxy
(which shows a certificate minted for the origin), one GET, close. The
proxy opens TLS to a loopback nginx origin and verifies it against a test
authority. The host's certificate is minted during the warm-up, so the
measured connections find it ready (the proxy resumes its TLS sessions
towards the origin). The proxy under test runs pinned to core 0; nginx and
the load generator (Python processes, one TLS client each, never resuming)
share core 1, so the figures are a floor set by the load generator as much
as by the proxy: the report gives the proxy's own CPU time per connection
too, which does not depend on the load.

    bench/ssl_inspect.py [--duration 10] [--clients 8] [--targets quillrook,squid]

Squid needs the OpenSSL build (Debian squid-openssl, which replaces squid);
it runs with its certificate generator (security_file_certgen) and its
memory cache of generated certificates, in a private directory.
"""
import argparse
import datetime
import multiprocessing
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402

PROXY_CPU, LOAD_CPU = 0, 1
ORIGIN_HOST = "127.0.0.1"
CERTGEN = "/usr/lib/squid/security_file_certgen"


def _cert(subject, issuer, key, issuer_key, ca=False, ip=None, days=30):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder()
         .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
         .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer)]))
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=days))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
    if ip:
        import ipaddress
        b = b.add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(ip))]), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def pem(obj):
    if isinstance(obj, x509.Certificate):
        return obj.public_bytes(serialization.Encoding.PEM)
    return obj.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class TlsNginx(peers.NginxServer):
    name = "nginx-tls"

    def __init__(self, workdir, cert, key, cpu=None):
        super().__init__(workdir, cpu)
        d = self.dir
        (d / "www").mkdir(exist_ok=True)
        (d / "www" / "600B").write_bytes(b"x" * 600)
        (d / "leaf.pem").write_bytes(cert)
        (d / "leaf.key").write_bytes(key)
        self.write_config(f"""    keepalive_timeout 120;
    ssl_session_cache shared:S:10m;
    server {{
        listen 127.0.0.1:{self.port} ssl backlog=4096;
        ssl_certificate {d}/leaf.pem;
        ssl_certificate_key {d}/leaf.key;
        root {d}/www;
    }}
""")


class InspectingQuillrook(peers.Quillrook):
    def __init__(self, workdir, binary, origin_ca, cpu=None):
        super().__init__(workdir, cpu=cpu, binary=binary, name="quillrook")
        self.home = self.dir / "home"
        (self.home / "CA").mkdir(parents=True, exist_ok=True)
        (self.home / "CA" / "trusted-ca-certificates.crt").write_bytes(origin_ca)
        secret = subprocess.run([str(self.binary), "--encrypt-password"], input="bench passphrase\n",
                                capture_output=True, text=True, env=self.env(), check=True).stdout.strip()
        text = (self.dir / "config.xml").read_text()
        text = text.replace("<cportrange>443,563</cportrange>", "<cportrange>1-65535</cportrange>")
        section = (f"<sslcert><enabled>true</enabled><rsa_host_keys>false</rsa_host_keys>"
                   f"<https_scan><enabled>true</enabled><comment>all</comment><profiles/>"
                   f"<decrypt>true</decrypt><block_no_certificate>true</block_no_certificate>"
                   f"<max_error>X509_V_OK</max_error><block_name_mismatch>true</block_name_mismatch></https_scan>"
                   f"<server_config><enabled>true</enabled><comment>bench</comment><proxy_host/>"
                   f"<passphrase>{secret}</passphrase></server_config></sslcert>")
        start, end = text.index("<sslcert>"), text.index("</sslcert>") + len("</sslcert>")
        (self.dir / "config.xml").write_text(text[:start] + section + text[end:])

    def env(self):
        return dict(os.environ, QUILLROOK_HOME=str(self.home))

    def start(self):
        argv = self.command()
        self.out = open(self.dir / "stdout.txt", "wb")
        self.proc = subprocess.Popen(peers.pinned(self.cpu, argv), stdout=self.out, stderr=subprocess.STDOUT,
                                     cwd=self.dir, stdin=subprocess.DEVNULL, start_new_session=True, env=self.env())
        if not peers.wait_for_port(self.port):
            self.stop()
            raise RuntimeError("quillrook did not listen:\n" + self.output()[-2000:])
        return self

    def ca_file(self):
        return self.home / "CA" / "ROOT_X509File.cer"


class BumpingSquid(peers.Server):
    name = "squid"

    def __init__(self, workdir, origin_ca, cpu=None):
        super().__init__(workdir, cpu)
        d = self.dir
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        ca = _cert("Squid bench CA", "Squid bench CA", key, key, ca=True, days=365)
        (d / "ca.pem").write_bytes(pem(ca) + pem(key))
        (d / "ca.crt").write_bytes(pem(ca))
        (d / "origin-ca.pem").write_bytes(origin_ca)
        subprocess.run([CERTGEN, "-c", "-s", str(d / "ssl_db"), "-M", "16MB"], check=True, capture_output=True)
        subprocess.run(["chmod", "-R", "a+rwX", str(d)], check=True)
        (d / "squid.conf").write_text(f"""
http_port 127.0.0.1:{self.port} ssl-bump tls-cert={d}/ca.pem generate-host-certificates=on dynamic_cert_mem_cache_size=16MB
sslcrtd_program {CERTGEN} -s {d}/ssl_db -M 16MB
sslcrtd_children 5
acl step1 at_step SslBump1
ssl_bump peek step1
ssl_bump bump all
tls_outgoing_options cafile={d}/origin-ca.pem
acl localnet src 127.0.0.0/8
http_access allow localnet
http_access deny all
cache deny all
cache_mem 0 MB
pid_filename {d}/squid.pid
cache_log {d}/cache.log
access_log stdio:{d}/access.log
cache_store_log none
coredump_dir {d}
max_filedescriptors 8192
workers 1
shutdown_lifetime 1 seconds
""")

    def command(self):
        return ["squid", "-N", "-f", str(self.dir / "squid.conf")]

    def ca_file(self):
        return self.dir / "ca.crt"


def one_connection(proxy_port, origin_port, context):
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=10) as raw:
        raw.sendall(f"CONNECT {ORIGIN_HOST}:{origin_port} HTTP/1.1\r\nHost: {ORIGIN_HOST}:{origin_port}\r\n\r\n"
                    .encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = raw.recv(4096)
            if not chunk:
                raise ConnectionError("proxy closed")
            head += chunk
        if not head.startswith(b"HTTP/1.1 200") and not head.startswith(b"HTTP/1.0 200"):
            raise ConnectionError(head[:80])
        with context.wrap_socket(raw, server_hostname=ORIGIN_HOST) as tls:
            tls.sendall(f"GET /600B HTTP/1.1\r\nHost: {ORIGIN_HOST}:{origin_port}\r\nConnection: close\r\n\r\n"
                        .encode())
            data = b""
            while True:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                data += chunk
            if not data.startswith(b"HTTP/1.1 200"):
                raise ConnectionError(data[:80])


def client_loop(args):
    proxy_port, origin_port, ca_file, until, queue = args
    context = ssl.create_default_context(cafile=str(ca_file))
    done = errors = 0
    while time.time() < until:
        try:
            one_connection(proxy_port, origin_port, context)
            done += 1
        except (OSError, ssl.SSLError, ConnectionError):
            errors += 1
    queue.put((done, errors))


def cpu_seconds(pid):
    total = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    for p in peers.process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(") ", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
        except (OSError, IndexError, ValueError):
            pass
    return total


def measure(server, origin_port, clients, duration):
    # warm-up: the host's certificate is minted and cached
    context = ssl.create_default_context(cafile=str(server.ca_file()))
    for _ in range(3):
        one_connection(server.port, origin_port, context)
    queue = multiprocessing.Queue()
    until = time.time() + duration
    cpu_before = cpu_seconds(server.proc.pid)
    procs = [multiprocessing.Process(target=client_loop, args=((server.port, origin_port, server.ca_file(), until,
                                                                 queue),)) for _ in range(clients)]
    started = time.time()
    for p in procs:
        p.start()
    results = [queue.get() for _ in procs]
    for p in procs:
        p.join()
    elapsed = time.time() - started
    cpu = cpu_seconds(server.proc.pid) - cpu_before
    done = sum(r[0] for r in results)
    errors = sum(r[1] for r in results)
    return done / elapsed, errors, (cpu / done * 1e6 if done else float("nan"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--binary", help="daemon to measure (default: release build in build-release/)")
    ap.add_argument("--targets", default="quillrook,squid")
    args = ap.parse_args()
    targets = args.targets.split(",")

    work = Path(tempfile.mkdtemp(prefix="qr-bench-tls-"))
    os.chmod(work, 0o755)
    binary = args.binary or peers.build_release(work / "build.log")

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = _cert("Bench origin CA", "Bench origin CA", ca_key, ca_key, ca=True)
    leaf_key = ec.generate_private_key(ec.SECP256R1())
    leaf = _cert(ORIGIN_HOST, "Bench origin CA", leaf_key, ca_key, ip=ORIGIN_HOST)

    servers = {}
    origin = None
    try:
        origin = TlsNginx(work, pem(leaf), pem(leaf_key), cpu=LOAD_CPU).start()
        if "quillrook" in targets:
            servers["quillrook"] = InspectingQuillrook(work, binary, pem(ca), cpu=PROXY_CPU).start()
        if "squid" in targets:
            if shutil.which("squid") and os.path.exists(CERTGEN):
                try:
                    servers["squid"] = BumpingSquid(work, pem(ca), cpu=PROXY_CPU).start()
                except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
                    print(f"squid: could not start, left out: {e}", file=sys.stderr)
            else:
                print("squid with its certificate generator is missing (Debian squid-openssl)", file=sys.stderr)
        rows = {name: [] for name in servers}
        for r in range(args.rounds):
            for name, server in servers.items():
                try:
                    rows[name].append(measure(server, origin.port, args.clients, args.duration))
                except (OSError, ssl.SSLError, ConnectionError) as e:
                    print(f"{name}: round {r + 1} failed: {e}", file=sys.stderr)
        print(f"{'proxy':<10} {'conn/s':>8} {'errors':>7} {'proxy CPU us/conn':>18}  (median of {args.rounds} rounds, "
              f"{args.clients} clients, {args.duration} s)")
        medians = {}
        for name, values in rows.items():
            if not values:
                continue
            values.sort()
            rate, errors, cpu = values[len(values) // 2]
            medians[name] = (rate, cpu)
            print(f"{name:<10} {rate:>8.0f} {errors:>7} {cpu:>18.0f}")
        if "quillrook" in medians and "squid" in medians:
            q, s = medians["quillrook"], medians["squid"]
            print(f"ssl-inspect quillrook/squid conn/s={q[0] / s[0]:.2f} cpu-per-conn squid/quillrook={s[1] / q[1]:.2f}")
        if "quillrook" in medians:
            print(f"quillrook connections per proxy CPU second: {1e6 / medians['quillrook'][1]:.0f}")
    finally:
        for server in servers.values():
            server.stop()
        if origin:
            origin.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
