"""The dashboard and the reports: the dashboard's charts move while a load
runs through the proxy and say what /metrics says; a week of generated
extended access log (over a million records, rotated copies compressed and
plain) gives reports whose figures are those awk counts over the same
files, with every table's CSV holding the table; per-user reports can be
turned off, and none of it is open to a client without the interface
right."""
import csv
import io
import json
import re
import threading
from datetime import timedelta

import pytest

from browser_rig import CHROMIUM, PASSWORD, USER, InterfaceProxy, run_scenario
from harness import proxy_request, wait_until
from policy import Browser, PolicyOrigin, access_rules
from report_logs import awk_counts, day_number, generated_last_day, summed, write_week

needs_chromium = pytest.mark.skipif(not CHROMIUM.exists(), reason=f"{CHROMIUM} is not installed")
LOGIN = {"user": USER, "password": PASSWORD}


class Load:
    """Requests through the proxy from a thread of its own until stopped:
    pages, a cacheable object, a larger body and a refused host."""

    def __init__(self, proxy, origin):
        cacheable = "/type?ct=text/plain&h=Cache-Control:max-age%3D600&h=X-Page:"
        self.targets = [(origin.url(path, host=host), host) for path, host in [
            ("/echo", "origin.test"), (cacheable + "a", "images.example.com"), ("/bytes/50000", "shop.example.com"),
            ("/echo", "blocked.test")]]
        self.proxy, self.origin, self.stop = proxy, origin, threading.Event()
        self.sent = 0
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.wait(0.02):
            target, host = self.targets[self.sent % len(self.targets)]
            proxy_request(self.proxy.port, f"GET {target} HTTP/1.1\r\nHost: {host}:{self.origin.port}\r\n"
                          "Connection: close\r\n\r\n".encode(), timeout=10)
            self.sent += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


BASIC = ("--user", f"{USER}:{PASSWORD}")


def metrics(browser):
    _, _, body = browser.get("metrics", BASIC, referer=None)
    out = {}
    for line in body.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return out


@needs_chromium
def test_dashboard_moves_under_load_and_agrees_with_metrics(tmp_path):
    blocked = {"deny": [{"comment": "refused by the load", "host": "^blocked\\.test$"}]}
    with PolicyOrigin() as origin, InterfaceProxy(url_filter=blocked) as proxy:
        with Load(proxy, origin) as load:
            got = run_scenario("dashboard", proxy, tmp_path, **LOGIN)
        assert load.sent > 0
        newest = got["later"][0]
        assert newest[1] > 0 and newest[0] != got["first"][0][0], got["later"]  # requests per second, later sample
        tables = got["tables"]
        assert any(row[1] > 0 for row in tables["refusals"]), tables["refusals"]  # the URL filter's column
        assert any(row[1] > 0 for row in tables["clients"]), tables["clients"]
        assert any(row[1] is not None and row[1] > 0 for row in tables["memory"]), tables["memory"]
        hosts = next(t for t in got["tops"] if t["id"] == "top-hosts")["rows"]
        assert {"origin.test", "blocked.test"} <= {name for name, _ in hosts}, hosts

        # the load has stopped: the next sample's counters are those of /metrics
        browser = Browser(proxy, tmp_path)
        compared = {}

        def agree():
            _, _, body = browser.get("dashboard.json?since=0", BASIC, referer=None)
            data, scraped = json.loads(body), metrics(browser)
            totals = data["totals"]
            pairs = [(totals["refused"], scraped["quillrook_refused_requests_total"]),
                     (totals["cache_hits"], scraped["quillrook_cache_hits_total"]),
                     (totals["cache_misses"], scraped["quillrook_cache_misses_total"])]
            pairs += [(totals["bytes"][d], scraped[f'quillrook_bytes_total{{direction="{d}"}}'])
                      for d in ("proxy_to_server", "server_to_proxy")]
            compared.update(data=data, pairs=pairs)
            return all(a == b for a, b in pairs)

        assert wait_until(agree, timeout=10), compared["pairs"]
        assert all(a > 0 for a, _ in compared["pairs"]), compared["pairs"]
        data = compared["data"]
        # an hour at most, one sample a second
        assert 0 < len(data["samples"]["t"]) <= 3600


def table_text(rows):
    """A shown table's rows as CSV would hold them: text cells as text,
    numbers as their exact value."""
    return [[str(cell) if not isinstance(cell, float) else str(int(cell)) for cell in row] for row in rows]


def csv_rows(text):
    rows = list(csv.reader(io.StringIO(text)))
    return rows[0], rows[1:]


def ranked(sums, limit):
    """The top of {name: [requests, bytes, refused]} as the reports order it."""
    order = sorted(sums.items(), key=lambda kv: (-kv[1][0], -kv[1][1], kv[0]))
    return [[name, v[0], v[2], v[1]] for name, v in order[:limit]]


def assert_csv_is_the_table(name, table):
    assert table["csvType"].startswith("text/csv"), table["csvType"]
    head, rows = csv_rows(table["csvText"])
    assert head == table["head"], name
    shown = table_text(table["rows"])
    if shown == [["none"]]:
        shown = []
    assert len(rows) == len(shown), (name, rows[:3], shown[:3])
    for got, want in zip(rows, shown):
        # a text a spreadsheet would run is kept as text
        want = ["'" + cell if cell[:1] in ("=", "+", "-", "@") else cell for cell in want]
        assert got == want, (name, got, want)


@needs_chromium
def test_week_report_matches_awk_and_its_csv(tmp_path):
    last = generated_last_day()
    proxy = InterfaceProxy()
    proxy.env["TZ"] = "UTC"  # the reports' days are the proxy's local days; awk counts UTC days
    paths = write_week(proxy.daemon.extlog, last, lines=1_000_000)
    counts = awk_counts(paths)
    assert sum(v[0] for v in counts["D"].values()) >= 1_000_000
    rows = 1000
    with proxy:
        got = run_scenario("report", proxy, tmp_path, timeout=900, **LOGIN, week=last.isoformat(),
                           day=(last - timedelta(days=2)).isoformat(), rows=rows, person="smith, john")
        index = proxy.daemon.home / "reports"
        assert (index / "sources").exists() and not list(index.glob("*.new"))
    print(f"report: the first page {got['buildMs']} ms (builds the index), then the week {got['firstMs']} ms "
          f"and a day {got['secondMs']} ms")

    # the calendar week (Monday to Sunday) the last day falls in
    monday = last - timedelta(days=last.weekday())
    week = {day_number(monday + timedelta(days=n)) for n in range(7)}
    for name, shown, days in (("week", got["week"], week), ("day", got["day"], {day_number(last) - 2})):
        total = summed(counts, "D", days).get("", [0, 0, 0])
        users, hosts = summed(counts, "U", days), summed(counts, "H", days)
        assert shown["summary"]["rows"] == [[total[0], total[2], total[1], len(users), len(hosts)]], name
        assert shown["users"]["rows"] == ranked(users, rows), name
        assert shown["hosts"]["rows"] == ranked(hosts, rows), name
        categories = sorted(((key, v[0]) for key, v in summed(counts, "C", days).items()), key=lambda kv: (-kv[1], kv[0]))
        assert shown["categories"]["rows"] == [[k, n] for k, n in categories[:rows]], name
        refusals = {tuple(key.split("\t")): v[0] for key, v in summed(counts, "R", days).items()}
        assert {(r[1], r[2]): r[3] for r in shown["refusals"]["rows"]} == refusals, name
        for table_name, table in shown.items():
            assert_csv_is_the_table(f"{name}/{table_name}", table)
    by_day = {r[0]: r[1:] for r in got["week"]["traffic"]["rows"]}
    for n in range(7):
        day = monday + timedelta(days=n)
        v = counts["D"].get((day_number(day), ""), [0, 0, 0])
        assert by_day[day.isoformat()] == [v[0], v[2], v[1]], day
    hours = got["day"]["traffic"]["rows"]
    assert [r[0] for r in hours] == [f"{h:02d}:00" for h in range(24)]
    assert sum(r[1] for r in hours) == got["day"]["summary"]["rows"][0][0]

    # the per-user page: the hosts the user asked for, and the refusals
    person = "smith, john"
    visits = {key.split("\t", 1)[1]: v for key, v in summed(counts, "V", week).items() if key.split("\t")[0] == person}
    shown = got["user"]
    assert shown["user-hosts"]["rows"] == ranked(visits, rows)
    own = summed(counts, "U", week)[person]
    assert shown["user-summary"]["rows"] == [[own[0], own[2], own[1], len(visits)]]
    refused = shown["user-refused"]["rows"]
    assert 0 < len(refused) <= own[2] and all(r[2] != "-" for r in refused), refused[:3]
    for table_name, table in shown.items():
        assert_csv_is_the_table(f"user/{table_name}", table)
    # the names that could break a page or a spreadsheet are shown as they are
    names = {r[0] for r in got["week"]["users"]["rows"]}
    assert {"<img src=x onerror=alert(1)>", "smith, john", "=HYPERLINK(1)", "o\\x22brien"} <= names


def test_per_user_reports_off_and_no_interface_right(tmp_path):
    last = generated_last_day()
    proxy = InterfaceProxy(access=access_rules(bypass=False, commands=False, interface=True),
                           general={"reports_per_user": False})
    proxy.env["TZ"] = "UTC"
    write_week(proxy.daemon.extlog, last, days=2, lines=2000)
    query = f"day={last.isoformat()}&span=day"
    with proxy:
        browser = Browser(proxy, tmp_path)
        status, _, page = browser.get(f"report?{query}")
        assert status == 200 and 'id="hosts"' in page and 'id="summary"' in page
        assert 'id="users"' not in page and "Per-user reports are turned off" in page
        assert "user001" not in page
        _, _, page = browser.get(f"user?{query}&user=user001")
        assert "Per-user reports are turned off" in page and "user001" not in page
        status, _, body = browser.get(f"report.csv?{query}&table=users", referer=None)
        assert status == 404
        status, _, body = browser.get(f"report.csv?{query}&table=hosts", referer=None)
        assert status == 200 and body.startswith("Host,Requests,Refused,Bytes")
        _, _, body = browser.get("dashboard.json", referer=None)
        assert '"users"' not in json.loads(body)["top"]
        index = proxy.daemon.home / "reports"
        assert list(index.glob("*.day")) and not list(index.glob("*.users")) and not list(index.glob("*.visits"))
        assert not any("user001" in f.read_text() for f in index.iterdir())

    outsider = InterfaceProxy(access=access_rules(bypass=False, commands=False, interface=False))
    with outsider:
        browser = Browser(outsider, tmp_path)
        for path in ("", f"report?{query}", f"user?{query}&user=user001", f"report.csv?{query}&table=hosts",
                     "dashboard.json"):
            status, headers, body = browser.get(path, referer=None)
            assert headers.get("x-template") == ["noaccess"] and "user001" not in body, (path, status, body[:300])
