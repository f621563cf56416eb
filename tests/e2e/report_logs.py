"""A week of extended access-log records as the daemon writes them, for the
reports: the current log and its rotated copies (compressed, and one left
plain), and the counts an administrator would make of them with awk.

The records carry what the reports have to get right: user names with a
comma, a quote (escaped as the log writes it) or a leading '=', MIME types
and X-Forwarded-For lists with blanks, CONNECT targets, refusals of every
kind (and the two filters that name themselves without refusing: a
redirect, and a URL blacklist match an allow list let through)."""
import gzip
import random
import subprocess
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

LEGEND = ("#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method "
          "proto://url\" status size \"http_referer\" \"useragent\" mime \"filter_name "
          "filtering_reason\" \"comma_separated_list_of_applied_profiles\" \"interface_ip:interface_port\n")

USERS = ([f"user{n:03d}" for n in range(1, 181)]
         + ["-", "smith, john", "o\\x22brien", "=HYPERLINK(1)", "anna maria", "<img src=x onerror=alert(1)>"])
HOSTS = ([f"www.site{n}.example.com" for n in range(1, 1201)] + [f"cdn{n}.example.org" for n in range(1, 300)]
         + ["192.0.2.7", "[2001:db8::1]"])
MIMES = ["text/html; charset=utf-8", "image/png", "application/javascript", "text/css", "-"]
AGENTS = ["Mozilla/5.0 (X11; Linux x86_64)", "curl/8.0", "-"]
CATEGORIES = ["adult", "gambling", "games", "social networks"]
# (filter, reason, status, weight): the decisions, a pass ("-") most often
DECISIONS = [
    ("-", "-", 200, 880), ("-", "-", 304, 40), ("-", "-", 404, 12),
    ("url-filter", "blocked by rule 3", 403, 12),
    ("urlbl", "adult", 403, 6), ("urlbl", "gambling", 403, 4), ("urlbl", "games", 403, 3),
    ("urlbl", "social networks", 403, 2), ("urlbl", "news", 200, 8),  # let through by an allow list
    ("keyword-filter", "score: 120 exceeded threshold: 100", 403, 3),
    ("ClamAV", "Eicar-Test-Signature", 403, 1),
    ("limit_section", "max-requests restrictions", 403, 2),
    ("access-restrictions", "Proxy Authentication Required", 407, 20),
    ("redirect", "http://portal.example.com/", 302, 4),
    ("mime-filter", "application/x-msdownload", 403, 1),
]

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def _weights(n, skew=1.1):
    return [1.0 / (i + 1) ** skew for i in range(n)]


CLOCK = [f"{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}]" for s in range(86400)]


def _records(rng, count, start, seconds):
    """`count` records spread over [start, start + seconds), in time order
    (start: a UTC midnight, seconds: at most a day)."""
    users = rng.choices(USERS, weights=_weights(len(USERS)), k=count)
    hosts = rng.choices(HOSTS, weights=_weights(len(HOSTS), 0.9), k=count)
    decisions = rng.choices(DECISIONS, weights=[d[3] for d in DECISIONS], k=count)
    mimes = rng.choices(MIMES, k=count)
    agents = rng.choices(AGENTS, k=count)
    stamps = sorted(rng.randrange(seconds * 1000) for _ in range(count))
    day = datetime.fromtimestamp(start, timezone.utc)
    date = f"[{day.day:02d}/{MONTHS[day.month - 1]}/{day.year}:"
    out = []
    for i in range(count):
        offset = stamps[i]
        sec = start + offset // 1000
        host = hosts[i]
        filt, reason, status, _ = decisions[i]
        if i % 23 == 0:
            method, url = "CONNECT", f"{host}:443"
        else:
            method, url = "GET", f"http://{host}/page/{i % 97}?q={i % 13}"
        client = "10.1.2.3, 127.0.0.1" if i % 31 == 0 else f"127.0.0.{1 + i % 5}"
        size = int(rng.expovariate(1 / 20000)) if status in (200, 404) else 0
        cid = 1000 + i % 5000
        out.append(f"\"{sec}.{offset % 1000:03d}-{cid}-127.0.0.1-3128\" {i % 900} {client} \"{users[i]}\" \"{cid}\" "
                   f"{date}{CLOCK[offset // 1000]} \"{method} {url}\" {status} {size} \"-\" \"{agents[i]}\" "
                   f"{mimes[i]} \"{filt} {reason}\" \"default\" \"127.0.0.1:3128\"")
    return out


def day_start(day):
    return int(datetime(day.year, day.month, day.day, tzinfo=timezone.utc).timestamp())


def write_week(log_path, last_day, days=7, lines=1_000_000, seed=56):
    """Writes `days` days of records ending with `last_day` (UTC dates):
    each earlier day in a rotated copy named by its rotation time (the next
    midnight), compressed but for one left plain; the last day in the log
    itself. Returns the paths written, oldest first."""
    log_path = Path(log_path)
    rng = random.Random(seed)
    per_day = -(-lines // days)
    paths = []
    for n in range(days):
        day = last_day - timedelta(days=days - 1 - n)
        text = LEGEND + "".join("\n" + r for r in _records(rng, per_day, day_start(day), 86400))
        if n == days - 1:
            path = log_path
            path.write_text(text)
        else:
            rotated = datetime.fromtimestamp(day_start(day) + 86400, timezone.utc)
            name = f"{rotated:%Y%m%d%H%M%S}-{log_path.name}"
            if n == days - 3:
                path = log_path.with_name(name)
                path.write_text(text)
            else:
                path = log_path.with_name(name + ".gz")
                with gzip.open(path, "wt", compresslevel=1) as f:
                    f.write(text)
        paths.append(path)
    return paths


# What the reports count, by awk over the files themselves. A record is
# refused when a filter other than the redirect names itself, a URL
# blacklist match only when it answered 403. Days are UTC day numbers.
AWK = r"""
BEGIN { FS = "\"" }
/^"/ {
    split($2, id, "."); day = int(id[1] / 86400)
    split($9, ss, " "); status = ss[1]; size = ss[2]
    method = $8; sub(/ .*/, "", method)
    url = $8; sub(/^[^ ]* /, "", url)
    host = url
    if (host ~ /:\/\//) { sub(/^[^:]*:\/\//, "", host); if (host ~ /^\[/) sub(/\].*/, "]", host); else sub(/[\/:?#].*/, "", host) }
    else if (method == "CONNECT") { if (host ~ /^\[/) sub(/\].*/, "]", host); else sub(/:.*/, "", host) }
    host = tolower(host)
    filter = $14; sub(/ .*/, "", filter)
    reason = $14; if (index(reason, " ")) sub(/^[^ ]* /, "", reason); else reason = ""
    refused = (filter != "-" && filter != "redirect" && !(filter == "urlbl" && status != 403)) ? 1 : 0
    add("D", day, "", size, refused)
    add("U", day, $4, size, refused)
    add("H", day, host, size, refused)
    add("V", day, $4 "\t" host, size, refused)
    if (refused) add("R", day, filter "\t" reason, 0, 1)
    if (refused && filter == "urlbl") add("C", day, reason, 0, 1)
}
function add(kind, day, key, size, refused,    k) {
    k = kind "\t" day "\t" key; n[k]++; b[k] += size; r[k] += refused
}
END { for (k in n) printf "%s\t%.0f\t%.0f\t%.0f\n", k, n[k], b[k], r[k] }
"""


def awk_counts(paths):
    """{kind: {(day number, key): [requests, bytes, refused]}} counted by awk
    over the files (the compressed ones through zcat); kinds D (days), U
    (users), H (hosts), V (user and host joined by a tab), R (refusals, key
    filter and reason joined by a tab) and C (blacklist categories)."""
    plain = [str(p) for p in paths if not str(p).endswith(".gz")]
    packed = [str(p) for p in paths if str(p).endswith(".gz")]
    # a file ends without a newline: each is ended before the next begins
    script = ('{ for f in "$@"; do case "$f" in *.gz) zcat -- "$f";; *) cat -- "$f";; esac; printf "\\n"; done; }'
              ' | awk "$AWK"')
    done = subprocess.run(["bash", "-c", script, "counts", *packed, *plain], capture_output=True, text=True,
                          env={"PATH": "/usr/bin:/bin", "AWK": AWK, "LC_ALL": "C"}, check=True)
    counts = {}
    for line in done.stdout.splitlines():
        kind, day, *key, requests, size, refused = line.split("\t")
        counts.setdefault(kind, {})[(int(day), "\t".join(key))] = [int(requests), int(size), int(refused)]
    return counts


def summed(counts, kind, days):
    """{key: [requests, bytes, refused]} of one kind over the day numbers."""
    out = {}
    for (day, key), values in counts.get(kind, {}).items():
        if day in days:
            entry = out.setdefault(key, [0, 0, 0])
            for i in range(3):
                entry[i] += values[i]
    return out


def day_number(day):
    return day_start(day) // 86400


def generated_last_day():
    """A day a week before today (UTC), so that no record the daemon writes
    while the test runs falls into the generated week."""
    return datetime.fromtimestamp(time.time(), timezone.utc).date() - timedelta(days=8)
