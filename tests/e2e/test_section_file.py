"""The shipped section files and the default configuration.

The section files must be exactly what scripts/gen-section-xml makes from
scripts/sections.py, must have the structure the loader requires, and the
default configuration must hold only values the loader accepts, in the
canonical forms, for the fields those section files declare.
"""

import ipaddress
import os
import re
import subprocess
import xml.etree.ElementTree as ET

import pytest

SOURCE = os.environ.get(
    "QR_SOURCE_DIR",
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
GENERATOR = os.path.join(SOURCE, "scripts", "gen-section-xml")
SECTION_FILE = os.path.join(SOURCE, "data", "section.xml")
PLUGIN_SECTION_FILE = os.path.join(SOURCE, "modules", "gradix", "section.xml")
CONFIG_FILE = os.path.join(SOURCE, "data", "config.xml")

PROXY_SECTIONS = [
    "access", "cache", "clamav", "cookies-filtering", "dnsbl", "external",
    "forward", "ftp", "general", "header-filtering", "keywords-filtering",
    "ldap", "limits", "mime-filtering", "network", "prefetch", "profiles",
    "redirect", "reqProfiles", "respProfiles", "sslcert", "templates",
    "timeProfiles", "url-filtering", "urlblacklist",
]

TYPES = {
    "INT", "UINT", "BOOL", "STRING", "STRING_SELECT_ONE", "STRING_SELECT_MANY",
    "STRING_LIST", "IP_RANGE_LIST", "PORT_RANGE_LIST", "STRING_RANGE",
    "INT_RANGE", "FILE_SIZE", "MULTILINE_STRING", "LONG_FILE_SIZE", "DOUBLE",
}
CHOICE_TYPES = {"STRING_SELECT_ONE", "STRING_SELECT_MANY", "STRING_RANGE"}


# --- value grammars, in the canonical forms the default files use ----------

class Bad(Exception):
    pass


def parse_int(text, low=-2**31, high=2**31 - 1):
    if text == "":
        return 0
    if not re.fullmatch(r"-?[0-9]+", text):
        raise Bad("not an integer: %r" % text)
    value = int(text)
    if not low <= value <= high:
        raise Bad("out of range: %r" % text)
    return value


def parse_uint(text):
    return parse_int(text, 0, 2**32 - 1)


UNITS = {"": 1, "k": 1024, "kb": 1024, "kbit": 1024,
         "m": 1 << 20, "mb": 1 << 20, "mbit": 1 << 20,
         "g": 1 << 30, "gb": 1 << 30, "gbit": 1 << 30}


def parse_filesize(text, bits=32):
    m = re.fullmatch(r"([0-9]+) ?([A-Za-z]*)", text)
    if not m or m.group(2).lower() not in UNITS:
        raise Bad("not a file size: %r" % text)
    value = int(m.group(1)) * UNITS[m.group(2).lower()]
    if value >= 2**bits:
        raise Bad("file size wraps: %r" % text)
    return value


def parse_address(text):
    parts = text.split(".")
    if len(parts) != 4 or not all(re.fullmatch(r"[0-9]{1,3}", p) for p in parts):
        raise Bad("not an address: %r" % text)
    if any(int(p) > 255 for p in parts):
        raise Bad("not an address: %r" % text)
    return int(ipaddress.IPv4Address(text))


def parse_ip_ranges(text):
    ranges = []
    for element in split_list(text):
        low, sep, high = element.partition("-")
        if not sep:
            high = low
        lo, hi = parse_address(low), parse_address(high)
        if lo > hi:
            raise Bad("empty range: %r" % element)
        ranges.append((lo, hi))
    return ranges


def parse_port_ranges(text):
    ranges = []
    for element in split_list(text):
        low, sep, high = element.partition("-")
        if not sep:
            high = low
        lo, hi = parse_int(low, 1, 65535), parse_int(high, 1, 65535)
        if low == "" or high == "" or lo > hi:
            raise Bad("bad port range: %r" % element)
        ranges.append((lo, hi))
    return ranges


def split_list(text):
    """The list split of the loader: no trimming, one trailing separator ignored."""
    if text == "":
        return []
    parts = text.split(",")
    if parts[-1] == "":
        parts.pop()
    return parts


def parse_int_range(text, bounds):
    parts = split_list(text)
    if len(parts) != 2:
        raise Bad("not a couple: %r" % text)
    return [parse_int(p, bounds[0], bounds[1]) for p in parts]


# --- section file model -----------------------------------------------------

def child_text(element, name):
    child = element.find(name)
    return None if child is None else (child.text or "")


def parse_fields(definition, where):
    """Rule 17: field definitions in order, each with n = its index."""
    fields = []
    for n, f in enumerate(definition):
        assert f.get("n") == str(n), "%s/%s: n must be %d" % (where, f.tag, n)
        for required in ("comment", "value", "type", "desc"):
            assert f.find(required) is not None, "%s/%s: missing <%s>" % (where, f.tag, required)
        assert child_text(f, "comment"), "%s/%s: empty comment" % (where, f.tag)
        assert child_text(f, "type") in TYPES, "%s/%s: bad type" % (where, f.tag)
        for flag in ("optional", "enabled", "secret"):
            if f.find(flag) is not None:
                assert child_text(f, flag).lower() in ("true", "false"), (where, f.tag, flag)
        fields.append({
            "name": f.tag,
            "type": child_text(f, "type"),
            "value": child_text(f, "value"),
            "optional": (child_text(f, "optional") or "").lower() == "true",
            "enabled": (child_text(f, "enabled") or "true").lower() == "true",
        })
    names = [f["name"] for f in fields]
    assert len(names) == len(set(names)), "%s: duplicate field names" % where
    return fields


def load_sections(path):
    root = ET.parse(path).getroot()
    assert root.tag == "section"
    sections = {}
    for s in root:
        where = s.tag
        assert child_text(s, "comment"), where + ": empty <comment>"
        assert child_text(s, "desc"), where + ": empty <desc>"
        assert s.find("global") is not None, where + ": no <global>"
        selects = {}
        if s.find("select") is not None:
            for lst in s.find("select"):
                choices = []
                for c in lst:
                    if c.find("comment") is not None:
                        assert child_text(c, "comment"), (where, lst.tag, c.tag)
                    if c.find("value") is not None:
                        assert child_text(c, "value"), (where, lst.tag, c.tag)
                    choices.append((c.tag, (child_text(c, "value") or "").lower() == "true"))
                assert choices, "%s: empty choice list %s" % (where, lst.tag)
                selects[lst.tag] = choices
        templates = {}
        if s.find("template") is not None:
            for t in s.find("template"):
                templates[t.tag] = parse_fields(t, where + "/" + t.tag)
        subsections = []
        if s.find("subsection") is not None:
            for sub in s.find("subsection"):
                for required in ("comment", "template", "desc"):
                    assert child_text(sub, required), "%s/%s: empty <%s>" % (where, sub.tag, required)
                subsections.append((sub.tag, child_text(sub, "template")))
        sections[s.tag] = {
            "globals": parse_fields(s.find("global"), where + "/global"),
            "selects": selects,
            "templates": templates,
            "subsections": subsections,
        }
    return sections


def all_sections():
    sections = load_sections(SECTION_FILE)
    sections.update(load_sections(PLUGIN_SECTION_FILE))
    return sections


def check_default(field, selects):
    """Rule 11/12: the default a field is constructed from must parse."""
    t, v = field["type"], field["value"]
    if t in CHOICE_TYPES:
        assert v in selects, "no choice list %r" % v
        if t == "STRING_SELECT_ONE":
            assert sum(sel for _, sel in selects[v]) == 1, "one default choice for %r" % v
        if t == "STRING_SELECT_MANY":
            assert len(selects[v]) <= 32
    elif t == "BOOL":
        assert v in ("true", "false")
    elif t == "INT":
        parse_int(v)
    elif t == "UINT":
        parse_uint(v)
    elif t == "INT_RANGE":
        low, high = parse_int_range(v, (-2**31, 2**31 - 1))
        assert low <= high
    elif t == "FILE_SIZE":
        parse_filesize(v)
    elif t == "LONG_FILE_SIZE":
        parse_filesize(v, 64)
    elif t == "IP_RANGE_LIST":
        parse_ip_ranges(v)
    elif t == "PORT_RANGE_LIST":
        parse_port_ranges(v)


# --- tests ---------------------------------------------------------------------

def test_generated_files_are_current_and_deterministic(tmp_path):
    outputs = []
    for run in ("first", "second"):
        out = tmp_path / run
        subprocess.run(["/usr/bin/python3", GENERATOR, "--out", str(out)], check=True)
        outputs.append(out)
    for rel, committed in (("data/section.xml", SECTION_FILE),
                           ("modules/gradix/section.xml", PLUGIN_SECTION_FILE)):
        first = (outputs[0] / rel).read_bytes()
        assert first == (outputs[1] / rel).read_bytes(), rel + " differs between runs"
        with open(committed, "rb") as f:
            assert f.read() == first, rel + " is stale: run scripts/gen-section-xml"


def test_section_files_have_the_required_structure():
    proxy = load_sections(SECTION_FILE)
    assert sorted(proxy) == sorted(PROXY_SECTIONS)
    assert list(load_sections(PLUGIN_SECTION_FILE)) == ["gradix"]
    for name, s in all_sections().items():
        for f in s["globals"]:
            check_default(f, s["selects"])
        for tname, fields in s["templates"].items():
            for f in fields:
                check_default(f, s["selects"])
            # Every rule starts with its switch and its free-text comment.
            assert [(f["name"], f["type"]) for f in fields[:2]] == \
                [("enabled", "BOOL"), ("comment", "STRING")], (name, tname)
        global_names = {f["name"] for f in s["globals"]}
        sub_names = [sub for sub, _ in s["subsections"]]
        assert len(sub_names) == len(set(sub_names)), name
        for sub, template in s["subsections"]:
            assert template in s["templates"], "%s/%s: no template %s" % (name, sub, template)
            # A rule element must never be mistaken for a global field.
            assert sub not in global_names, "%s: subsection %s shadows a global" % (name, sub)


def config_sections():
    root = ET.parse(CONFIG_FILE).getroot()
    assert root.tag == "quillrook"
    return {s.tag: s for s in root}


def check_value(field, element, selects, where):
    text = element.text or ""
    t = field["type"]
    if field["optional"]:
        # An inactive value is not parsed at load, but is kept valid so
        # that switching it on in the editor never meets a malformed text.
        assert element.get("active") in ("true", "false"), where + ": needs active"
    if t == "BOOL":
        assert text in ("true", "false"), where
    elif t == "INT":
        parse_int(text)
    elif t == "UINT":
        parse_uint(text)
    elif t == "DOUBLE":
        float(text or "0")
    elif t == "FILE_SIZE":
        parse_filesize(text)
    elif t == "LONG_FILE_SIZE":
        parse_filesize(text, 64)
    elif t == "IP_RANGE_LIST":
        parse_ip_ranges(text)
    elif t == "PORT_RANGE_LIST":
        parse_port_ranges(text)
    elif t == "INT_RANGE":
        bounds = parse_int_range(field["value"], (-2**31, 2**31 - 1))
        parse_int_range(text, bounds)
    elif t == "STRING_SELECT_ONE":
        assert text in [c for c, _ in selects[field["value"]]], where
    elif t == "STRING_SELECT_MANY":
        names = [c for c, _ in selects[field["value"]]]
        assert all(v in names for v in split_list(text)), where


def test_default_config_matches_the_section_files():
    schema = all_sections()
    for name, element in config_sections().items():
        assert name in schema, "unknown section " + name
        s = schema[name]
        children = list(element)
        globals_ = s["globals"]
        head = children[:len(globals_)]
        assert [c.tag for c in head] == [f["name"] for f in globals_], name
        for field, child in zip(globals_, head):
            check_value(field, child, s["selects"], "%s/%s" % (name, field["name"]))
        subsections = dict(s["subsections"])
        for item in children[len(globals_):]:
            assert item.tag in subsections, "%s: unknown element %s" % (name, item.tag)
            fields = s["templates"][subsections[item.tag]]
            assert [c.tag for c in item] == [f["name"] for f in fields], (name, item.tag)
            for field, child in zip(fields, item):
                check_value(field, child, s["selects"],
                            "%s/%s/%s" % (name, item.tag, field["name"]))


def items(section, subsection):
    return [{c.tag: (c.text or "") for c in item}
            for item in config_sections()[section].findall(subsection)]


def covers(ranges, network):
    net = ipaddress.IPv4Network(network)
    return any(lo <= int(net.network_address) and int(net.broadcast_address) <= hi
               for lo, hi in ranges)


def test_default_config_is_a_safe_local_proxy():
    listeners = [(i["address"], i["port"]) for i in items("network", "listen")
                 if i["enabled"] == "true"]
    assert listeners == [("127.0.0.1", "3128")]

    assert config_sections()["access"].find("enabled").text == "true"  # allow list first
    assert items("access", "deny") == []
    rules = [r for r in items("access", "allow") if r["enabled"] == "true"]
    admitted = []
    for r in rules:
        rights = split_list(r["access"])
        assert "bypass" not in rights and "urlcommands" not in rights
        assert r["bypass"] == ""
        assert r["password"] == "" and r["interface_password"] == ""
        if "interface" in rights:
            assert r["client_ip"] == "127.0.0.1"
        if {"proxy", "transparent", "connect"} <= set(rights):
            admitted += parse_ip_ranges(r["client_ip"])
    for net in ("127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"):
        assert covers(admitted, net), net
    assert not covers(admitted, "0.0.0.0/0")

    general = [r for r in items("general", "general") if r["enabled"] == "true"]
    catch_all = general[-1]
    assert catch_all["profiles"] == ""
    assert parse_port_ranges(catch_all["cportrange"]) == [(443, 443), (563, 563)]
    assert parse_filesize(catch_all["maxdbuffer"]) >= 1 << 20
    assert parse_filesize(catch_all["maxubuffer"]) > 0

    codes = {t["name"]: t["code"] for t in items("templates", "template")
             if t["enabled"] == "true" and t["profiles"] == "" and t["file"] == ""}
    for page in ("blocked", "blacklisted", "noaccess", "badprotocol", "virus",
                 "uploadlimit", "downloadlimit"):
        assert codes.get(page) == "403", page
    assert codes.get("nofile") == "404"


@pytest.mark.parametrize("parser,text", [
    (parse_filesize, "10x"), (parse_filesize, ""), (parse_filesize, "5g"),
    (parse_ip_ranges, "1.2.3"), (parse_ip_ranges, "1.2.3.256"),
    (parse_ip_ranges, "10.0.0.9-10.0.0.1"), (parse_port_ranges, "0"),
    (parse_port_ranges, "65536"), (parse_port_ranges, "80-"), (parse_port_ranges, "-80"),
])
def test_value_checks_reject_malformed_text(parser, text):
    with pytest.raises(Bad):
        parser(text)
