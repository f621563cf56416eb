"""What an installed gateway is watched and run with: the /metrics page in
the Prometheus text format, the access log in Squid's format as goaccess
reads it, and the logrotate snippet working beside the proxy's own
rotation."""
import base64
import json
import os
import re
import socket
import subprocess
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

from harness import SOURCE_DIR, Daemon, wait_until
from policy import Browser, PolicyOrigin, PolicyProxy, access_rules

PASSWORD = "scrape me 7"

FAMILIES = {
    "quillrook_requests_total": "counter",
    "quillrook_received_bytes_total": "counter",
    "quillrook_sent_bytes_total": "counter",
    "quillrook_bytes_total": "counter",
    "quillrook_refused_requests_total": "counter",
    "quillrook_uptime_seconds": "gauge",
    "quillrook_cache_store_objects": "gauge",
    "quillrook_cache_hits_total": "counter",
    "quillrook_cache_misses_total": "counter",
    "quillrook_active_connections": "gauge",
    "quillrook_threads": "gauge",
    "quillrook_client_pool_connections": "gauge",
    "quillrook_server_pool_connections": "gauge",
    "quillrook_buffered_bytes": "gauge",
    "quillrook_buffer_budget_bytes": "gauge",
    "quillrook_blocked_requests_total": "counter",
    "quillrook_auth_failures_total": "counter",
    "quillrook_cache_objects": "gauge",
    "quillrook_cache_memory_bytes": "gauge",
}


def crypt_hash(password):
    return subprocess.run(["openssl", "passwd", "-6", "-salt", "e2esaltvalue", password],
                          capture_output=True, text=True, check=True).stdout.strip()


def basic(user, password):
    return "Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def monitored_proxy(interface=True):
    rules = access_rules(bypass=False, commands=False, interface=interface)
    rules["allow"][0].update(interface_user="monitor", interface_password=crypt_hash(PASSWORD))
    return PolicyProxy(access=rules, url_filter={"mode": "allow", "deny": [{"host": "^blocked\\.test$"}]})


def scrape(browser):
    """The page parsed by the Prometheus parser: {family: (type, {labels: value})}."""
    status, headers, body = browser.get("metrics", headers=[basic("monitor", PASSWORD)], referer=None)
    assert status == 200, body
    assert headers["content-type"] == ["text/plain; version=0.0.4; charset=utf-8"]
    families = {}
    for family in text_string_to_metric_families(body):
        assert family.documentation, family.name
        samples = {tuple(sorted(s.labels.items())): s.value for s in family.samples}
        families[family.name] = (family.type, samples)
    # every sample line belongs to a family announced with HELP and TYPE
    announced = set(re.findall(r"^# TYPE (\S+) ", body, re.M))
    for line in body.splitlines():
        if not line.startswith("#"):
            assert re.match(r"[a-z_]+", line).group(0) in announced, line
    return families


def value(families, name, **labels):
    # the parser names a counter family without its _total suffix
    family = families[name[:-len("_total")] if name.endswith("_total") else name]
    return family[1][tuple(sorted(labels.items()))]


def test_metrics_parse_and_move_with_traffic(tmp_path):
    with PolicyOrigin() as origin, monitored_proxy() as proxy:
        browser = Browser(proxy, tmp_path)
        before = scrape(browser)
        for name, kind in FAMILIES.items():
            key = name[:-len("_total")] if name.endswith("_total") else name
            assert before[key][0] == kind, name
        assert value(before, "quillrook_buffer_budget_bytes") == 512 * 2**20
        assert sum(before["quillrook_threads"][1].values()) > 0

        for _ in range(2):
            assert proxy.curl(origin.url("/bytes/5000")).status == 200
        assert proxy.curl(origin.url("/", host="blocked.test")).status == 403
        # a refusal is tallied after its answer, before its record
        assert proxy.wait_record("blocked.test", "TCP_DENIED", extended=False), proxy.records(extended=False)
        after = scrape(browser)

        http = value(after, "quillrook_requests_total", protocol="http")
        # the two forwarded requests and the refused one (the interface counts apart)
        assert http - value(before, "quillrook_requests_total", protocol="http") == 3
        assert value(after, "quillrook_refused_requests_total") - value(before, "quillrook_refused_requests_total") == 1
        # bytes count as they flow, whether the connections closed or not
        for name in ("quillrook_received_bytes_total", "quillrook_sent_bytes_total"):
            assert value(after, name) > value(before, name), name
        looked_up = sum(value(after, f"quillrook_cache_{k}_total") - value(before, f"quillrook_cache_{k}_total")
                        for k in ("hits", "misses"))
        assert looked_up >= 2
        blocked = after["quillrook_blocked_requests"][1]
        assert list(blocked.values()) == [1], blocked
        # labelled with the filter the access log names
        (filter_label,) = blocked
        assert f'"{dict(filter_label)["filter"]} ' in proxy.wait_record("blocked.test", "403")


def test_ready_notice_once_listening(tmp_path):
    path = str(tmp_path / "notify")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
        manager.bind(path)
        manager.settimeout(30)
        daemon = Daemon(env=dict(os.environ, NOTIFY_SOCKET=path))
        try:
            daemon.start(wait=False)
            message = manager.recv(4096).decode()
            assert "READY=1" in message.split("\n"), message
            # ready means listening already
            socket.create_connection(("127.0.0.1", daemon.port), timeout=2).close()
        finally:
            daemon.stop()
            daemon.tmp.cleanup()


def test_metrics_behind_the_interface_right_and_log_in(tmp_path):
    with monitored_proxy() as proxy:
        browser = Browser(proxy, tmp_path)
        status, _, body = browser.get("metrics", referer=None)
        assert status == 401 and "quillrook_" not in body
        status, _, body = browser.get("metrics", headers=[basic("monitor", "wrong")], referer=None)
        assert status == 401 and "quillrook_" not in body
        # what a scrape job asks: the proxy's own address, the path prefix, Basic
        direct = f"http://127.0.0.1:{proxy.port}/quillrook.cfg/"
        status, _, body = browser.get("metrics", headers=[basic("monitor", PASSWORD)], referer=None, base=direct)
        assert status == 200 and any(f.name == "quillrook_requests" for f in text_string_to_metric_families(body))
    with monitored_proxy(interface=False) as proxy:
        status, _, body = Browser(proxy, tmp_path).get("metrics", headers=[basic("monitor", PASSWORD)], referer=None)
        assert status == 403 and "quillrook_" not in body


SQUID_LINE = re.compile(r"^ *\d{9,}\.\d{3} +\d+ 127\.0\.0\.1 [A-Z_]+/\d{3} \d+ [A-Z]+ \S+ \S+ HIER_[A-Z_]+/\S+ \S+$")


def test_squid_format_read_by_goaccess(tmp_path):
    with PolicyOrigin() as origin:
        proxy = monitored_proxy()
        proxy.daemon.args += ["-F", "squid"]
        with proxy:
            # a record is written after its answer: each is waited for, so
            # that the next request's record cannot come first
            for n, path in enumerate(("/bytes/100", "/bytes/200", "/bytes/300")):
                assert proxy.curl(origin.url(path)).status == 200
                assert wait_until(lambda: len(proxy.daemon.access().splitlines()) == n + 1)
            assert proxy.curl(origin.url("/", host="blocked.test")).status == 403
            assert wait_until(lambda: len(proxy.daemon.access().splitlines()) == 4)
            text = proxy.daemon.access()
    lines = text.splitlines()
    assert text.endswith("\n") and not text.startswith("#")
    assert all(SQUID_LINE.match(line) for line in lines), lines
    assert "TCP_DENIED/403" in lines[3] and "http://blocked.test:" in lines[3]

    # Debian 12's goaccess (1.7) knows Squid's lines under its SQUID preset
    # only behind a syslog prefix; the file itself it reads with the same
    # fields spelled out.
    cases = [
        (["--log-format=SQUID"], "".join(f"Dec 13 20:00:00 gw quillrook[1]: {line}\n" for line in lines)),
        (["--log-format=%x.%^ %~%L %h %^/%s %b %m %U", "--datetime-format=%s"], text),
    ]
    for n, (options, content) in enumerate(cases):
        log, report = tmp_path / f"access{n}.log", tmp_path / f"report{n}.json"
        log.write_text(content)
        subprocess.run(["goaccess", str(log), "--no-global-config", "-o", str(report)] + options,
                       check=True, capture_output=True, timeout=60)
        data = json.loads(report.read_text())
        general = data["general"]
        assert (general["total_requests"], general["valid_requests"], general["failed_requests"]) == (4, 4, 0)
        assert general["bandwidth"] == sum(int(line.split()[4]) for line in lines)
        codes = {item["data"][0][0]: item["hits"]["count"] for item in data["status_codes"]["data"]}
        assert codes == {"2": 3, "4": 1}, codes


def logrotate_config(tmp, pid):
    """The packaged snippet for logs in tmp, signalling the test's daemon."""
    text = (SOURCE_DIR / "dist" / "quillrook.logrotate").read_text()
    text = text.replace("/var/log/quillrook", str(tmp))
    text = re.sub(r"systemctl kill [^\n]*", f"kill -USR1 {pid}", text)
    # The test's logs are root's: logrotate works in them as root (the
    # package test checks the service's account in the installed snippet).
    text = text.replace("su quillrook quillrook", "su root root")
    conf = tmp / "logrotate.conf"
    conf.write_text(text)
    return conf


def records(path):
    return [line for line in path.read_text().splitlines() if line and not line.startswith("#")]


def test_logrotate_and_the_proxy_never_rename_the_same_file(tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir(mode=0o750)
    with PolicyOrigin() as origin:
        proxy = monitored_proxy()
        d = proxy.daemon
        d.args += ["-j", "1"]
        d.accesslog, d.logfile, d.extlog = logs / "access.log", logs / "quillrook.log", logs / "extended.log"
        for option, path in (("-a", d.accesslog), ("-l", d.logfile), ("-e", d.extlog)):
            d.args[d.args.index(option) + 1] = str(path)
        with proxy:
            # each record waited for: the next request's could come first
            for n in range(3):
                assert proxy.curl(origin.url(f"/bytes/{10 + n}")).status == 200
                assert wait_until(lambda: len(records(d.accesslog)) == n + 1)
            conf = logrotate_config(logs, d.proc.pid)
            subprocess.run(["logrotate", "-f", "-s", str(tmp_path / "state"), str(conf)], check=True, timeout=60)
            assert not d.accesslog.exists()
            for n in range(2):
                assert proxy.curl(origin.url(f"/bytes/{20 + n}")).status == 200
            assert wait_until(lambda: d.accesslog.exists() and len(records(d.accesslog)) == 2)
            rotated = sorted(logs.glob("access.log-*"))
            assert len(rotated) == 1
            # all three records in logrotate's file, none lost, none twice
            assert [r.split()[6] for r in records(rotated[0])] == [origin.url(f"/bytes/{10 + n}") for n in range(3)]
            assert d.accesslog.read_text().startswith("#start_time")
            # the proxy's own rename found nothing to move
            assert not list(logs.glob("[0-9]*-*")), sorted(p.name for p in logs.iterdir())


def test_logrotate_deletes_the_proxys_old_rotated_files(tmp_path):
    old, recent = tmp_path / "20200101000000-access.log.gz", tmp_path / "20991231000000-access.log.gz"
    for f in (old, recent):
        f.write_bytes(b"\x1f\x8b")
    os.utime(old, (0, 40 * 86400))
    conf = logrotate_config(tmp_path, os.getpid())
    state = tmp_path / "state"
    # logrotate has seen both files for a while
    state.write_text("logrotate state -- version 2\n" + "".join(
        f'"{f}" 2000-1-1-0:0:0\n' for f in (old, recent)))
    subprocess.run(["logrotate", "-s", str(state), str(conf)], check=True, timeout=60)
    assert not old.exists() and recent.exists()
