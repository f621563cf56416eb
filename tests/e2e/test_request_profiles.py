"""Request, response and time profiles through curl -x: a POST-only request
profile that leads to a block, a response profile on the "mimeprofiles"
page, and time rules built from the current hour on the "profiles" page."""
import re
import time

import pytest

from policy import PolicyOrigin, PolicyProxy, access_rules


@pytest.fixture(scope="module")
def origin():
    with PolicyOrigin() as o:
        yield o


def table(page, caption):
    """The names listed in the profiles page's table with that caption."""
    match = re.search(re.escape(caption) + r".*?</caption>(.*?)</table>", page, re.S)
    assert match, page
    return re.findall(r'<div class="infoCont">([^<]*)</div>', match.group(1))


@pytest.mark.parametrize("method, status", [("GET", 200), ("POST", 403), ("PUT", 200)])
def test_post_only_request_profile_leads_to_a_block(origin, method, status):
    sections = {
        "access": access_rules(),
        "req_profiles": {"reqProfile": [{"comment": "posts", "methods": "POST", "add_profiles": "upload"}]},
        "profiles": {"profile": [{"request_profiles": "upload", "add_profiles": "uploader"}]},
        "url_filter": {"deny": [{"comment": "no-uploads", "profiles": "uploader", "host": "."}]},
    }
    with PolicyProxy(**sections) as proxy:
        got = proxy.curl(origin.url("/echo"), "--data-binary", "x=1", method=method)
        assert got.status == status, got
        if status == 403:
            assert got.header("X-Template") == "blocked", got
            assert proxy.wait_record('"url-filter no-uploads"'), proxy.records()
        else:
            assert got.body.startswith(method.encode()), got


@pytest.mark.parametrize("ct, shown", [("text/html", ["html"]), ("text/plain", [])])
def test_response_profile_on_the_mimeprofiles_page(origin, ct, shown):
    sections = {
        "access": access_rules(),
        "resp_profiles": {"respProfile": [{"content_type": "^text/html", "add_profiles": "html"}]},
        "profiles": {"profile": [{"response_profiles": "html", "add_profiles": "webpage"}]},
    }
    with PolicyProxy(**sections) as proxy:
        url = origin.url(f"/type?ct={ct}").replace("//", "//xx--mimeprofiles.", 1)
        got = proxy.curl(url)
        assert got.status == 200 and got.header("Content-Type", "").startswith("text/html"), got
        page = got.body.decode()
        assert table(page, "Response Profiles for") == (shown or ["NONE"]), page
        assert table(page, "Active profiles for") == (["webpage"] if shown else ["NONE"]), page


def test_time_rule_of_the_current_hour_matches_and_one_an_hour_away_does_not(origin):
    for _ in range(2):  # built at an hour's end, the page may see the next hour: build again
        hour = time.localtime().tm_hour
        sections = {
            "access": access_rules(),
            "time_profiles": {"timeProfile": [
                {"hour": f"{hour},{hour}", "time_match": "each", "add_profiles": "now"},
                {"hour": f"{(hour + 1) % 24},{(hour + 1) % 24}", "time_match": "each", "add_profiles": "later"},
                {"hour": f"{(hour + 2) % 24},{hour}", "time_match": "each", "add_profiles": "wrapped"},
                {"hour": f"{(hour + 1) % 24},{(hour - 1) % 24}", "time_match": "each", "add_profiles": "elsewhen"},
            ]},
        }
        with PolicyProxy(**sections) as proxy:
            got = proxy.curl(origin.url("/echo").replace("//", "//xx--profiles.", 1))
        if time.localtime().tm_hour == hour:
            break
    assert got.status == 200, got
    # windows whose start lies after their end wrap round midnight
    assert table(got.body.decode(), "Time Profiles") == ["now", "wrapped"], got
