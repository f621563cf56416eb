"""External filter programs, small shell scripts run by the daemon: a
response passed through whole, a request answered by the program, control
lines that set profiles (only those the program wrote), authentication
programs that run once per connection, the input file and the time limit."""
import os
import subprocess
import time
from pathlib import Path

import pytest

from harness import body_bytes, wait_until
from policy import PolicyOrigin, PolicyProxy, access_rules

BIG = 20 << 20


@pytest.fixture(scope="module")
def origin():
    with PolicyOrigin() as o:
        yield o


@pytest.fixture
def scripts(tmp_path):
    os.chmod(tmp_path, 0o755)

    def write(name, text):
        path = tmp_path / name
        path.write_text("#!/bin/sh\n" + text)
        path.chmod(0o755)
        return str(path)
    write.dir = tmp_path
    return write


def programs(*rules, time_limit=60):
    return dict(external={"enabled": True, "time_limit": time_limit, "program": list(rules)},
                access=access_rules(),
                general={"general": [{"comment": "tests", "maxdbuffer": "32M", "bufferwait": 0}]})


def test_response_through_a_pass_through_program_arrives_intact(origin):
    # the response head in front, the program hands everything back
    rule = {"command": "/bin/cat", "stages": 2, "headers": 2}
    with PolicyProxy(**programs(rule)) as proxy:
        got = proxy.curl(origin.url(f"/bytes/{BIG}"), timeout=60)
        assert got.status == 200
        assert len(got.body) == BIG and got.body == body_bytes(BIG)


def test_response_program_replaces_head_and_body(origin, scripts):
    script = scripts("replace.sh", "/bin/cat > /dev/null\n"
                     "printf 'HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\nX-Rewritten: yes\\r\\n\\r\\n"
                     "rewritten for %s' \"$URL\"\n")
    with PolicyProxy(**programs({"command": f"/bin/sh {script}", "stages": 2})) as proxy:
        got = proxy.curl(origin.url("/bytes/500"))
        assert got.status == 200 and got.header("x-rewritten") == "yes"
        assert got.body == f"rewritten for {origin.url('/bytes/500')}".encode()


def test_request_program_answers_the_request(origin, scripts):
    script = scripts("deny.sh", "printf 'HTTP/1.1 403 Forbidden\\r\\nContent-Type: text/plain\\r\\n\\r\\nno entry\\n'\n")
    with PolicyProxy(**programs({"command": f"/bin/sh {script}", "stages": 1})) as proxy:
        before = len(origin.heads)
        got = proxy.curl(origin.url("/echo?answered"), "--data", "posted body")
        assert got.status == 403 and got.body == b"no entry\n"
        assert len(origin.heads) == before


def test_request_program_answer_without_body_sends_none(origin, scripts):
    # the posted body must not come back as the answer's
    script = scripts("empty.sh", "printf 'HTTP/1.1 403 Forbidden\\r\\n\\r\\n'\n")
    with PolicyProxy(**programs({"command": f"/bin/sh {script}", "stages": 1})) as proxy:
        got = proxy.curl(origin.url("/echo"), "--data", "posted body")
        assert got.status == 403 and got.body == b"", got


def profiles_rules(adder, script_for_admin):
    """The adder runs first; a rule for profile "admin" then answers 418."""
    return programs(adder, {"command": f"/bin/sh {script_for_admin}", "stages": 1, "profiles": "admin"})


def test_profiles_only_from_lines_the_program_wrote(origin, scripts):
    teapot = scripts("teapot.sh", "printf 'HTTP/1.1 418 Teapot\\r\\n\\r\\n'\n")
    added = scripts("added.sh", "printf 'HTTP/1.1 200 OK\\r\\nX-profiles: admin,b\\r\\n\\r\\n'; exit 1\n")
    # exit 1: the profiles count, the message stays as it was
    with PolicyProxy(**profiles_rules({"command": f"/bin/sh {added}", "stages": 1}, teapot)) as proxy:
        assert proxy.curl(origin.url("/echo")).status == 418
    # a program that passes the request on, the client's own line included
    echo = {"command": "/bin/cat", "stages": 1, "headers": 1}
    with PolicyProxy(**profiles_rules(echo, teapot)) as proxy:
        got = proxy.curl(origin.url("/echo"), headers=["X-profiles: admin", "X-username: mallory"])
        assert got.status == 200, got
        assert b"X-profiles: admin" in got.body  # passed on untouched, but not honoured
        record = proxy.wait_record("/echo")
        assert record and "admin" not in record and "mallory" not in record, record


def test_exit_one_adds_both_profiles_without_touching_the_message(origin, scripts):
    added = scripts("added.sh", "printf 'HTTP/1.1 500 Broken\\r\\nX-profiles: a,b\\r\\n\\r\\nnot sent'; exit 1\n")
    with PolicyProxy(**programs({"command": f"/bin/sh {added}", "stages": 2})) as proxy:
        got = proxy.curl(origin.url("/bytes/300"))
        assert got.status == 200 and got.body == body_bytes(300)
        record = proxy.wait_record("/bytes/300")
        assert record and "a,b" in record, record


def test_authentication_program_runs_once_per_connection(origin, scripts):
    count = scripts.dir / "runs"
    script = scripts("auth.sh", f"echo run >> {count}\n"
                     "printf 'HTTP/1.1 200 OK\\r\\nX-username: alice\\r\\n\\r\\n'; exit 1\n")
    rule = {"command": f"/bin/sh {script}", "stages": 4, "auth_once": 1}
    with PolicyProxy(**programs(rule)) as proxy:
        # three requests on one connection, then a second connection
        got = proxy.curl(origin.url("/echo"), origin.url("/echo"), origin.url("/echo"))
        assert got.status == 200
        assert count.read_text().count("run") == 1
        proxy.curl(origin.url("/echo"))
        assert count.read_text().count("run") == 2
        assert proxy.wait_record("alice", "/echo")


def test_input_file_is_named_last_and_removed(origin, scripts):
    seen = scripts.dir / "seen"
    script = scripts("file.sh", f"echo \"$1\" > {seen}\n/bin/cat \"$1\"\n")
    rule = {"command": f"/bin/sh {script}", "stages": 2, "headers": 2, "input": 1}
    with PolicyProxy(**programs(rule)) as proxy:
        got = proxy.curl(origin.url("/bytes/4000"))
        assert got.status == 200 and got.body == body_bytes(4000)
        path = seen.read_text().strip()
        assert Path(path).name.startswith("qr") and not Path(path).exists()


def test_a_hung_program_is_killed_at_the_limit(origin, scripts):
    script = scripts("hang.sh", "exec /bin/sleep 987654\n")
    with PolicyProxy(**programs({"command": f"/bin/sh {script}", "stages": 2}, time_limit=1)) as proxy:
        started = time.time()
        got = proxy.curl(origin.url("/bytes/700"), timeout=30)
        assert got.status == 200 and got.body == body_bytes(700)
        assert time.time() - started < 25
        assert "still running at its time limit" in proxy.log()
        left = subprocess.run(["pgrep", "-f", "sleep 987654"], capture_output=True, text=True).stdout
        assert not left.strip()


def test_bypass_letter_e_skips_the_programs(origin, scripts):
    script = scripts("deny.sh", "printf 'HTTP/1.1 403 Forbidden\\r\\n\\r\\n'\n")
    with PolicyProxy(**programs({"command": f"/bin/sh {script}", "stages": 1})) as proxy:
        assert proxy.curl(origin.url("/echo")).status == 403
        assert proxy.curl(origin.url("/echo", host="xx--bypass[e].origin.test")).status == 200


def readme_block(after):
    """The first sh block of the README after the line `after`."""
    text = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    block = text[text.index(after):].split("```sh\n", 1)[1]
    return block.split("```", 1)[0]


def test_readme_examples_work(origin, scripts):
    mark = scripts("mark.sh", readme_block("A response program that adds a header line"))
    # the example admits 10.1.*; the tests' client is 127.0.0.1
    auth = scripts("auth.sh", readme_block("An authentication program that admits").replace("10.1.*", "127.*"))
    rules = ({"command": f"/bin/sh {mark}", "stages": 2, "headers": 2},
             {"command": f"/bin/sh {auth}", "stages": 4, "auth_once": 1})
    with PolicyProxy(**programs(*rules)) as proxy:
        got = proxy.curl(origin.url(f"/bytes/{70000}"))
        assert got.status == 200 and got.header("x-scanned") == "yes"
        assert got.body == body_bytes(70000)
        assert proxy.wait_record("/bytes/70000", "lab")
