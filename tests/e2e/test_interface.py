"""The web administration interface at curl level: how it is reached, its
gates (interface right, Referer, form token, log-in), the configuration
download, save and load, the two-step upload, and escaping."""
import base64
import html
import os
import re
import subprocess
from pathlib import Path

import pytest

from harness import Daemon, wait_until
from policy import BASE, OWN_REFERER, TOKEN, Browser, PolicyOrigin, PolicyProxy, access_rules, parse_curl_head



def crypt_hash(password):
    return subprocess.run(["openssl", "passwd", "-6", "-salt", "e2esaltvalue", password],
                          capture_output=True, text=True, check=True).stdout.strip()


def interface_access(user="", password="", interface=True):
    rules = access_rules(bypass=False, commands=False, interface=interface)
    rules["allow"][0].update(interface_user=user, interface_password=password)
    return rules


def log_size(browser):
    _, _, page = browser.get("log")
    return int(re.search(r'name="size" size="10" value="(\d+)"', page).group(1))


# ---------------------------------------------------------------------------
# Reaching the interface


def test_pseudo_host_prefix_and_other_sites():
    with PolicyOrigin() as origin, PolicyProxy(access=interface_access()) as proxy:
        direct = f"http://127.0.0.1:{proxy.port}"
        got = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", f"{direct}/quillrook.cfg"],
                             capture_output=True, text=True, timeout=20).stdout
        status, headers, _ = parse_curl_head(got)
        assert status == 302 and headers["location"] == ["quillrook.cfg/"], got

        for url, host in [(f"{direct}/quillrook.cfg/stats", None), (f"{direct}/quillrook.cfg/stats", "quillrook.cfg"),
                          (f"{direct}/stats", "quillrook.cfg"), (BASE + "stats", None)]:
            command = ["curl", "-s", url]
            if host:
                command += ["-H", f"Host: {host}"]
            if url.startswith(BASE):
                command += ["-x", direct]
            page = subprocess.run(command, capture_output=True, text=True, timeout=20).stdout
            assert "<caption>Top Menu</caption>" in page and 'href="connections"' in page, (url, host, page[-500:])

        # another site's path of that name is that site's
        got = subprocess.run(["curl", "-s", "-H", f"Host: origin.test:{origin.port}",
                              f"{direct}/quillrook.cfg/stats"], capture_output=True, text=True, timeout=20).stdout
        assert "Top Menu" not in got
        assert origin.last_head().startswith("GET /quillrook.cfg/stats "), origin.last_head()


def test_templates_and_unknown_paths(tmp_path):
    with PolicyProxy(access=interface_access()) as proxy:
        browser = Browser(proxy, tmp_path)
        status, headers, body = browser.get("template/noaccess", referer=None)
        assert "Access denied" in body and "Top Menu" not in body, body
        status, headers, body = browser.get("template/interface.css", referer=None)
        assert body.startswith("<style") and "<html" not in body
        status, headers, body = browser.get("nosuchpage")
        assert "Top Menu" in body and "<form" not in body, body
        status, headers, body = browser.get("favicon.ico")
        assert status == 200 and headers["content-type"] == ["image/x-icon"]
        # a name that is no template name is answered, not dropped
        for path, code in [("template/..%2f..", 400), ("template/..%2f..%2fetc%2fpasswd", 400),
                           ("template/a/b", 400), ("template/.hidden", 400), ("template/nosuch", 404)]:
            status, headers, body = browser.get(path, referer=None, args=("--path-as-is",))
            assert status == code and "root:" not in body, (path, status, body)


def test_bundled_scripts_and_their_licences(tmp_path):
    with PolicyProxy(access=interface_access()) as proxy:
        browser = Browser(proxy, tmp_path)
        _, _, page = browser.get("stats")
        head = page[:page.index("</head>")]
        assert "jQuery v1.12.4" in head and "MagicSuggest" in head and ".ms-ctn" in head
        assert head.index("jQuery v1.12.4") < head.index("MagicSuggest=function")
        for name in ("EnterContent", "Activate", "deActivate", "overhere"):
            assert f"function {name}(" in head, name
        status, headers, text = browser.get("licenses")
        assert status == 200 and headers["content-type"][0].startswith("text/plain")
        assert "Permission is hereby granted, free of charge" in text  # jQuery's MIT licence
        assert "MagicSuggest is licenced under MIT licence" in text and '"version": "2.1.6"' in text


def test_no_interface_right_gets_noaccess(tmp_path):
    with PolicyProxy(access=interface_access(interface=False)) as proxy:
        browser = Browser(proxy, tmp_path)
        for path in ("config", "xml", "save?filename=/tmp/x.xml"):
            status, headers, body = browser.get(path)
            assert "Access denied" in body and "Top Menu" not in body, body
            assert headers.get("x-template") == ["noaccess"], headers
        assert proxy.wait_record("quillrook.cfg:80/save", "TCP_DENIED/403", extended=False), proxy.records(extended=False)
        # a client's own statistics are open to it
        status, _, body = browser.get("userstats")
        assert status == 200 and "Access denied" not in body and 'class="mainbody"' in body


def test_menu_pages_show_live_state(tmp_path):
    with PolicyOrigin() as origin, PolicyProxy(access=interface_access()) as proxy:
        assert proxy.curl(origin.url("/echo", host="origin.test")).status == 200
        browser = Browser(proxy, tmp_path)
        pages = [
            ("connections", r"Transferring Total Active Connections: [1-9]"),
            ("dnscache", r"<td>origin\.test</td><td>127\.0\.0\.1</td>"),
            ("headers", r"<caption>Filtered</caption>.*<td>Referer</td><td>http://quillrook\.cfg/config</td>"),
            ("pool", r"<caption id=\"connection pool\">Idle Outbound Cnnections in Pool</caption>"),
            ("stats", r'class="stats"'),
            ("log", r"request for web interface"),
            ("urlbl", r"Search URL blacklist"),
            ("cache", r"<td>Memory cache</td><td>\d+ entries / \d+ bytes / \d+% used</td>"),
            ("prefetch", r"<caption>Current Prefetch Queue</caption>"),
            ("ldap", r"View and Search LDAP Entries"),
            ("save", r"Save settings"),
            ("load", r'name="overwrite" value="yes" checked'),
            ("password", r"Generate Encrypted Password"),
            ("upload", r'<caption id="status">Select File to upload</caption>'),
        ]
        for path, wanted in pages:
            status, headers, page = browser.get(path)
            assert status == 200 and headers["content-type"][0].startswith("text/html"), (path, headers)
            assert "<caption>Top Menu</caption>" in page and page.rstrip().endswith("</html>"), path
            assert re.search(wanted, page, re.S), (path, page[page.find("Top Menu"):][:3000])


def test_cache_page_lists_and_deletes_by_pattern(tmp_path):
    with PolicyOrigin() as origin, PolicyProxy(access=interface_access()) as proxy:
        def url(ct, name):
            return origin.url(f"/type?ct={ct}&h=Cache-Control:max-age%3D600&x={name}", host="shop.example.com")
        gif, text = url("image/gif", "a.gif"), url("text/plain", "b.txt")
        for u in (gif, text):
            assert proxy.curl(u).status == 200
        browser = Browser(proxy, tmp_path)
        browser.get("cache")
        everything = {"show": "yes", "maepoch": "on", "mbcurtime": "on", "aaepoch": "on", "abcurtime": "on",
                      "allsizes": "on"}
        _, _, page = browser.post("cache", {**everything, "pattern": r"\.gif$", "delete": "on"})
        assert "deleted 1 files" in page and "another 0 files that were in use" in page, page[-3000:]
        _, _, page = browser.post("cache", everything)
        assert "b.txt" in page and "a.gif" not in page and "listed 1 files" in page, page[-3000:]
        # the link leads to the object's own cache page
        assert 'href="http://xx--cache.shop.example.com:' in page
        assert proxy.curl(gif).header("X-Cache", "").startswith("MISS")
        assert proxy.curl(text).header("X-Cache", "").startswith("HIT")
        # a pattern that does not compile deletes nothing
        _, _, page = browser.post("cache", {**everything, "pattern": "(", "delete": "on"})
        assert "does not compile" in page and "deleted" not in page
        assert proxy.curl(text).header("X-Cache", "").startswith("HIT")


# ---------------------------------------------------------------------------
# Forms act only from the interface's own pages, with the session's token


@pytest.mark.parametrize("case", ["no referer", "foreign referer", "proxy name on another port", "no token",
                                  "wrong token", "own page", "proxy name on its port"])
def test_forms_inert_without_referer_or_token(tmp_path, case):
    with PolicyProxy(access=interface_access()) as proxy:
        browser = Browser(proxy, tmp_path)
        before = log_size(browser)
        kw = {}
        token = True
        if case == "no referer":
            kw["referer"] = None
        elif case == "foreign referer":
            kw["referer"] = "http://evil.example/quillrook.cfg/log"
        elif case == "proxy name on another port":
            kw["referer"] = "http://localhost:1/quillrook.cfg/log"  # another service of this host
        elif case == "proxy name on its port":
            kw["referer"] = f"http://localhost:{proxy.port}/quillrook.cfg/log"
        elif case == "no token":
            token = False
        elif case == "wrong token":
            token = "0" * 32
        browser.post("log", {"size": str(before + 17)}, token=token, **kw)
        after = log_size(browser)
        if case in ("own page", "proxy name on its port"):
            assert after == before + 17
        else:
            assert after == before, case
        if case == "no referer":
            assert "web interface request without referer" in proxy.log()
        if case == "foreign referer":
            assert "web interface request from invalid referer (http://evil.example/" in proxy.log()


def test_forms_act_through_the_prefix_on_the_proxy_address(tmp_path):
    with PolicyProxy(access=interface_access()) as proxy:
        browser = Browser(proxy, tmp_path)
        prefix = f"http://127.0.0.1:{proxy.port}/quillrook.cfg/"
        _, _, page = browser.get("log", base=prefix, referer=None)
        before = int(re.search(r'name="size" size="10" value="(\d+)"', page).group(1))
        _, _, page = browser.post("log", {"size": str(before + 3)}, base=prefix,
                                  referer="http://127.0.0.2/quillrook.cfg/log")
        assert f'name="size" size="10" value="{before}"' in page
        _, _, page = browser.post("log", {"size": str(before + 5)}, base=prefix, referer=prefix + "log")
        assert f'name="size" size="10" value="{before + 5}"' in page


def test_log_buffer_cleared_and_resized(tmp_path):
    with PolicyProxy(access=interface_access()) as proxy:
        browser = Browser(proxy, tmp_path)
        _, _, page = browser.get("log")
        assert page.count("request for web interface") >= 1
        _, _, page = browser.post("log", {"size": "0", "clear": "on"})
        assert 'name="size" size="10" value="0"' in page
        assert "<caption>Log entries</caption>" in page and 'class="listeven"' not in page, page[-1500:]
        _, _, page = browser.get("log")
        assert 'class="listeven"' not in page


def test_every_form_carries_the_session_token(tmp_path):
    with PolicyProxy(access=interface_access()) as proxy:
        browser = Browser(proxy, tmp_path)
        status, headers, page = browser.get("save")
        cookie = " ".join(headers.get("set-cookie", []))
        assert "qrsession=" in cookie and "HttpOnly" in cookie and "SameSite=Strict" in cookie, headers
        for path in ("save", "load", "log", "password", "upload"):
            _, _, page = browser.get(path)
            forms = page.count("<form")
            assert forms >= 1 and page.count(f'name="qrtoken" value="{browser.token}"') == forms, path
        # another browser session has another token
        (tmp_path / "other").mkdir()
        other = Browser(proxy, tmp_path / "other")
        other.get("save")
        assert other.token and other.token != browser.token


# ---------------------------------------------------------------------------
# Log-in


@pytest.mark.parametrize("stored", ["hash", "clear"])
def test_login_wrong_right_renewal_logout(tmp_path, stored):
    password = "Correct horse 9"
    value = crypt_hash(password) if stored == "hash" else password
    with PolicyProxy(access=interface_access("admin", value)) as proxy:
        browser = Browser(proxy, tmp_path)
        status, headers, page = browser.get("stats")
        assert "Web interface login" in page and "Top Menu" not in page, page
        assert 'name="username"' in page and 'type="password" class="textfield" name="password"' in page

        status, headers, page = browser.post("stats", {"username": "admin", "password": "wrong"})
        assert "Web interface login" in page and "login=" not in " ".join(headers.get("set-cookie", []))
        assert "web interface log-in refused" in proxy.log()
        assert "wrong" not in proxy.log()

        status, headers, page = browser.post("stats", {"username": "admin", "password": password})
        assert "Top Menu" in page, page
        login = [c for c in headers.get("set-cookie", []) if c.startswith("login=")]
        assert login and all(a in login[0] for a in ("HttpOnly", "SameSite=Strict", "Path=/", "Expires=")), login
        assert password not in login[0] and password not in proxy.log()

        # the cookie alone logs in, and is renewed
        status, headers, page = browser.get("stats")
        assert "Top Menu" in page
        assert any(c.startswith("login=") for c in headers.get("set-cookie", []))

        # a forged cookie does not
        (tmp_path / "forged").mkdir()
        forged = Browser(proxy, tmp_path / "forged")
        cookie = login[0].split(";")[0]
        user, expiry, mac = cookie[len("login="):].split("|")
        for value in (f"{user}|{int(expiry) + 60}|{mac}", f"{user}|{expiry}|{'0' * 64}", f"root|{expiry}|{mac}"):
            _, _, page = forged.get("stats", headers=[f"Cookie: login={value}"], cookies=False)
            assert "Web interface login" in page and "Top Menu" not in page, value

        status, headers, page = browser.get("logout")
        assert "Logged out" in page and "Top Menu" not in page
        _, _, page = browser.get("stats")
        assert "Web interface login" in page
        if stored == "clear":
            assert "web interface password is kept in clear text" in proxy.log()
        else:
            assert "clear text" not in proxy.log()


def test_xml_needs_login(tmp_path):
    password = "xml pass"
    with PolicyProxy(access=interface_access("sync", crypt_hash(password))) as proxy:
        browser = Browser(proxy, tmp_path)
        status, headers, body = browser.get("xml")
        assert status == 401 and "<quillrook" not in body
        def basic(user, pw):
            return "Authorization: Basic " + base64.b64encode(f"{user}:{pw}".encode()).decode()
        status, _, body = browser.get("xml", headers=[basic("sync", "nope")])
        assert status == 401 and "<quillrook" not in body
        status, headers, body = browser.get("xml", headers=[basic("sync", password)])
        assert status == 200 and headers["content-type"] == ["text/xml"], headers
        # the configuration in force, signed for the slaves
        assert "<quillrook>" in body and body.rstrip().endswith("</quillrook>") and headers.get("last-modified"), headers
        assert re.fullmatch(r"hmac-sha256=[0-9a-f]{64}", headers["x-quillrook-signature"][0]), headers
        # after a log-in through the form, the cookie is enough, also after a restart
        browser.get("stats")
        browser.post("stats", {"username": "sync", "password": password})
        status, _, body = browser.get("xml")
        assert status == 200 and "<quillrook" in body
        key = proxy.daemon.home / "config.key"
        assert key.stat().st_mode & 0o777 == 0o600 and key.stat().st_size == 32
        proxy.daemon.stop()
        proxy.daemon.start()
        status, _, body = browser.get("xml")
        assert status == 200 and "<quillrook" in body


def cookie_value(headers, name="login"):
    for line in headers.get("set-cookie", []):
        if line.startswith(name + "="):
            return line.split(";")[0][len(name) + 1:]
    return None


def test_logout_ends_the_session_on_the_server(tmp_path):
    password = "session pass"
    with PolicyProxy(access=interface_access("admin", crypt_hash(password))) as proxy:
        browser = Browser(proxy, tmp_path)
        browser.get("stats")
        _, headers, page = browser.post("stats", {"username": "admin", "password": password})
        captured = cookie_value(headers)
        assert "Top Menu" in page and captured, headers

        (tmp_path / "thief").mkdir()
        thief = Browser(proxy, tmp_path / "thief")

        def replay(path="stats"):
            return thief.get(path, headers=[f"Cookie: login={captured}"], cookies=False)

        _, headers, page = replay()
        assert "Top Menu" in page and cookie_value(headers)  # a copy works while the session lasts

        _, _, page = browser.get("logout")
        assert "Logged out" in page
        assert "web interface: logged out" in proxy.log()
        for when in ("after log-out", "after a restart"):
            _, headers, page = replay()
            assert "Web interface login" in page and "Top Menu" not in page, when
            assert cookie_value(headers) is None, (when, headers)  # and it is not renewed
            status, _, body = replay("xml")
            assert status == 401 and "<quillrook" not in body, when
            if when == "after log-out":
                proxy.daemon.stop()
                proxy.daemon.start()
        # a new log-in starts a new session
        _, headers, page = browser.post("stats", {"username": "admin", "password": password})
        assert "Top Menu" in page and cookie_value(headers) not in (None, captured)


def test_wrong_passwords_are_slowed_per_client(tmp_path):
    password = "guess me not"
    with PolicyProxy(access=interface_access("admin", crypt_hash(password))) as proxy:
        browser = Browser(proxy, tmp_path)
        browser.get("stats")
        for attempt in range(4):
            _, _, page = browser.post("stats", {"username": "admin", "password": f"wrong {attempt}"})
            assert "Web interface login" in page

        def checked():
            return proxy.log().count("web interface log-in refused")

        # Three more wrong ones, each let through when the wait before it is
        # over: the wait is eight seconds now, so that the next two requests
        # fall within it however slow a loaded runner is.
        for count in (5, 6, 7):
            assert wait_until(lambda: browser.post("stats", {"username": "admin", "password": "again"})
                              and checked() == count, timeout=30, step=0.2), checked()
        # now even the right password waits, by form and by Basic
        _, _, page = browser.post("stats", {"username": "admin", "password": password})
        assert "Too many wrong passwords: try again in" in page and "Top Menu" not in page, page[-1500:]
        basic = "Authorization: Basic " + base64.b64encode(f"admin:{password}".encode()).decode()
        status, headers, body = browser.get("xml", headers=[basic])
        assert status == 429 and int(headers["retry-after"][0]) >= 1 and "<quillrook" not in body, headers
        # a burst of guesses is checked only now and then
        for attempt in range(30):
            browser.post("stats", {"username": "admin", "password": f"burst {attempt}"})
        assert checked() <= 8, checked()
        assert proxy.log().count("log-in not checked: too many wrong passwords") >= 20
        # once the wait is over the right password logs in
        assert wait_until(lambda: "Top Menu" in browser.post(
            "stats", {"username": "admin", "password": password})[2], timeout=40, step=1)


def test_guesses_under_other_names_do_not_delay_the_administrator(tmp_path):
    """A local user shares the administrator's address: its wrong passwords
    under other names are slowed together, and the administrator's right
    password still logs in, by form and by Basic."""
    password = "guess me not"
    with PolicyProxy(access=interface_access("admin", crypt_hash(password))) as proxy:
        (tmp_path / "local").mkdir()
        (tmp_path / "admin").mkdir()
        local = Browser(proxy, tmp_path / "local")
        local.get("stats")
        for attempt in range(4):
            local.post("stats", {"username": f"mallory{attempt}", "password": "wrong"})
        # a fresh name waits too: every other name counts together
        assert wait_until(lambda: "Too many wrong passwords" in local.post(
            "stats", {"username": "eve", "password": "wrong"})[2], timeout=30, step=0.2)
        admin = Browser(proxy, tmp_path / "admin")
        admin.get("stats")
        _, _, page = admin.post("stats", {"username": "admin", "password": password})
        notice = re.search(r"Too many wrong passwords[^<]*", page)
        assert notice is None, notice.group(0)
        assert "Top Menu" in page
        basic = "Authorization: Basic " + base64.b64encode(f"admin:{password}".encode()).decode()
        status, headers, body = admin.get("xml", headers=[basic], cookies=False)
        assert status == 200 and "<quillrook" in body, (status, headers)


def test_pages_refuse_framing(tmp_path):
    with PolicyProxy(access=interface_access("admin", crypt_hash("framed"))) as proxy:
        browser = Browser(proxy, tmp_path)
        for path in ("stats", "xml", "licenses", "logout"):
            _, headers, _ = browser.get(path)
            assert headers.get("x-frame-options") == ["DENY"], (path, headers)
            assert headers.get("content-security-policy") == ["frame-ancestors 'none'"], (path, headers)


def made_password(text):
    found = re.search(r"web interface: log in as (\S+) with the password (\S+) \(shown only this once", text)
    return found.groups() if found else None


def test_bundled_configuration_asks_for_a_made_password(tmp_path):
    with Daemon() as d:
        assert wait_until(lambda: made_password(d.output())), d.output()
        user, password = made_password(d.output())
        assert user == "admin" and made_password(d.log()) == (user, password)
        stored = d.home / "interface-password"
        assert stored.stat().st_mode & 0o777 == 0o600
        assert password not in stored.read_text() and stored.read_text().startswith("$")

        browser = Browser(d, tmp_path)
        _, _, page = browser.get("stats")
        assert "Web interface login" in page and "Top Menu" not in page, page[-1000:]
        _, _, page = browser.post("stats", {"username": "admin", "password": "admin"})
        assert "Top Menu" not in page
        _, _, page = browser.post("stats", {"username": user, "password": password})
        assert "Top Menu" in page, page[-1000:]

        # shown once: the next start keeps the password and says nothing
        d.stop()
        d.start()
        assert made_password(d.output()) is None and d.log().count(password) == 1
        (tmp_path / "later").mkdir()
        later = Browser(d, tmp_path / "later")
        later.get("stats")
        _, _, page = later.post("stats", {"username": user, "password": password})
        assert "Top Menu" in page


def test_first_start_outside_an_installation(tmp_path):
    """No installation directory and no QUILLROOK_HOME: the daemon makes its
    state directory under XDG_STATE_HOME and the log-in works."""
    password = "first run"
    state = tmp_path / "state"
    proxy = PolicyProxy(access=interface_access("admin", crypt_hash(password)), home=False)
    proxy.env["XDG_STATE_HOME"] = str(state)
    with proxy:
        browser = Browser(proxy, tmp_path)
        browser.get("stats")
        _, _, page = browser.post("stats", {"username": "admin", "password": password})
        assert "Top Menu" in page, page[-1000:]
        basic = "Authorization: Basic " + base64.b64encode(f"admin:{password}".encode()).decode()
        status, _, body = browser.get("xml", headers=[basic], cookies=False)
        assert status == 200 and "<quillrook" in body
        key = state / "quillrook" / "config.key"
        assert key.stat().st_mode & 0o777 == 0o600 and key.stat().st_size == 32
        assert "not usable" not in proxy.log()


def test_password_page_encrypts_matching_entries(tmp_path):
    with PolicyProxy(access=interface_access()) as proxy:
        browser = Browser(proxy, tmp_path)
        browser.get("password")
        _, _, page = browser.post("password", {"scode": "p'w\"</script>", "scode1": "other"})
        assert "do not match" in page and "qr1:" not in page
        assert "</script>\"" not in page and "p'w" not in page
        _, _, page = browser.post("password", {"scode": "bind secret", "scode1": "bind secret"})
        assert "Password Successfully Encrypted" in page and 'name="scode"' not in page
        assert re.search(r'"encrypted password"\)\.innerHTML="qr1:[A-Za-z0-9+/=]+"', page), page[-1500:]
        assert re.search(r'"password hash"\)\.innerHTML="\$y\$', page), page[-1500:]
        assert "bind secret" not in page and "bind secret" not in proxy.log()


# ---------------------------------------------------------------------------
# Save, load, upload


def test_save_and_load_round_trip(tmp_path):
    with PolicyProxy(access=interface_access(), general={"interface_dirs": str(tmp_path)}) as proxy:
        browser = Browser(proxy, tmp_path)
        browser.get("save")
        saved = tmp_path / "saved.xml"
        _, _, page = browser.post("save", {"filename": str(saved)})
        assert "<caption>File saved</caption>" in page, page
        first = saved.read_text()
        assert "<quillrook" in first

        broken = tmp_path / "broken.xml"
        broken.write_text(first.replace("</access>", "", 1))
        for name in (str(broken), str(tmp_path / "missing.xml")):
            _, _, page = browser.post("load", {"filename": name, "overwrite": "yes"})
            assert "<caption>Load failed</caption>" in page, page
        again = tmp_path / "again.xml"
        browser.post("save", {"filename": str(again)})
        assert again.read_text() == first

        _, _, page = browser.post("load", {"filename": str(saved), "overwrite": "yes"})
        assert "<caption>File loaded</caption>" in page, page


def test_a_memory_size_beyond_32_bits_is_refused_at_load_with_its_reason(tmp_path):
    """4 GiB of memory cache would wrap to 0 bytes: the load says why it
    refuses the file and the configuration in force stays."""
    with PolicyProxy(access=interface_access(), general={"interface_dirs": str(tmp_path)}) as proxy:
        browser = Browser(proxy, tmp_path)
        browser.get("save")
        saved = tmp_path / "saved.xml"
        browser.post("save", {"filename": str(saved)})
        text = saved.read_text()
        assert "<memory_size>67108864</memory_size>" in text
        big = tmp_path / "big.xml"
        big.write_text(text.replace("<memory_size>67108864</memory_size>", "<memory_size>4294967296</memory_size>"))
        _, _, page = browser.post("load", {"filename": str(big), "overwrite": "yes"})
        assert "<caption>Load failed</caption>" in page, page[-1500:]
        assert "memory_size must be a positive integer, but it is given value 4294967296 (at most 4294967295)" in page
        again = tmp_path / "again.xml"
        browser.post("save", {"filename": str(again)})
        assert again.read_text() == text


def test_save_and_upload_stay_in_allowed_directories(tmp_path):
    """By default the interface writes only into the configuration file's
    directory (and the template and blacklist directories): never outside
    it, never through a symbolic link out of it, never over a file of
    another account."""
    cron = tmp_path / "cron.d"  # stands for a directory such as /etc/cron.d
    cron.mkdir()
    with PolicyProxy(access=interface_access()) as proxy:
        own_dir = proxy.daemon.config.parent  # the file the daemon was started with
        (own_dir / "escape").symlink_to(cron)
        foreign = own_dir / "foreign.xml"
        foreign.write_text("not yours")
        os.chown(foreign, 65534, 65534)
        browser = Browser(proxy, tmp_path)
        browser.get("save")
        for target in (cron / "job", own_dir / "escape" / "job", foreign, own_dir / ".." / "x" / "job"):
            _, _, page = browser.post("save", {"filename": str(target)})
            assert "<caption>Saved failed</caption>" in page, (target, page[-1500:])
        assert list(cron.iterdir()) == [] and foreign.read_text() == "not yours"
        _, _, page = browser.post("save", {"filename": str(own_dir / "copy.xml")})
        assert "<caption>File saved</caption>" in page and "<quillrook" in (own_dir / "copy.xml").read_text()

        for folder in (cron, own_dir / "escape", own_dir / "escape" / "new"):
            _, _, page = upload(browser, folder, "job", b"* * * * * root id\n")
            assert "Confirm File Upload" not in page and "may write to" in page, (folder, page[-1500:])
        assert list(cron.iterdir()) == []
        _, _, page = upload(browser, own_dir / "templates", "page.html", b"<p>ok</p>")
        _, _, page = browser.post("upload", dict(confirmation(page), action="YES"))
        assert "was saved" in page and (own_dir / "templates" / "page.html").read_bytes() == b"<p>ok</p>"


def upload(browser, folder, name, data):
    source = browser.out.parent / ("upload-source-" + name)
    source.write_bytes(data)
    return browser.request("upload", "-F", f"path={folder}", "-F", f"uploadfile=@{source};filename={name}",
                           "-F", f"qrtoken={browser.token}")


def confirmation(page):
    fields = dict(re.findall(r'<input type="hidden" name="(\w+)" value="([^"]*)"', page))
    fields.pop("qrtoken", None)
    return {k: html.unescape(v) for k, v in fields.items()}


def test_upload_two_steps_byte_exact(tmp_path):
    # larger than the upload buffer (1M), so the page reads the body itself
    data = bytes(range(256)) * 6000 + b"\r\n--boundary-lookalike\r\n" + bytes(range(255, -1, -1))
    target = tmp_path / "dest" / "sub"
    with PolicyProxy(access=interface_access(), general={"interface_dirs": str(tmp_path)}) as proxy:
        browser = Browser(proxy, tmp_path)
        browser.get("upload")
        _, _, page = upload(browser, target, "logo.bin", data)
        assert "Confirm File Upload Destination is correct" in page, page
        fields = confirmation(page)
        assert fields["uploadConfirmation"] == "yes" and fields["destinationFolder"] == str(target)
        assert "tempSource" not in fields

        # an unknown upload id, or another destination, saves nothing
        _, _, refused = browser.post("upload", dict(fields, uploadId="f" * 32, action="YES"))
        assert "Upload refused" in refused and not target.exists()
        _, _, refused = browser.post("upload", dict(fields, destinationFolder=str(tmp_path / "elsewhere"),
                                                    action="YES"))
        assert "Upload refused" in refused and not (tmp_path / "elsewhere").exists()
        # that upload is gone now
        _, _, refused = browser.post("upload", dict(fields, action="YES"))
        assert "Upload refused" in refused and not target.exists()

        _, _, page = upload(browser, target, "logo.bin", data)
        _, _, page = browser.post("upload", dict(confirmation(page), action="YES"))
        assert "Uploaded File logo.bin Saved" in page and "was saved" in page, page
        assert (target / "logo.bin").read_bytes() == data

        _, _, page = upload(browser, target, "other.bin", b"x")
        _, _, page = browser.post("upload", dict(confirmation(page), action="NO"))
        assert "Not Saved" in page and "was NOT saved" in page and not (target / "other.bin").exists()

        # names that would leave the chosen directory are refused at once
        _, _, page = upload(browser, target, "..", b"x")
        assert "Confirm File Upload" not in page
        _, _, page = browser.request("upload", "-F", f"path={target}", "-F", "uploadfile=@/dev/null;filename=e",
                                     "-F", f"qrtoken={browser.token}")
        assert "Nothing to upload" in page


# ---------------------------------------------------------------------------
# Escaping


def test_script_in_request_shows_as_text(tmp_path):
    evil = "<script>alert(1)</script>"
    with PolicyProxy(access=interface_access()) as proxy:
        browser = Browser(proxy, tmp_path)
        _, _, page = browser.get("headers", headers=[f"X-Probe: {evil}"])
        assert "&lt;script&gt;alert(1)&lt;/script&gt;" in page and evil not in page
        _, _, page = browser.get("connections?q=" + evil)
        assert evil not in page and "&lt;script&gt;" in page, page[-2000:]
        _, _, page = browser.post("log", {"pattern": "script"})
        assert evil not in page and "&lt;script&gt;" in page
