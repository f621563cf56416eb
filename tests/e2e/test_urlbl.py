"""URL blacklists through curl -x: listed domains and their subdomains, URL
prefixes, allow rules, deny by default, a missing directory, the bypass,
and the blacklist page of the web interface with its reload button."""
import shutil
import uuid
from pathlib import Path

import pytest

from harness import wait_until
from policy import TEST_HOSTS, Browser, PolicyOrigin, PolicyProxy, access_rules

FIXTURE = Path(__file__).parent / "data" / "blacklists"
HOSTS = TEST_HOSTS + ("example.com", "badexample.com")
INTERFACE = "http://quillrook.cfg/urlbl"
FROM_PAGE = "http://quillrook.cfg/urlbl"


@pytest.fixture(scope="module")
def origin():
    with PolicyOrigin() as o:
        yield o


def lists(tmp_path):
    """A private copy of the fixture tree (tests change it)."""
    target = tmp_path / "blacklists"
    shutil.copytree(FIXTURE, target)
    return target


def urlbl(directory, **settings):
    return dict({"enabled": True, "blacklist_dir": str(directory)}, **settings)


@pytest.fixture(scope="module")
def blocking(tmp_path_factory, origin):
    directory = lists(tmp_path_factory.mktemp("urlbl"))
    rules = urlbl(directory,
                  deny=[{"comment": "listed", "categories": "gambling,ads,news"}],
                  allow=[{"comment": "news is fine", "categories": "news"}])
    with PolicyProxy(hosts=HOSTS, access=access_rules(), urlblacklist=rules) as p:
        yield p


@pytest.mark.parametrize("host, path, status, category", [
    ("example.com", "/echo", 403, "gambling"),
    ("shop.example.com", "/echo", 403, "gambling"),
    ("images.example.com", "/echo", 403, "gambling"),
    ("badexample.com", "/echo", 200, None),             # a suffix look-alike is another site
    ("other.example.org", "/ads/x.gif", 403, "ads"),
    ("other.example.org", "/ADS", 403, "ads"),          # prefixes compare ignoring case
    ("other.example.org", "/echo", 200, None),
    ("blocked.test", "/echo", 403, "ads"),              # listed whole in domains
    ("allowed.test", "/news/echo", 404, "news"),        # allowed by a rule, still named in the log
])
def test_listed_sites_are_blocked_with_their_category(blocking, origin, host, path, status, category):
    path += f"?case={uuid.uuid4().hex}"
    got = blocking.curl(origin.url(path, host=host))
    assert got.status == status, got
    url = f"{host}:{origin.port}{path}"
    if category is None:
        assert got.header("X-Template") is None, got
        return
    record = blocking.wait_record(url)
    assert record and f'"urlbl {category}"' in record, record
    if status == 403:
        assert got.header("X-Template") == "blacklisted", got
        assert f"is in the blacklisted {category} category".encode() in got.body, got
        native = blocking.wait_record(url, extended=False)
        assert " TCP_DENIED/403 " in native and " DIRECT/quillrook" in native, native
        assert f"URL blacklist: blocked {host}{path}" in blocking.log()
    assert f"match found in {category} category" in blocking.log()


@pytest.mark.parametrize("template, shown", [("", "blacklisted"), ("blocked", "blocked")])
def test_deny_by_default_blocks_everything_unlisted_but_the_interface(tmp_path, origin, template, shown):
    rules = urlbl(lists(tmp_path), deny_by_default=True, template=template)
    with PolicyProxy(hosts=HOSTS, access=access_rules(), urlblacklist=rules) as proxy:
        for host in ("badexample.com", "allowed.test"):
            got = proxy.curl(origin.url("/echo", host=host))
            assert got.status == 403 and got.header("X-Template") == shown, got
        assert proxy.wait_record(f"allowed.test:{origin.port}/echo", '"urlbl Global Policy"')
        page = proxy.curl(INTERFACE)
        assert page.status == 200 and b"Search URL blacklist" in page.body, page


def test_urlblacklist_bypass_of_the_access_rule(tmp_path, origin):
    access = access_rules()
    access["allow"][0]["bypass"] = "urlblacklist"
    rules = urlbl(lists(tmp_path), deny=[{"categories": "gambling"}])
    with PolicyProxy(hosts=HOSTS, access=access, urlblacklist=rules) as proxy:
        got = proxy.curl(origin.url("/echo", host="example.com"))
        assert got.status == 200 and got.body.startswith(b"GET /echo"), got
        assert "match found" not in proxy.log()


def test_missing_directory_is_logged_and_lets_requests_pass(tmp_path, origin):
    missing = tmp_path / "no-such-lists"
    rules = urlbl(missing, deny=[{"categories": "gambling"}])
    with PolicyProxy(hosts=HOSTS, access=access_rules(), urlblacklist=rules) as proxy:
        got = proxy.curl(origin.url("/echo", host="example.com"))
        assert got.status == 200, got
        assert f"URL blacklist: failed to load URL blacklist from {missing}" in proxy.log()


def test_reload_button_reads_the_directory_again(tmp_path, origin):
    directory = lists(tmp_path)
    rules = urlbl(directory, deny=[{"categories": "gambling,ads"}])
    with PolicyProxy(hosts=HOSTS, access=access_rules(), urlblacklist=rules) as proxy:
        assert wait_until(lambda: "URL blacklist: loaded 3 categories" in proxy.log()), proxy.log()[-2000:]
        assert proxy.curl(origin.url("/echo", host="example.com")).status == 403
        shutil.rmtree(directory / "gambling")
        (directory / "ads" / "domains").write_text("blocked.test\nbadexample.com\n")
        browser = Browser(proxy, tmp_path)
        browser.get("urlbl", referer=None)
        token = f"qrtoken={browser.token}"
        # a form sent from elsewhere changes nothing
        status, _, foreign = browser.request("urlbl", "-G", "-d", "reload=1", "-d", token,
                                             referer="http://evil.example/")
        assert status == 200 and "Blacklists reloaded" not in foreign, foreign
        assert proxy.curl(origin.url("/echo", host="example.com")).status == 403
        assert "web interface request from invalid referer" in proxy.log()

        # so does one without the session's token
        _, _, page = browser.request("urlbl", "-G", "-d", "reload=1", referer=FROM_PAGE)
        assert "Blacklists reloaded" not in page, page
        status, _, page = browser.request("urlbl", "-G", "-d", "reload=1", "-d", token, referer=FROM_PAGE)
        assert status == 200 and "Blacklists reloaded" in page, page
        assert wait_until(lambda: "URL blacklist: loaded 2 categories" in proxy.log()), proxy.log()[-2000:]
        assert proxy.curl(origin.url("/echo", host="example.com")).status == 200      # category deleted
        assert proxy.curl(origin.url("/echo", host="badexample.com")).status == 403   # entry added


def test_page_lists_matching_entries_escaped(tmp_path):
    directory = lists(tmp_path)
    (directory / "ads" / "urls").write_text('other.example.org/ads\nevil.test/<script>"x"\n')
    with PolicyProxy(hosts=HOSTS, access=access_rules(), urlblacklist=urlbl(directory)) as proxy:
        browser = Browser(proxy, tmp_path)
        _, _, first = browser.get("urlbl", referer=FROM_PAGE)
        token = f"qrtoken={browser.token}"
        # first visit: every category ticked, no list yet
        for category in ("ads", "gambling", "news"):
            assert f'name="{category}" value="on" checked' in first, first
        assert "<th>Category</th>" not in first

        form = ["-d", "show=true", "-d", "ads=on", "--data-urlencode", "domain=^evil", "--data-urlencode", "file=script"]
        _, _, page = browser.request("urlbl", "-G", *form, "-d", token, referer=FROM_PAGE)
        assert ('<tr class="listeven"><td>ads</td><td>evil.test</td>'
                '<td>/&lt;script&gt;&quot;x&quot;</td></tr>') in page, page
        assert "other.example.org" not in page.split("<th>Category</th>")[1], page
        assert 'name="gambling" value="on">' in page and "<script>" not in page, page
        assert 'value="^evil"' in page

        # whole domains are listed with the path "/"
        _, _, page = browser.request("urlbl", "-G", "-d", "show=true", "-d", "gambling=on", "-d", token,
                                     referer=FROM_PAGE)
        assert "<td>gambling</td><td>example.com</td><td>/</td>" in page, page
