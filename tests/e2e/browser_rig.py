"""The daemon with its web interface behind a log-in, and the runner of the
browser scenarios of tests/e2e/browser (one Chromium per scenario, through
the proxy). Used by test_browser.py and scripts/interface-screenshots."""
import json
import os
import shutil
import subprocess
from pathlib import Path

from policy import PolicyProxy

BROWSER_DIR = Path(__file__).resolve().parent / "browser"
CHROMIUM = Path("/usr/bin/chromium")

USER = "admin"
PASSWORD = "Correct horse 7"
PROFILE = "browserlab"


def password_hash(password):
    """A SHA-512 crypt(3) hash, as administrators make one."""
    return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, capture_output=True,
                          text=True, check=True).stdout.strip()


def interface_access(rights=("proxy", "transparent", "hostheader", "connect", "interface")):
    """An access rule for loopback clients with the interface behind the
    log-in; every request it admits gets the profile PROFILE."""
    return {"allow": [{"comment": "browser tests", "client_ip": "127.0.0.1", "access": list(rights),
                       "interface_user": USER, "interface_password": password_hash(PASSWORD),
                       "add_profiles": PROFILE}]}


class InterfaceProxy(PolicyProxy):
    """The policy proxy with the access rule above unless the caller gives
    one. restart() stops it and starts it again on the file it saves to."""

    def __init__(self, **sections):
        sections.setdefault("access", interface_access())
        super().__init__(**sections)
        self.dir = Path(self.tmp.name)

    @property
    def config_file(self):
        """The file the daemon loaded and the save page writes by default."""
        return self.daemon.config

    def restart(self):
        self.daemon.stop()
        self.daemon.start()


class ScenarioFailed(AssertionError):
    pass


def run_scenario(name, proxy, artifacts, timeout=150, **params):
    """Runs scenarios/<name>.mjs against the proxy; returns what it returned.
    A failure carries the scenario's message, the page errors, the path of
    the screenshot taken and the end of the daemon's log."""
    if not (BROWSER_DIR / "node_modules" / "playwright-core").is_dir():
        raise ScenarioFailed(f"no playwright-core under {BROWSER_DIR}/node_modules: "
                             "scripts/install-deps --tests installs it (npm ci)")
    artifacts = Path(artifacts)
    artifacts.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, QR_PROXY_PORT=str(proxy.port), QR_ARTIFACTS=str(artifacts),
               QR_PARAMS=json.dumps(params))
    node = shutil.which("node") or "node"
    done = subprocess.run([node, "run.mjs", name], cwd=BROWSER_DIR, env=env, capture_output=True, text=True,
                          timeout=timeout)
    lines = done.stdout.strip().splitlines()
    try:
        report = json.loads(lines[-1])
    except (IndexError, ValueError):
        raise ScenarioFailed(f"scenario {name} printed no report (exit {done.returncode}):\n"
                             f"{done.stdout[-3000:]}\n{done.stderr[-3000:]}") from None
    if done.returncode != 0 or not report.get("ok"):
        raise ScenarioFailed(
            f"scenario {name} failed: {report.get('failure')}\n"
            f"page errors: {report.get('errors')}\n"
            f"pages: {report.get('visited')}\n"
            f"screenshot: {report.get('screenshot')}\n"
            f"stderr: {done.stderr[-2000:]}\n"
            f"daemon log (end):\n{proxy.daemon.log()[-3000:]}")
    return report["result"]
