"""Limits through curl -x: request counts, a download quota, the download
rate, blocking time windows and the "limits" page."""
import re
import time

import pytest

from policy import PolicyOrigin, PolicyProxy, access_rules


@pytest.fixture(scope="module")
def origin():
    with PolicyOrigin() as o:
        yield o


def limits(*rules):
    return {"access": access_rules(), "limits": {"enabled": True, "limit": list(rules)}}


def test_max_requests_blocks_the_third_request(origin):
    with PolicyProxy(**limits({"comment": "two", "max_requests": 2})) as proxy:
        for i in range(2):
            status, _, body = proxy.get_until_closed(origin.url(f"/echo?n={i}"))
            assert status == 200, body
        got = proxy.curl(origin.url("/echo?n=2"))
        assert got.status == 403 and got.header("X-Template") == "blocked", got
        record = proxy.wait_record("/echo?n=2")
        assert '"limit_section max-requests restrictions"' in record, record
        assert " TCP_DENIED/403 " in proxy.wait_record("/echo?n=2", extended=False)


def test_download_quota_shows_on_the_limits_page_and_ends_with_the_quota_page(origin):
    with PolicyProxy(**limits({"comment": "quota", "download_limit": "100K"})) as proxy:
        status, _, body = proxy.get_until_closed(origin.url("/bytes/60000"))
        assert status == 200 and len(body) == 60000, (status, len(body))
        page = proxy.curl(origin.url("/echo").replace("//", "//xx--limits.", 1))
        assert page.status == 200, page
        text = page.body.decode()
        assert "<title>Transfer limits for origin.test/echo</title>" in text, text
        assert "<tr><td>Download limit</td><td>41.4 KB</td></tr>" in text, text  # 102400 - 60000
        assert "<tr><td>Upload limit</td><td>Unlimited</td></tr>" in text, text

        got = proxy.curl(origin.url("/bytes/60000?again"))
        assert got.status == 403 and got.header("X-Template") == "downloadlimit", got
        assert b"You have exceeded your download limit of 42400 bytes" in got.body, got
        record = proxy.wait_record("/bytes/60000?again")
        assert '"limit_section 42400"' in record, record


def test_a_download_that_uses_the_quota_up_exactly_is_delivered_whole(origin):
    with PolicyProxy(**limits({"comment": "exact", "download_limit": "50000"})) as proxy:
        status, _, body = proxy.get_until_closed(origin.url("/bytes/50000"))
        assert status == 200 and len(body) == 50000, (status, len(body))
        got = proxy.curl(origin.url("/bytes/1?after"))
        assert got.status == 403 and got.header("X-Template") == "downloadlimit", got


def test_rate_limit_holds_a_download_back_and_a_later_rate_0_rule_does_not_lift_it(origin):
    rules = limits({"comment": "slow", "rate": "50K"}, {"comment": "no rate", "rate": "0"})
    with PolicyProxy(**rules) as proxy:
        started = time.monotonic()
        got = proxy.curl(origin.url("/bytes/204800"))
        elapsed = time.monotonic() - started
        assert got.status == 200 and len(got.body) == 204800, got
        # 200 KB at 50 KB/s: four seconds, the first window's share sent at once
        assert elapsed >= 3.0, elapsed


@pytest.mark.parametrize("offset, status", [(0, 403), (12, 200)])
def test_blocking_time_window(origin, offset, status):
    start = (time.localtime().tm_hour + offset) % 24
    # two hours wide, so that an hour ending during the test changes nothing
    window = {"comment": "curfew", "block": True, "hour": f"{start},{(start + 1) % 24}", "time_match": "each"}
    with PolicyProxy(**limits(window)) as proxy:
        got = proxy.curl(origin.url("/echo?curfew"))
        assert got.status == status, got
        if status == 403:
            assert got.header("X-Template") == "blocked", got
            record = proxy.wait_record("/echo?curfew")
            assert '"limit_section time limit restrictions"' in record, record


@pytest.mark.parametrize("rules, download, upload", [
    ([{"download_limit": "1M", "upload_limit": "512K"}], "1.0 MB", "512.0 KB"),
    ([{"profiles": "nobody", "download_limit": "1M"}], "Unlimited", "Unlimited"),
])
def test_limits_page_shows_the_remaining_allowances(origin, rules, download, upload):
    with PolicyProxy(**limits(*rules)) as proxy:
        got = proxy.curl(origin.url("/x").replace("//", "//xx--limits.", 1))
        assert got.status == 200 and got.header("Content-Type", "").startswith("text/html"), got
        text = got.body.decode()
        assert re.search(r'<table class="outerTable"[^>]*>.*<table class="list"[^>]*>\s*'
                         r'<caption>Transfer limits for origin.test/x</caption>', text, re.S), text
        assert f"<tr><td>Download limit</td><td>{download}</td></tr>" in text, text
        assert f"<tr><td>Upload limit</td><td>{upload}</td></tr>" in text, text
