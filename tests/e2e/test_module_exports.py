"""The daemon exports its functions and globals to plug-ins.

The test plug-in calls into the program (logging, the registries, Section).
The dynamic linker binds every one of those references against the daemon
at start-up when the plug-in is preloaded with immediate binding; a program
that did not export them fails to start with "undefined symbol".
"""

import os
import subprocess

from harness import BINARY, BUILD_DIR

PLUGIN = BUILD_DIR / "test-modules" / "qrtest_module.so"


def preload(program, *args):
    env = dict(os.environ)
    env["LD_PRELOAD"] = str(PLUGIN)
    env["LD_BIND_NOW"] = "1"
    # Under the sanitizers the plug-in pulls their runtime in before the
    # program's own copy; the order does not matter here.
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return subprocess.run([str(program), *args], env=env, capture_output=True,
                          text=True, timeout=60)


def test_plugin_references_the_program():
    undefined = subprocess.run(["nm", "-D", "--undefined-only", str(PLUGIN)],
                               capture_output=True, text=True, check=True).stdout
    names = {line.split()[-1] for line in undefined.splitlines() if line.strip()}
    for symbol in ("_Z6putlogiPKcz", "processors", "hooks", "protocols", "_ZTI7Section"):
        assert symbol in names


def test_daemon_satisfies_every_reference_of_the_plugin():
    result = preload(BINARY, "-v")
    assert "undefined symbol" not in result.stderr, result.stderr
    assert result.returncode == 0, result.stderr
    assert "VERSION" in result.stdout


def test_a_program_without_the_exports_cannot_host_it():
    result = preload("/bin/true")
    assert result.returncode != 0
    assert "undefined symbol" in result.stderr
