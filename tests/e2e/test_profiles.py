"""A profile given by an access rule selects the general rule that applies."""
import http.client

import pytest

from harness import CONFIG_FILE, Daemon, RawOrigin

TAGGED_RULE = """<general>
      <enabled>true</enabled>
      <comment>Tagged clients reveal their address</comment>
      <profiles>tagged</profiles>
      <ctimeout>30</ctimeout>
      <timeout>120</timeout>
      <keeptimeout>30</keeptimeout>
      <maxdbuffer>4M</maxdbuffer>
      <maxubuffer>1M</maxubuffer>
      <bufferwait>30</bufferwait>
      <cportrange>443,563</cportrange>
      <encodemime/>
      <compressout>false</compressout>
      <compressin>auto</compressin>
      <xforwardedfor>true</xforwardedfor>
      <via>true</via>
    </general>
    <general>
      <enabled>true</enabled>
      <comment>Defaults"""


@pytest.mark.parametrize("tag", [False, True])
def test_access_profile_selects_general_rule(tmp_path, tag):
    text = CONFIG_FILE.read_text()
    text = text.replace("""<general>
      <enabled>true</enabled>
      <comment>Defaults""", TAGGED_RULE, 1)
    if tag:
        text = text.replace("<add_profiles/>", "<add_profiles>tagged</add_profiles>", 1)
    config = tmp_path / "config.xml"
    config.write_text(text)
    with RawOrigin() as origin, Daemon(config=config) as proxy:
        conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=10)
        conn.request("GET", f"http://127.0.0.1:{origin.port}/x")
        assert conn.getresponse().status == 200
        conn.close()
        headers = origin.requests[0].headers
        assert (headers.get("x-forwarded-for") == "127.0.0.1") == tag
