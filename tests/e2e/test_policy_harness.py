"""The configuration builder the policy tests rely on: what it writes, and
that a misspelt name stops a test at once."""
import xml.etree.ElementTree as ET

import pytest

from policy import ConfigMistake, config_text


def test_states_only_what_it_is_told():
    root = ET.fromstring(config_text(url_filter={"mode": "deny", "deny": [{"host": "^x$", "enabled": False}]}))
    section = root.find("url-filtering")
    assert section.findtext("mode") == "deny"
    rules = section.findall("deny")
    assert len(rules) == 1
    rule = rules[0]
    # every field of the rule is written, the unnamed ones with their defaults
    assert [c.tag for c in rule] == ["enabled", "comment", "profiles", "host", "file", "addresses", "template"]
    assert rule.findtext("host") == "^x$" and rule.findtext("enabled") == "false"
    assert rule.findtext("file") == ""
    # untouched sections keep the bundled values
    assert root.find("access").findall("allow")


@pytest.mark.parametrize("sections, named", [
    ({"url_filtre": {}}, "url_filtre"),
    ({"url_filter": {"mdoe": "deny"}}, "mdoe"),
    ({"url_filter": {"deny": [{"hots": "x"}]}}, "hots"),
    ({"header_filter": {"insert": {"name": "X"}}}, "insert"),
])
def test_misspelt_names_fail_at_once(sections, named):
    with pytest.raises(ConfigMistake) as caught:
        config_text(**sections)
    assert named in str(caught.value)
