#!/usr/bin/python3
"""Cost of antivirus scanning: 100 KB responses through the daemon with
every response scanned by clamd, side by side with the same daemon without
scanning, with clamd's own speed measured alone, and with Squid handing
responses to c-icap's virus_scan service (clamd behind it) when Debian's
c-icap and libc-icap-mod-virus-scan are installed.

An nginx origin serves the 100 KB object (incompressible bytes, so that
clamd has a real body to read). clamd runs from the clamav-daemon package
with a private configuration and a one-entry hash database (no download;
the body does not match, so every scan reads it whole and answers OK).
Targets, each pinned to core 0 in turn with nginx and wrk on core 1
(clamd on core 1 too):

- "unscanned": the release daemon with the bundled configuration;
- "clamav": the same daemon with scanning on for every response, through
  clamd's Unix socket;
- "squid-icap": Squid with an ICAP RESPMOD service at c-icap's virus_scan
  (skipped, and said so, without the packages).

"clamd alone" is clamd's throughput on the same body over kept sessions
(INSTREAM, as the daemon sends it) with as many parallel sessions as wrk
has connections. The proxy's own cost of scanning is what a scanned
request takes beyond an unscanned one and clamd's scan:

    overhead = (1/clamav - 1/unscanned - 1/clamd_alone) / (1/clamd_alone)

a share of clamd's own time per scan (target: under 10 %). The last line:

    antivirus-100KB clamav/unscanned=<ratio> overhead=<percent> clamav/squid-icap=<ratio>

    bench/antivirus_scan.py [--rounds 3] [--duration 5] [--connections 20] [--binary PATH]

Installs nothing: scripts/install-deps brings nginx-light, wrk, squid and
clamav-daemon (and c-icap with its virus_scan module).
"""
import hashlib
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402
from keyword_scan import proxied_get  # noqa: E402
from run import LOAD_CPU, PROXY_CPU, bench_arguments, fmt, measure, median, rps_ratios  # noqa: E402

OBJECT = "100KB"
CICAP_MODULE = Path("/usr/lib/x86_64-linux-gnu/c_icap/virus_scan.so")
CICAP_CLAMD_MODULE = Path("/usr/lib/x86_64-linux-gnu/c_icap/clamd_mod.so")


class Clamd(peers.Server):
    """clamd with a private configuration and a database of one hash
    signature that no benchmark body matches."""
    name = "clamd"

    def __init__(self, workdir, cpu=None):
        super().__init__(workdir, cpu)
        db = self.dir / "db"
        db.mkdir(exist_ok=True)
        (db / "bench.hdb").write_text(f"{hashlib.md5(b'no such body').hexdigest()}:12:Bench-Sig\n")
        self.socket_path = str(self.dir / "clamd.sock")
        (self.dir / "clamd.conf").write_text(
            f"LocalSocket {self.socket_path}\nLocalSocketMode 666\nTCPSocket {self.port}\nTCPAddr 127.0.0.1\n"
            f"DatabaseDirectory {db}\nForeground yes\nLogFile {self.dir}/clamd.log\n"
            f"PidFile {self.dir}/clamd.pid\nMaxThreads 32\nStreamMaxLength 10M\n")

    def command(self):
        return ["clamd", "-c", str(self.dir / "clamd.conf")]


class ScanningQuillrook(peers.Quillrook):
    def __init__(self, workdir, clamd_socket, **kwargs):
        super().__init__(workdir, **kwargs)
        path = self.dir / "config.xml"
        text = path.read_text()
        start = text.index("<clamav>")
        end = text.index("</clamav>") + len("</clamav>")
        text = text[:start] + (
            f"<clamav><enabled>true</enabled><server>{clamd_socket}</server><port>3310</port><template/>"
            "<scan><enabled>true</enabled><comment>bench</comment><profiles/><template/></scan></clamav>"
        ) + text[end:]
        path.write_text(text)


class CIcap(peers.Server):
    """c-icap with its virus_scan service asking clamd (clamd_mod)."""
    name = "c-icap"

    def __init__(self, workdir, clamd_socket, cpu=None):
        super().__init__(workdir, cpu)
        d = self.dir
        (d / "c-icap.conf").write_text(f"""
PidFile {d}/c-icap.pid
CommandsSocket {d}/c-icap.ctl
Port 127.0.0.1:{self.port}
User root
Group root
StartServers 1
MaxServers 4
ThreadsPerChild 32
TmpDir {d}
ServerLog {d}/server.log
AccessLog {d}/access.log
ModulesDir {CICAP_MODULE.parent}
ServicesDir {CICAP_MODULE.parent}
LoadMagicFile /etc/c-icap/c-icap.magic
Module common clamd_mod.so
clamd_mod.ClamdSocket {clamd_socket}
Service avscan virus_scan.so
virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE
virus_scan.SendPercentData 0
virus_scan.MaxObjectSize 10M
""")

    def command(self):
        return ["c-icap", "-N", "-f", str(self.dir / "c-icap.conf")]


class SquidIcap(peers.Squid):
    name = "squid-icap"

    def __init__(self, workdir, icap_port, cpu=None):
        super().__init__(workdir, cpu)
        conf = self.dir / "squid.conf"
        conf.write_text(conf.read_text() + f"""
icap_enable on
icap_service avscan respmod_precache icap://127.0.0.1:{icap_port}/avscan bypass=off
adaptation_access avscan allow all
icap_persistent_connections on
""")


def clamd_alone(socket_path, body, sessions, duration):
    """Scans per second of `body` over `sessions` kept sessions."""
    chunk = b"nINSTREAM\n" + struct.pack("!I", len(body)) + body + b"\0\0\0\0"
    counts = [0] * sessions
    stop = time.monotonic() + duration

    def worker(i):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(socket_path)
            s.sendall(b"nIDSESSION\n")
            reader = s.makefile("rb")
            while time.monotonic() < stop:
                s.sendall(chunk)
                if not reader.readline().rstrip().endswith(b"OK"):
                    raise RuntimeError("clamd did not answer OK")
                counts[i] += 1

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(sessions)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / (time.monotonic() - started)


def icap_available():
    return shutil.which("c-icap") is not None and CICAP_MODULE.exists() and CICAP_CLAMD_MODULE.exists()


def main():
    ap = bench_arguments(__doc__, connections=20)
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="qr-bench-antivirus-"))
    binary = args.binary or peers.build_release(work / "build.log")
    servers = {}
    try:
        origin = peers.Nginx(work, cpu=LOAD_CPU).start()
        servers["origin"] = origin
        clamd = Clamd(work, cpu=LOAD_CPU).start()
        servers["clamd"] = clamd
        servers["unscanned"] = peers.Quillrook(work, cpu=PROXY_CPU, binary=binary, name="unscanned").start()
        servers["clamav"] = ScanningQuillrook(work, clamd.socket_path, cpu=PROXY_CPU, binary=binary,
                                              name="clamav").start()
        names = ["unscanned", "clamav"]
        if icap_available():
            icap = CIcap(work, clamd.socket_path, cpu=LOAD_CPU).start()
            servers["c-icap"] = icap
            servers["squid-icap"] = SquidIcap(work, icap.port, cpu=PROXY_CPU).start()
            names.append("squid-icap")
        else:
            print("squid-icap skipped: c-icap or libc-icap-mod-virus-scan is not installed", flush=True)
        host = f"127.0.0.1:{origin.port}"
        path = f"http://{host}/{OBJECT}"
        body = (origin.dir / "www" / OBJECT).read_bytes()
        for name in names:
            status, got = proxied_get(servers[name].port, path)
            if status != 200 or got != body:
                raise RuntimeError(f"{name} did not pass {OBJECT} whole ({status}, {len(got)} bytes)")
        results = {name: [] for name in names}
        alone = []
        for rnd in range(1, args.rounds + 1):
            print(f"round {rnd}/{args.rounds}", flush=True)
            for name in names:
                results[name].append(measure(work, servers[name].port, path, host, args, f"{OBJECT} {name:10}"))
            alone.append(clamd_alone(clamd.socket_path, body, args.connections, args.duration))
            print(f"  {OBJECT} clamd alone {alone[-1]:10.1f} scans/s", flush=True)

        def rps(name):
            return median([r and r["rps"] for r in results[name]])

        for name in names:
            print(f"{name:10} median {fmt(rps(name), '{:.1f}')} req/s")
        clamd_rate = median(alone)
        print(f"clamd alone median {fmt(clamd_rate, '{:.1f}')} scans/s")
        overhead = None
        if rps("clamav") and rps("unscanned") and clamd_rate:
            scan_time = 1 / clamd_rate
            overhead = (1 / rps("clamav") - 1 / rps("unscanned") - scan_time) / scan_time * 100
        line = (f"antivirus-{OBJECT} clamav/unscanned={fmt(median(rps_ratios(results['clamav'], results['unscanned'])))}"
                f" overhead={fmt(overhead, '{:.1f}')}%")
        if "squid-icap" in results:
            line += f" clamav/squid-icap={fmt(median(rps_ratios(results['clamav'], results['squid-icap'])))}"
        print(line)
        return 0
    finally:
        for server in reversed(list(servers.values())):
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
