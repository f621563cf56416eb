"""What the policy tests share: a configuration builder that states only the
sections and rules a test needs, a policy origin with the endpoints the
filters are tested against, test host names that reach the loopback origin
without touching /etc/hosts, and a proxy started with all of that.

    with PolicyOrigin() as origin, PolicyProxy(url_filter={"deny": [{"host": "blocked"}]}) as proxy:
        got = proxy.curl(origin.url("/echo", host="blocked.test"))
        assert got.status == 403
"""
import gzip
import os
import re
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET
import zlib
import struct
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from harness import (CONFIG_FILE, LOOPBACK, SECTION_FILE, Daemon, ScriptedOrigin, proxy_request, read_body,
                     split_response, url_host, wait_until)

# Names the tests may use for the origin; all resolve to 127.0.0.1.
TEST_HOSTS = ("blocked.test", "allowed.test", "shop.example.com", "images.example.com",
              "other.example.org", "origin.test")

# Short names for sections whose element names are not Python identifiers.
SECTION_ALIASES = {
    "url_filter": "url-filtering",
    "header_filter": "header-filtering",
    "mime_filter": "mime-filtering",
    "cookie_filter": "cookies-filtering",
    "keyword_filter": "keywords-filtering",
    "req_profiles": "reqProfiles",
    "resp_profiles": "respProfiles",
    "time_profiles": "timeProfiles",
}


class ConfigMistake(AssertionError):
    """A test named a section, field or rule list the section file lacks."""


# ---------------------------------------------------------------------------
# Configuration builder


class Schema:
    """The section file read once: per section its global field names, its
    rule lists and the fields (with defaults) of each list's rules."""

    def __init__(self, path=SECTION_FILE):
        root = ET.parse(path).getroot()
        self.sections = {}
        for section in root:
            choices = {}
            select = section.find("select")
            if select is not None:
                for lst in select:
                    choices[lst.tag] = [c.tag for c in lst
                                        if (c.findtext("value") or "").lower() == "true"]
            globals_ = self._fields(section.find("global"), choices)
            templates = {t.tag: self._fields(t, choices) for t in (section.find("template") or [])}
            subsections = {}
            for sub in (section.find("subsection") or []):
                subsections[sub.tag] = templates.get(sub.findtext("template"), [])
            self.sections[section.tag] = (globals_, subsections)

    @staticmethod
    def _fields(parent, choices):
        fields = []
        if parent is None:
            return fields
        for f in sorted(parent, key=lambda e: int(e.get("n", "0"))):
            ftype = f.findtext("type") or "STRING"
            default = f.findtext("value") or ""
            if default in choices:
                # a choice list: its selected choices; a suggestion list: empty
                default = "" if ftype == "STRING_LIST" else ",".join(choices[default])
            optional = (f.findtext("optional") or "").lower() == "true"
            fields.append((f.tag, default, optional))
        return fields

    def section(self, name):
        if name not in self.sections:
            raise ConfigMistake(f"no section {name!r} in {SECTION_FILE.name}; known: "
                                + ", ".join(sorted(self.sections)))
        return self.sections[name]


_schema = None


def schema():
    global _schema
    if _schema is None:
        _schema = Schema()
    return _schema


def value_text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (list, tuple)):
        return ",".join(str(v) for v in value)
    return str(value)


def _section_name(key):
    return SECTION_ALIASES.get(key, key)


def _rule_element(list_name, fields, rule, section):
    names = {name for name, _, _ in fields}
    unknown = sorted(set(rule) - names)
    if unknown:
        raise ConfigMistake(f"{section}/{list_name}: no field {', '.join(unknown)}; fields: "
                            + ", ".join(name for name, _, _ in fields))
    element = ET.Element(list_name)
    for name, default, optional in fields:
        child = ET.SubElement(element, name)
        child.text = value_text(rule[name]) if name in rule else default
        if optional:
            child.set("active", "true" if name in rule else "false")
    return element


def config_text(**sections):
    """The bundled configuration with the stated sections changed: a global
    field by its name, a rule list by its name (a list of rules, each a dict
    of field values; unnamed fields keep their defaults; the list replaces
    the bundled rules of that list)."""
    tree = ET.parse(CONFIG_FILE)
    root = tree.getroot()
    for key, settings in sections.items():
        name = _section_name(key)
        globals_, subsections = schema().section(name)
        element = root.find(name)
        if element is None:
            element = ET.SubElement(root, name)
            for field, default, _ in globals_:
                ET.SubElement(element, field).text = default
        global_names = [field for field, _, _ in globals_]
        for field, value in settings.items():
            if field in subsections:
                if not isinstance(value, (list, tuple)):
                    raise ConfigMistake(f"{name}/{field} takes a list of rules")
                for old in element.findall(field):
                    element.remove(old)
                for rule in value:
                    element.append(_rule_element(field, subsections[field], rule, name))
            elif field in global_names:
                child = element.find(field)
                if child is None:
                    child = ET.SubElement(element, field)
                child.text = value_text(value)
            else:
                raise ConfigMistake(f"{name}: no global field or rule list {field!r}; globals: "
                                    + ", ".join(global_names) + "; rule lists: "
                                    + ", ".join(subsections))
    return ET.tostring(root, encoding="unicode")


def config(path=None, **sections):
    """Writes config_text(**sections) to `path` (a new temporary file when
    none) and returns the path."""
    if path is None:
        fd, path = tempfile.mkstemp(prefix="qr-config-", suffix=".xml")
        os.close(fd)
    Path(path).write_text(config_text(**sections))
    return Path(path)


def load_failure(directory, **sections):
    """Starts the daemon on config(**sections) and expects it to refuse the
    configuration: returns what it printed. Fails when it keeps running."""
    from harness import BINARY, free_port
    directory = Path(directory)
    path = config(directory / "config.xml", **sections)
    # never the bundled port, should the daemon start after all
    path.write_text(path.read_text().replace("<port>3128</port>", f"<port>{free_port()}</port>"))
    result = subprocess.run([str(BINARY), "-s", str(SECTION_FILE), "-c", str(path), "-f",
                             "-l", str(directory / "log"), "-a", str(directory / "access"),
                             "-e", str(directory / "extended"), "-r", str(directory / "perf"),
                             "-m", str(directory)],
                            capture_output=True, text=True, timeout=60, cwd=directory)
    assert result.returncode != 0, result.stdout
    return result.stdout + result.stderr


# Rights of an access rule for tests that use URL commands and bypasses.
def access_rules(bypass=True, commands=True, interface=True):
    rights = ["proxy", "transparent", "hostheader", "connect"]
    if interface:
        rights.append("interface")
    if bypass:
        rights.append("bypass")
    if commands:
        rights.append("urlcommands")
    return {"allow": [{"comment": "tests", "client_ip": "127.0.0.1", "access": rights}]}


# ---------------------------------------------------------------------------
# Test host names


def nss_wrapper_library():
    out = subprocess.run(["dpkg", "-L", "libnss-wrapper"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.endswith("/libnss_wrapper.so"):
            return line
    raise RuntimeError("libnss-wrapper is not installed (scripts/install-deps)")


def hosts_environment(directory, hosts=TEST_HOSTS):
    """Environment that makes the daemon resolve `hosts` (and localhost) to
    127.0.0.1 from a private hosts file, or each name of a mapping to its
    address; the machine's files stay untouched."""
    path = Path(directory) / "hosts"
    if isinstance(hosts, dict):
        path.write_text("127.0.0.1 localhost\n" + "".join(f"{address} {name}\n" for name, address in hosts.items()))
    else:
        path.write_text("127.0.0.1 localhost " + " ".join(hosts) + "\n")
    env = dict(os.environ)
    env["LD_PRELOAD"] = nss_wrapper_library()
    env["NSS_WRAPPER_HOSTS"] = str(path)
    # the sanitizer runtime refuses libraries loaded with deep binding
    env["NSS_WRAPPER_DISABLE_DEEPBIND"] = "1"
    # the sanitizer runtime must come first unless told otherwise
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return env


# ---------------------------------------------------------------------------
# The proxy


class Reply:
    def __init__(self, status, headers, body, raw_head):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body
        self.raw_head = raw_head

    def header(self, name, default=None):
        values = self.headers.get(name.lower())
        return values[-1] if values else default

    def __repr__(self):
        return f"Reply({self.status}, {self.raw_head!r}, {self.body[:200]!r})"


def parse_curl_head(text):
    """The last response head curl wrote (after any 1xx)."""
    blocks = [b for b in text.replace("\r\n", "\n").split("\n\n") if b.strip()]
    head = blocks[-1] if blocks else ""
    lines = head.split("\n")
    status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else None
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return status, headers, head


class PolicyProxy:
    """The daemon with a built configuration and the test host names."""

    def __init__(self, hosts=TEST_HOSTS, home=None, keep_root=True, args=(), family="ipv4", workdir=None, port=None,
                 **sections):
        self.tmp = tempfile.TemporaryDirectory(prefix="qr-policy-")
        self.config_path = config(Path(self.tmp.name) / "config.xml", **sections)
        self.env = hosts_environment(self.tmp.name, hosts)
        if home:
            self.env["QUILLROOK_HOME"] = str(home)
        # home=False: no QUILLROOK_HOME, as a daemon run outside an installation
        # family "ipv6": clients come from ::1, to a second listener on [::1]
        self.daemon = Daemon(*args, config=self.config_path, env=self.env, home=False if home is False else None,
                             keep_root=keep_root, listen6=family == "ipv6", workdir=workdir, port=port)
        self.port = self.daemon.port6 if family == "ipv6" else self.daemon.port
        self.address = LOOPBACK[family]
        self.proxy_url = f"http://{url_host(self.address)}:{self.port}"

    def __enter__(self):
        self.daemon.start()
        return self

    def __exit__(self, *exc):
        self.daemon.__exit__(*exc)
        self.tmp.cleanup()

    def curl(self, url, *args, method=None, headers=(), timeout=15):
        """One request through the proxy with curl -x; the final reply."""
        out = Path(self.tmp.name)
        head_file, body_file = out / "head.txt", out / "body.bin"
        command = ["curl", "-s", "-g", "--max-time", str(timeout), "-x", self.proxy_url,
                   "-D", str(head_file), "-o", str(body_file)]
        if method == "HEAD":
            command.append("-I")
        elif method:
            command += ["-X", method]
        for h in headers:
            command += ["-H", h]
        if "xx--" in url:
            # curl refuses the brackets of command labels in a host name: the
            # labels go in the request target, curl gets the plain URL
            command += ["--request-target", url]
            url = re.sub(r"//(xx--[^./]*\.)+", "//", url)
        command += list(args) + [url]
        for f in (head_file, body_file):
            f.unlink(missing_ok=True)
        subprocess.run(command, check=False, timeout=timeout + 5)
        head = head_file.read_text(errors="replace") if head_file.exists() else ""
        body = body_file.read_bytes() if body_file.exists() else b""
        status, parsed, raw = parse_curl_head(head)
        return Reply(status, parsed, body, raw)

    def get_until_closed(self, url, timeout=30):
        """(status, headers, body) of a GET of url on a connection of its own,
        read until the proxy closes it. The proxy closes it only once it is
        done with the request: logged, and counted against the limits (which
        happens after the record, so a record alone does not show it)."""
        host = urlsplit(url).netloc
        raw = f"GET {url} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
        return split_response(proxy_request(self.port, raw, timeout, host=self.address))

    def records(self, extended=True):
        path = self.daemon.extlog if extended else self.daemon.accesslog
        try:
            return path.read_text(errors="replace")
        except OSError:
            return ""

    def wait_record(self, *needles, extended=True, timeout=10):
        """The first record of the extended (or the native) access log that
        holds every needle; waits for it, None when it never comes."""
        found = []

        def look():
            for line in self.records(extended).splitlines():
                if all(n in line for n in needles):
                    found.append(line)
                    return True
            return False

        wait_until(look, timeout=timeout)
        return found[0] if found else None

    def log(self):
        return self.daemon.log()


# ---------------------------------------------------------------------------
# The policy origin


def png_bytes():
    """A valid 1x1 PNG."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    raw = b"\x00\xff\x00\x00"
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class PolicyOrigin(ScriptedOrigin):
    """The scripted origin with the endpoints the filters are tested
    against; `heads` holds the raw head of each request.

    /echo             the received head as text/plain
    /type?ct=T&h=N:V  a body with Content-Type T (repeatable h: extra lines)
    /chunked/N        N bytes, chunked
    /gzip/N           N bytes sent gzip-encoded whatever the request says
    /nul/N            N bytes whose first is a NUL
    /bytes/N          N bytes of application/octet-stream
    /png              a PNG image
    /notype/N         N bytes without Content-Type
    /untyped/K?...    a PNG, GIF, HTML or text body (K = png, gif, html, text)
                      without Content-Type; ct=T declares T, ce=gzip codes
                      it, te=chunked chunks it, late=1 sends the body a
                      moment after the head
    /cookies?n=N      N Set-Cookie lines (and bare=M: one more of M bytes, no "=")
    /redirect?to=URL  302 to URL
    /slow/N?ms=M      N bytes after a pause of M ms
    """

    @property
    def heads(self):
        with self.lock:
            return ["\r\n".join(r.head) for r in self.requests]

    def url(self, path="/", host="origin.test"):
        return f"http://{host}:{self.port}{path}"

    def answer(self, conn, reader, request):
        read_body(reader, request.headers)
        answer = self._answer(request.method, request.target, request.head)
        for i, part in enumerate(answer if isinstance(answer, list) else [answer]):
            if i:
                time.sleep(0.3)
            conn.sendall(part)
        return request.headers.get("connection", "").lower() != "close"

    @staticmethod
    def _message(status, lines, body, head_only, chunked=False):
        out = f"HTTP/1.1 {status}\r\n"
        for name, value in lines:
            out += f"{name}: {value}\r\n"
        if chunked:
            out += "Transfer-Encoding: chunked\r\n\r\n"
            data = b"" if head_only else b"".join(
                f"{len(body[i:i + 1000]):x}\r\n".encode() + body[i:i + 1000] + b"\r\n"
                for i in range(0, len(body), 1000)) + b"0\r\n\r\n"
            return out.encode() + data
        out += f"Content-Length: {len(body)}\r\n\r\n"
        return out.encode() + (b"" if head_only else body)

    def _answer(self, method, target, head):
        from harness import body_bytes
        parts = urlsplit(target if "://" in target else "http://x" + target)
        query = parse_qs(parts.query)
        segments = parts.path.strip("/").split("/")
        kind = segments[0]
        n = int(segments[1]) if len(segments) > 1 and segments[1].isdigit() else 64
        head_only = method == "HEAD"
        octets = ("Content-Type", "application/octet-stream")
        if kind == "echo":
            return self._message("200 OK", [("Content-Type", "text/plain")],
                                 ("\r\n".join(head) + "\r\n").encode(), head_only)
        if kind == "type":
            extra = [tuple(h.split(":", 1)) for h in query.get("h", [])]
            lines = [("Content-Type", query.get("ct", ["text/plain"])[0])] + extra
            return self._message("200 OK", lines, b"typed body\n", head_only)
        if kind == "chunked":
            return self._message("200 OK", [octets], body_bytes(n), head_only, chunked=True)
        if kind == "gzip":
            packed = gzip.compress(body_bytes(n))
            return self._message("200 OK", [("Content-Type", "text/plain"), ("Content-Encoding", "gzip")],
                                 packed, head_only)
        if kind == "nul":
            return self._message("200 OK", [octets], b"\x00" + body_bytes(max(n - 1, 0)), head_only)
        if kind == "bytes":
            return self._message("200 OK", [octets], body_bytes(n), head_only)
        if kind == "png":
            return self._message("200 OK", [("Content-Type", "image/png")], png_bytes(), head_only)
        if kind == "notype":
            return self._message("200 OK", [], body_bytes(n), head_only)
        if kind == "untyped":
            return self._untyped(segments[1], query, head_only)
        if kind == "cookies":
            count = int(query.get("n", ["3"])[0])
            lines = [("Content-Type", "text/plain")] + [("Set-Cookie", f"c{i}=v{i}; Path=/")
                                                        for i in range(count)]
            if "bare" in query:
                lines.append(("Set-Cookie", "v" * int(query["bare"][0])))
            return self._message("200 OK", lines, b"cookies\n", head_only)
        if kind == "redirect":
            to = query.get("to", ["/echo"])[0]
            return self._message("302 Found", [("Location", to)], b"", head_only)
        if kind == "slow":
            time.sleep(int(query.get("ms", ["200"])[0]) / 1000.0)
            return self._message("200 OK", [octets], body_bytes(n), head_only)
        return self._message("404 Not Found", [("Content-Type", "text/plain")], b"no such endpoint\n",
                             head_only)

    def _untyped(self, kind, query, head_only):
        body = {"png": png_bytes(), "gif": b"GIF89a\x01\x00\x01\x00\x80\x00\x00;",
                "html": b"<!DOCTYPE html><p>page</p>", "text": b"plain words\n"}[kind]
        lines = [("Content-Type", query["ct"][0])] if "ct" in query else []
        if query.get("ce") == ["gzip"]:
            body = gzip.compress(body)
            lines.append(("Content-Encoding", "gzip"))
        message = self._message("200 OK", lines, body, head_only, chunked="te" in query)
        if "late" not in query:
            return message
        end = message.index(b"\r\n\r\n") + 4
        return [message[:end], message[end:]]

    def last_head(self):
        heads = self.heads
        return heads[-1] if heads else None


# ---- the web interface, as one browser session ----

BASE = "http://quillrook.cfg/"
OWN_REFERER = "http://quillrook.cfg/config"
TOKEN = re.compile(r'name="qrtoken" value="([0-9a-f]+)"')


class Browser:
    """curl through the proxy with a cookie jar, like one browser session."""

    def __init__(self, proxy, tmp):
        self.proxy = proxy
        self.jar = Path(tmp) / "cookies.txt"
        self.head = Path(tmp) / "head.txt"
        self.out = Path(tmp) / "body.bin"
        self.token = None

    def request(self, path, *args, referer=OWN_REFERER, headers=(), base=BASE, cookies=True):
        command = ["curl", "-s", "-g", "--max-time", "20", "-D", str(self.head), "-o", str(self.out)]
        if base == BASE:
            command += ["-x", f"http://127.0.0.1:{self.proxy.port}"]
        if cookies:
            command += ["-b", str(self.jar), "-c", str(self.jar)]
        if referer:
            command += ["-H", f"Referer: {referer}"]
        for h in headers:
            command += ["-H", h]
        for f in (self.head, self.out):
            f.unlink(missing_ok=True)
        subprocess.run(command + list(args) + [base + path.lstrip("/")], check=False, timeout=30)
        status, parsed, raw = parse_curl_head(self.head.read_text(errors="replace") if self.head.exists() else "")
        body = self.out.read_bytes() if self.out.exists() else b""
        found = TOKEN.search(body.decode(errors="replace"))
        if found:
            self.token = found.group(1)
        return status, parsed, body.decode(errors="replace")

    def get(self, path, args=(), **kw):
        return self.request(path, *args, **kw)

    def post(self, path, fields, token=True, **kw):
        args = []
        for name, value in fields.items():
            args += ["--data-urlencode", f"{name}={value}"]
        if token:
            args += ["--data-urlencode", f"qrtoken={token if isinstance(token, str) else self.token}"]
        return self.request(path, *args, **kw)
