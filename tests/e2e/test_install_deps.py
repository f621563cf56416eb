"""scripts/install-deps leaves the machine's services alone: it is run with
every package tool stubbed, in a private mount namespace where /etc and
/usr/sbin are copy-on-write overlays (the peers' init scripts replaced by
recorders), so nothing of the host changes. Only the services of packages
the run itself installs are kept from starting."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from harness import SOURCE_DIR

SCRIPT = SOURCE_DIR / "scripts" / "install-deps"
SERVICES = ["squid", "danted", "nginx", "privoxy", "tinyproxy", "slapd", "clamav-daemon", "clamav-freshclam",
            "c-icap", "krb5-kdc", "krb5-admin-server", "haproxy", "vsftpd", "e2guardian"]

# apt-get "installs" by making the hidden packages visible to dpkg-query.
APT_GET = """#!/bin/sh
echo "apt-get $*" >>"$QR_CALLS"
[ "$1" = install ] && touch "$QR_STUBS/installed"
exit 0
"""
DPKG_QUERY = """#!/bin/sh
if [ "$1" = -W ] && [ ! -e "$QR_STUBS/installed" ]; then
  if [ $# -eq 3 ]; then
    for p in $QR_HIDDEN; do [ "$3" = "$p" ] && exit 1; done
    exec /usr/bin/dpkg-query "$@"
  fi
  /usr/bin/dpkg-query "$@" | awk -v hidden=" $QR_HIDDEN " 'index(hidden, " " $NF " ") == 0'
  exit 0
fi
exec /usr/bin/dpkg-query "$@"
"""
RECORDER = """#!/bin/sh
echo "$(basename "$0") $*" >>"$QR_CALLS"
"""

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="the mount namespace needs root"),
    pytest.mark.skipif(shutil.which("unshare") is None, reason="unshare (util-linux) is needed"),
]


def owner(path):
    done = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
    return done.stdout.split(":")[0] if done.returncode == 0 else None


def run_install_deps(tmp_path, hidden):
    """Runs the script as if the packages in `hidden` were not installed
    yet; the calls that reached apt-get, systemctl, update-rc.d and the
    init scripts, in order."""
    stubs, upper, work = tmp_path / "stubs", tmp_path / "upper", tmp_path / "work"
    stubs.mkdir()
    for name, text in (("apt-get", APT_GET), ("dpkg-query", DPKG_QUERY), ("systemctl", RECORDER),
                       ("update-rc.d", RECORDER), ("npm", RECORDER)):
        (stubs / name).write_text(text)
        (stubs / name).chmod(0o755)
    for d in ("etc", "sbin"):
        (upper / d).mkdir(parents=True)
        (work / d).mkdir(parents=True)
    (upper / "etc" / "init.d").mkdir()
    for service in SERVICES:
        if Path("/etc/init.d", service).exists():
            (upper / "etc" / "init.d" / service).write_text(RECORDER)
            (upper / "etc" / "init.d" / service).chmod(0o755)
    calls = tmp_path / "calls"
    calls.touch()
    inner = f"""set -e
mount -t overlay overlay -o lowerdir=/etc,upperdir={upper}/etc,workdir={work}/etc /etc
mount -t overlay overlay -o lowerdir=/usr/sbin,upperdir={upper}/sbin,workdir={work}/sbin /usr/sbin
exec bash {SCRIPT} --tests
"""
    env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}", QR_STUBS=str(stubs), QR_CALLS=str(calls),
               QR_HIDDEN=" ".join(hidden))
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", inner], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return [line for line in calls.read_text().splitlines() if not line.startswith("npm ")]


@pytest.mark.parametrize("hidden, kept", [
    # everything installed before: nothing is installed, stopped or disabled
    ((), []),
    # squid and nginx installed by this run (nginx's service comes with the
    # dependency nginx-common): only those two are kept from starting
    (("squid-openssl", "nginx-light", "nginx-common"), ["squid", "nginx"]),
], ids=["all-installed-before", "two-installed-now"])
def test_only_services_of_packages_installed_now_are_kept_from_starting(tmp_path, hidden, kept):
    if owner("/etc/init.d/squid") != "squid-openssl" or owner("/etc/init.d/nginx") != "nginx-common":
        pytest.skip("the test peers are not installed (scripts/install-deps --tests)")
    calls = run_install_deps(tmp_path, hidden)
    requested = [p for p in hidden if p != "nginx-common"]
    expected = []
    if hidden:
        expected = ["apt-get update -qq", "apt-get install -y -qq --no-install-recommends " + " ".join(requested)]
    for service in kept:
        if Path("/run/systemd/system").is_dir():
            expected.append(f"systemctl disable --now {service}")
        else:
            expected += [f"systemctl disable {service}", f"update-rc.d {service} disable", f"{service} stop"]
    assert calls == expected
