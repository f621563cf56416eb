"""Schema of every configuration section: titles, choice lists, global
fields, rule templates and subsections.

This is the single source from which scripts/gen-section-xml writes
data/section.xml (the proxy's sections) and modules/gradix/section.xml
(the category-rating plug-in's own section). The section classes address
fields and subsections by position, so the order of every list below is
part of the program's contract: never insert or drop an entry in the
middle, only append.
"""

from collections import namedtuple

# One field definition. `default` is the default text, or for choice types
# (and suggestion-backed string lists) the name of a choice list of the
# section. A field with enabled=False is never read from the configuration
# file; it keeps its position for the fields after it. A secret field (a
# password or passphrase) is never shown by the web editor.
Field = namedtuple("Field", "name type default comment desc optional enabled secret")


def F(name, ftype, default, comment, desc, optional=False, enabled=True, secret=False):
    return Field(name, ftype, default, comment, desc, optional, enabled, secret)


# One choice of a choice list; `selected` is the default selection.
Choice = namedtuple("Choice", "name comment desc selected")


def C(name, comment, desc, selected=False):
    return Choice(name, comment, desc, selected)


Subsection = namedtuple("Subsection", "name comment template desc")

Section = namedtuple("Section", "name comment desc select globals templates subsections")

TYPES = (
    "INT", "UINT", "BOOL", "STRING", "STRING_SELECT_ONE", "STRING_SELECT_MANY",
    "STRING_LIST", "IP_RANGE_LIST", "PORT_RANGE_LIST", "STRING_RANGE",
    "INT_RANGE", "FILE_SIZE", "MULTILINE_STRING", "LONG_FILE_SIZE", "DOUBLE",
)

CHOICE_TYPES = ("STRING_SELECT_ONE", "STRING_SELECT_MANY", "STRING_RANGE")

# ---------------------------------------------------------------------------
# Auto-complete suggestion lists of the web editor. A STRING_LIST whose
# default names one of these choice lists is shown with auto-completion;
# the list's single choice names the suggestion list (a script identifier).


def suggest(list_name, label, preset=None):
    """A choice list feeding the suggestion list `list_name`. With a
    preset, the choice is selected and its comment (the comma-separated
    preset names) is offered from the start."""
    if preset:
        return ("suggest_" + list_name,
                [C(list_name, ",".join(preset), "Suggestions: " + label + ".", True)])
    return ("suggest_" + list_name,
            [C(list_name, label, "Suggestions: " + label + ".")])


SUGGEST_PROFILES = suggest("profiles", "profile names")


def enabled_global(what, default="true"):
    return F("enabled", "BOOL", default, "Enabled",
             "Switches " + what + " on or off.")


def rule_enabled():
    return F("enabled", "BOOL", "true", "Enabled",
             "The rule is in force; a disabled rule is kept but skipped.")


def rule_comment():
    return F("comment", "STRING", "", "Comment",
             "Free text describing the rule.")


def rule_profiles():
    return F("profiles", "STRING_LIST", "suggest_profiles", "Profiles",
             "Comma-separated profile names the rule applies to; a name "
             "preceded by ! excludes requests with that profile. Empty: "
             "every request.")


def rule_head():
    return [rule_enabled(), rule_comment(), rule_profiles()]


def time_ranges(what):
    """The optional month..minute ranges shared by time-based rules."""
    return [
        F("month", "INT_RANGE", "0,11", "Months",
          "Range of months of " + what + ", 0 = January to 11 = December.", True),
        F("day", "INT_RANGE", "1,31", "Days",
          "Range of days of the month of " + what + ".", True),
        F("weekday", "INT_RANGE", "0,6", "Weekdays",
          "Range of days of the week of " + what + ", 0 = Sunday to 6 = Saturday.", True),
        F("hour", "INT_RANGE", "0,23", "Hours",
          "Range of hours of " + what + " (0-23).", True),
        F("minute", "INT_RANGE", "0,59", "Minutes",
          "Range of minutes of " + what + " (0-59).", True),
    ]


TIME_MATCH = ("time_match", [
    C("absolute", "Absolute",
      "The moment lies between the start and the end, compared field by "
      "field from the largest."),
    C("each", "Each field",
      "Every active field lies within its own range.", True),
])

MODE = ("mode", [
    C("allow", "Allow",
      "Everything passes unless a deny rule matches and no allow rule does.", True),
    C("deny", "Deny",
      "Nothing passes unless an allow rule matches and no deny rule does."),
])


def time_match_field(desc):
    return F("time_match", "STRING_SELECT_ONE", "time_match", "Time matching", desc)


def add_remove(list_name, what):
    return [
        F("add_profiles", "STRING_LIST", "suggest_" + list_name, "Add profiles",
          "Names added to " + what + " when the rule applies."),
        F("remove_profiles", "STRING_LIST", "suggest_" + list_name, "Remove profiles",
          "Names removed from " + what + " when the rule applies."),
    ]


def rules_of(template, comment, desc, name="rule"):
    return [Subsection(name, comment, template, desc)]


# ---------------------------------------------------------------------------
# Sections of the proxy, by name.

ACCESS_RIGHTS = ("access_rights", [
    C("interface", "Web interface", "Use the web administration interface."),
    C("proxy", "Proxy requests", "Send proxy-form requests (absolute URLs).", True),
    C("transparent", "Transparent requests",
      "Send origin-form requests redirected to the proxy.", True),
    C("hostheader", "Host from Host header",
      "A transparent request without a host takes it from its Host header.", True),
    C("connect", "CONNECT", "Open CONNECT tunnels (HTTPS).", True),
    C("bypass", "Bypass command", "Use the bypass URL command to skip filters."),
    C("urlcommands", "URL commands", "URL commands in requests are honoured."),
])

BYPASS_BITS = ("bypass_bits", [
    C("urlfilter", "URL filter", "Skip the URL filter."),
    C("headerfilter", "Header filter", "Skip the header filter."),
    C("mimefilter", "MIME filter", "Skip the MIME filter."),
    C("redirect", "Redirects", "Skip the redirect rules."),
    C("cookiefilter", "Cookie filter", "Skip the cookie filter."),
    C("reserved_w", "Reserved (w)", "Read by no filter."),
    C("external", "External filters", "Skip the external filter programs."),
    C("forward", "Forwarding", "Skip the upstream forwarding rules."),
    C("keyword", "Keyword filter", "Skip the keyword filter."),
    C("dnsbl", "DNS blacklist", "Skip the DNS blacklist check."),
    C("limits", "Limits", "Skip the transfer and time limits."),
    C("antivirus", "Antivirus", "Skip antivirus scanning."),
    C("reserved_i", "Reserved (i)", "Read by no filter."),
    C("urlblacklist", "URL blacklist", "Skip the URL blacklists."),
])

ACCESS = Section(
    "access", "Access rules",
    "Decides which clients may use the proxy, whether they must log in, "
    "and which rights, filter bypasses and profiles their requests start with.",
    [ACCESS_RIGHTS, BYPASS_BITS, suggest("user_groups", "directory groups")],
    [F("enabled", "BOOL", "true", "Allow list first",
       "On: a client needs a matching allow rule and no matching deny rule. "
       "Off: a client is refused only when a deny rule matches and no allow "
       "rule does. This switch does not turn the section off."),
     F("ntlm_enabled", "BOOL", "false", "Offer NTLM and Negotiate",
       "Challenges offer Negotiate and NTLM besides Basic."),
     F("sso_service_addresses", "IP_RANGE_LIST", "", "Single sign-on service addresses",
       "Addresses besides loopback from which the single sign-on service "
       "(the host name quillrook-sso, port 8080) is believed. Empty: loopback only. "
       "The service is asked over TCP only when the state directory holds the "
       "shared secret sso-secret."),
     F("sso_service_socket", "STRING", "/run/quillrook-sso/socket", "Single sign-on service socket",
       "Unix socket of the single sign-on service. It is believed only when the "
       "process listening on it runs as root or as the account below."),
     F("sso_service_account", "STRING", "", "Single sign-on service account",
       "Account besides root that the single sign-on service on the socket may "
       "run as. Empty: root only.")],
    [("access", [
        rule_enabled(),
        rule_comment(),
        F("trace", "BOOL", "false", "Log profiles",
          "Log every profile this rule adds."),
        F("groups", "STRING_LIST", "suggest_user_groups", "Directory groups",
          "Directory groups the rule applies to (only for rules that "
          "authenticate, once the user is known); ! excludes a group."),
        F("interfaces", "STRING_LIST", "", "Local endpoints",
          "Local address:port pairs the client connected to; * stands for "
          "any address or port. Empty: any endpoint."),
        F("client_ip", "IP_RANGE_LIST", "", "Client addresses",
          "Comma-separated client addresses, ranges (low-high) or prefixes "
          "(10.0.0.0/8, 2001:db8::/32); IPv4 entries also match IPv4-mapped "
          "IPv6 clients (::ffff:10.0.0.1). Empty: any client."),
        F("authenticate", "BOOL", "false", "Authenticate",
          "Credentials are required and verified (password cache, PAM or LDAP)."),
        F("username", "STRING", "", "User name",
          "With Authenticate: a regular expression the user name must match. "
          "Without: an exact user name."),
        F("password", "STRING", "", "Password",
          "Without Authenticate: the exact password that goes with the user "
          "name. Leave empty unless a fixed account is really wanted.",
          secret=True),
        F("access", "STRING_SELECT_MANY", "access_rights", "Rights",
          "What requests of matching clients may do."),
        F("bypass", "STRING_SELECT_MANY", "bypass_bits", "Bypass filters",
          "Filters skipped for every request of matching clients."),
        F("interface_user", "STRING", "", "Interface user",
          "User name for the web interface log-in; with a password, the "
          "interface asks for both."),
        F("interface_password", "STRING", "", "Interface password",
          "Password for the web interface log-in.", secret=True),
        F("add_profiles", "STRING", "", "Profiles",
          "Comma-separated profile names a matching request starts with."),
    ])],
    [Subsection("allow", "Allow rules", "access",
                "Clients matching one of these rules may use the proxy with the rule's rights."),
     Subsection("deny", "Deny rules", "access",
                "Clients matching one of these rules are refused.")],
)

CACHE = Section(
    "cache", "Cache",
    "Stores responses in memory and in disk stores so that repeated "
    "requests are answered without contacting the origin.",
    [SUGGEST_PROFILES],
    [
        enabled_global("the cache"),
        F("serve_violations", "BOOL", "false", "Serve violations",
          "Serve objects whose server forbade caching (no-cache or no-store)."),
        F("memory_size", "UINT", "67108864", "Memory size",
          "Bytes the objects mapped in memory may use."),
        F("memory_free_extra", "UINT", "4194304", "Memory to free",
          "Bytes freed beyond the memory size when memory is cleaned."),
        F("min_object_size", "UINT", "0", "Minimum object size",
          "Completed objects smaller than this many bytes are not kept."),
        F("max_object_size", "UINT", "8388608", "Maximum object size",
          "Objects larger than this many bytes are not kept; 0 = no limit."),
        F("prefetch_window", "INT", "300", "Prefetch window",
          "Seconds after which a prefetched object counts as an ordinary one."),
        F("icp_port", "INT", "0", "ICP port",
          "UDP port on which ICP queries of other caches are answered; 0 = no ICP service."),
        F("icp_timeout", "INT", "1000", "ICP time-out",
          "Milliseconds to wait for ICP replies of peers."),
        F("store_selection", "INT", "0", "Store selection",
          "0: new objects go to the store with the fewest bytes used; 1: to "
          "the store with the lowest percentage used."),
        F("journal_limit", "UINT", "128000", "Journal limit",
          "Appended journal lines that trigger a rewrite of a store's journal; 0 = 128000."),
        F("clean_interval", "UINT", "30", "Cleaning interval",
          "Minimum seconds between two cleanings; 0 = 30."),
    ],
    [("store", rule_head() + [
        F("directory", "STRING", "", "Directory",
          "Directory of the disk store; empty: the store is not used."),
        F("size", "LONG_FILE_SIZE", "1024M", "Size",
          "Bytes the store may hold (for example 500M); 0: the store is not used."),
        F("free_extra", "LONG_FILE_SIZE", "64M", "Extra to free",
          "Bytes freed beyond the size when the store is over it."),
        F("verify", "BOOL", "false", "Verify checksums",
          "Keep and check MD5 checksums of stored objects."),
    ]),
     ("refresh", rule_head() + [
        F("cache", "BOOL", "true", "Cache",
          "Off: matching objects are not cached."),
        F("lm_min_age", "UINT", "60", "Minimum age",
          "Seconds: an object modified more recently than this is stale."),
        F("max_age", "UINT", "604800", "Maximum age",
          "Seconds: an object stored longer ago than this is stale."),
        F("default_expiry", "UINT", "3600", "Default expiry",
          "Seconds an object without explicit expiry stays fresh after it was stored."),
        F("lmfactor", "UINT", "10", "Last-modified factor",
          "Heuristic lifetime as a percentage of the age the object had when stored."),
    ])],
    [Subsection("store", "Disk stores", "store",
                "Directories in which objects are kept across restarts."),
     Subsection("refresh", "Refresh rules", "refresh",
                "Whether and how long objects stay fresh; the first matching rule applies.")],
)

CLAMAV = Section(
    "clamav", "Antivirus",
    "Has response bodies scanned by a clamd daemon and replaces infected "
    "responses with a warning page.",
    [SUGGEST_PROFILES],
    [
        enabled_global("antivirus scanning", "false"),
        F("server", "STRING", "/var/run/clamav/clamd.ctl", "Server",
          "clamd address: a path beginning with / is a Unix socket, anything "
          "else a host name or address reached over TCP."),
        F("port", "INT", "3310", "Port", "TCP port of clamd (not used with a socket path)."),
        F("template", "STRING", "", "Template",
          "Template sent for an infected response; empty: virus."),
    ],
    [("clamav", rule_head() + [
        F("template", "STRING", "", "Template",
          "Template sent for this rule's infected responses; empty: the section's."),
        F("fail_closed", "BOOL", "false", "Fail closed",
          "A response that cannot be scanned (clamd unreachable, failing or "
          "too slow, or the body larger than the download buffer or clamd's "
          "StreamMaxLength) is refused with the template instead of being "
          "delivered unscanned. Off: such responses pass unscanned."),
    ])],
    rules_of("clamav", "Scan rules",
             "Responses of requests with these profiles are scanned.", "scan"),
)

COOKIES = Section(
    "cookies-filtering", "Cookie filter",
    "Decides which cookies clients send (outgoing) and servers set "
    "(incoming) may pass.",
    [MODE, ("direction", [
        C("incoming", "Incoming", "Set-Cookie lines sent by servers."),
        C("outgoing", "Outgoing", "Cookie lines sent by clients."),
        C("both", "Both", "Cookies in both directions.", True),
    ]), (TIME_MATCH[0], [
        C("absolute", "Absolute",
          "The expiry date lies between the start and the end moment, "
          "compared field by field from the year down.", True),
        C("each", "Each field",
          "Every active field of the expiry date lies within its own range."),
    ]), SUGGEST_PROFILES],
    [enabled_global("the cookie filter"),
     F("mode", "STRING_SELECT_ONE", "mode", "Mode", "Which list decides by default.")],
    [("cookie", rule_head() + [
        F("year", "INT_RANGE", "1970,2100", "Years",
          "Range of calendar years of an incoming cookie's expiry date.", True),
        F("month", "INT_RANGE", "0,11", "Months",
          "Range of months of the expiry date, 0 = January.", True),
        F("day", "INT_RANGE", "1,31", "Days",
          "Range of days of the month of the expiry date.", True),
        F("weekday", "INT_RANGE", "0,6", "Weekdays",
          "Range of days of the week of the expiry date, 0 = Sunday.", True),
        F("hour", "INT_RANGE", "0,23", "Hours", "Range of hours of the expiry date.", True),
        F("minute", "INT_RANGE", "0,59", "Minutes", "Range of minutes of the expiry date.", True),
        F("domain", "STRING", "", "Domain",
          "Regular expression on an incoming cookie's domain; empty: any."),
        F("path", "STRING", "", "Path",
          "Regular expression on an incoming cookie's path; empty: any."),
        F("direction", "STRING_SELECT_ONE", "direction", "Direction",
          "Which cookies the rule judges."),
        F("time_match", "STRING_SELECT_ONE", "time_match", "Time matching",
          "How the active ranges are applied to the expiry date."),
    ])],
    [Subsection("allow", "Allow rules", "cookie", "Cookies that may pass."),
     Subsection("deny", "Deny rules", "cookie", "Cookies that are removed.")],
)

DNSBL = Section(
    "dnsbl", "DNS blacklist",
    "Refuses requests to sites whose registered domain is listed in a "
    "DNS-based blacklist zone.",
    [],
    [
        enabled_global("the DNS blacklist check", "false"),
        F("template", "STRING", "", "Template",
          "Template sent for a listed site; empty: blocked."),
        F("zone", "STRING", "", "Zone",
          "DNS blacklist zone appended to the looked-up name; empty disables the check."),
        F("listed_addresses", "IP_RANGE_LIST", "127.0.0.2-127.0.0.255", "Listed answers",
          "Answer addresses that mean listed; empty disables the check."),
        F("resolver", "STRING", "", "Resolver",
          "Address of the DNS server asked, IPv4 or IPv6, optionally followed "
          "by :port (53 when absent), an IPv6 address then in brackets "
          "([::1]:5353); empty: the system's name servers."),
    ],
    [], [],
)

EXTERNAL = Section(
    "external", "External filters",
    "Runs external programs that may rewrite requests and responses or "
    "authenticate users.",
    [SUGGEST_PROFILES],
    [enabled_global("external filter programs", "false"),
     F("time_limit", "INT", "60", "Time limit",
       "Seconds a program may run before it is killed; its run then counts as failed.")],
    [("external", rule_head() + [
        F("command", "STRING", "", "Command",
          "Command line of the program; empty: the rule never runs."),
        F("input", "INT", "0", "Input",
          "0: data on standard input; 1: data in a temporary file whose path "
          "is appended as the last argument."),
        F("stages", "INT", "2", "Stages",
          "Bit mask: 1 request modification, 2 response modification, 4 authentication."),
        F("auth_once", "INT", "0", "Authentication rule",
          "1: runs only when authenticating, on each request of a connection "
          "until it once exits with a non-zero status."),
        F("headers", "INT", "0", "Headers",
          "Bit mask: 1 put the request header in front of the data, 2 the response header."),
    ])],
    rules_of("external", "Programs",
             "Programs run for matching requests, in order.", "program"),
)

FORWARD = Section(
    "forward", "Forwarding",
    "Sends requests to upstream proxies or SOCKS servers per profile; "
    "several candidates are chosen among by ICP or CARP.",
    [SUGGEST_PROFILES],
    [
        enabled_global("forwarding", "false"),
        F("carp", "INT", "0", "CARP",
          "0: choose among candidates with ICP; otherwise with CARP."),
        F("carp_modulus", "UINT", "0", "CARP modulus",
          "When not 0, every CARP score is taken modulo this value."),
    ],
    [("forward", rule_head() + [
        F("host", "STRING", "", "Host",
          "Upstream host; empty: go direct and consider no later rule."),
        F("user", "STRING", "", "User", "User name for the upstream; empty: none."),
        F("password", "STRING", "", "Password", "Password for the upstream.",
          secret=True),
        F("domain", "STRING", "", "Domain", "NTLM domain for the upstream."),
        F("port", "INT", "-1", "Port",
          "Upstream port; -1: 3128, or 443 for HTTP proxy through CONNECT."),
        F("icp", "INT", "0", "ICP", "0: no ICP; 1: ICP parent; 2: ICP sibling."),
        F("icp_port", "INT", "3130", "ICP port", "UDP port for ICP queries to this peer."),
        F("method", "INT", "0", "Method",
          "0 HTTP proxy, 1 SOCKS4, 2 SOCKS5, 3 HTTP proxy through CONNECT."),
        F("protocols", "INT", "7", "Protocols",
          "Bit mask: 1 HTTP requests, 2 FTP requests, 4 CONNECT requests."),
    ])],
    rules_of("forward", "Upstream rules",
             "Next hops for matching requests, in order.", "forward"),
)

FTP = Section(
    "ftp", "FTP",
    "Settings of the gateway that fetches ftp:// URLs.",
    [],
    [
        F("passive", "BOOL", "true", "Passive mode", "Use passive-mode data connections."),
        F("timeout", "INT", "60", "Time-out",
          "Seconds allowed for each FTP server reply and data transfer."),
        F("username", "STRING", "anonymous", "User name",
          "User name sent when the URL carries none (anonymous access)."),
        F("password", "STRING", "anonymous@", "Password",
          "Password sent with that user name (anonymous servers ask for a mail address).",
          secret=True),
        F("sortorder", "INT", "0", "Sort order",
          "Directory listing order: 0 or 1 selects one of the two directions."),
        F("sortfield", "INT", "1", "Sort key",
          "Directory listing sort key: 0 unsorted, 1 name, 2 type then size, 3 date."),
    ],
    [], [],
)

GENERAL = Section(
    "general", "General",
    "Basic operating parameters: the proxy's own name, temporary files, "
    "the server connection pool, and per-profile time-outs, buffers, "
    "header options and compression.",
    [("compressin", [
        C("disabled", "Disabled",
          "Remove the client's Accept-Encoding: servers send plain content."),
        C("forced", "Forced",
          "Ask servers for gzip or deflate even when the client cannot decode it."),
        C("auto", "Automatic", "Pass the client's Accept-Encoding as it is.", True),
    ]), SUGGEST_PROFILES],
    [
        F("proxy_hostname", "STRING", "localhost", "Proxy host name",
          "The name under which the proxy addresses itself; a host name given "
          "on the command line takes precedence."),
        F("temp_dir", "STRING", "/tmp", "Temporary directory",
          "Directory for temporary files (uploads, external filters)."),
        F("linelength", "INT", "100", "Line length",
          "Converted text gets a line break after this many characters "
          "without a blank; must be positive."),
        F("poolsize", "INT", "20", "Pool size",
          "Maximum number of idle server connections kept."),
        F("pooltimeout", "INT", "60", "Pool time-out",
          "Seconds an idle server connection is kept."),
        F("trusted_proxies", "IP_RANGE_LIST", "", "Trusted downstream proxies",
          "Addresses of proxies in front of this one whose X-Forwarded-For "
          "header is believed: access rules and the access log then take the "
          "client address from it. Empty: the header is never believed."),
        F("maxbuffertotal", "INT", "512", "Buffered bodies in all (MiB)",
          "Memory in MiB that all buffered response bodies may hold together; "
          "a response that would go over it is relayed as it comes, unfiltered "
          "by body filters but the keyword filter, which scores it on the way. "
          "0 or less: 512."),
        F("headtimeout", "INT", "30", "Request head time-out",
          "Seconds a client has to send a whole request head once it has "
          "begun; a slower client gets 408 and is disconnected. Must be "
          "positive."),
        F("interface_dirs", "STRING_LIST", "", "Web interface directories",
          "Directories (with their subdirectories) into which the web "
          "interface may save configurations and store uploaded files; "
          "empty: the configuration file's directory, the template "
          "directory and the blacklist directory."),
        F("reports_per_user", "BOOL", "true", "Per-user reports",
          "Keep, per day, what each user asked for (hosts, requests, bytes, "
          "refusals and where the refused requests are in the logs) in the "
          "report index, and show the users of the reports and the "
          "dashboard. Off: the index keeps no user names (those it holds "
          "are deleted at its next update) and the per-user pages are "
          "refused."),
        F("report_days", "INT", "31", "Report days kept",
          "Days the report index keeps its daily figures; older days are "
          "deleted at its next update. 0 or less: 31."),
    ],
    [("general", rule_head() + [
        F("ctimeout", "INT", "30", "Connect time-out",
          "Seconds allowed for connecting to the origin or upstream server."),
        F("timeout", "INT", "120", "Time-out", "Seconds of inactivity allowed on a transfer."),
        F("keeptimeout", "INT", "30", "Keep-alive time-out",
          "Seconds a kept-alive client connection may idle between requests."),
        F("maxdbuffer", "FILE_SIZE", "4M", "Download buffer",
          "Largest response body held in memory for content filters; larger "
          "responses pass unfiltered by body filters but the keyword filter, "
          "which scores them on the way."),
        F("maxubuffer", "FILE_SIZE", "1M", "Upload buffer",
          "Largest request body (POST data) held in memory before it is sent on."),
        F("bufferwait", "INT", "30", "Buffer wait",
          "Seconds a response may be buffered before the client is shown a "
          "download progress page; 0 = no limit."),
        F("cportrange", "PORT_RANGE_LIST", "443,563", "CONNECT ports",
          "Ports to which CONNECT requests are allowed (for example 443,563); "
          "empty = any port."),
        F("encodemime", "STRING",
          "^(text/|application/(x-)?javascript|application/json|application/xml|image/svg\\+xml)",
          "Compressible types",
          "Regular expression over the content type of responses that may be "
          "compressed for the client; empty = none."),
        F("compressout", "BOOL", "true", "Compress for clients",
          "Compress responses for clients that accept it."),
        F("compressin", "STRING_SELECT_ONE", "compressin", "Encoded content from servers",
          "What the proxy asks servers for."),
        F("xforwardedfor", "BOOL", "false", "X-Forwarded-For",
          "Tell servers the client's address in X-Forwarded-For."),
        F("via", "BOOL", "true", "Via", "Add the proxy to the Via header towards servers."),
        F("upgrade", "STRING_LIST", "websocket", "Upgrade protocols",
          "Comma-separated protocols (for example websocket) a request may "
          "switch to with Upgrade; the connection then becomes a tunnel. "
          "Empty: Upgrade is removed and requests stay plain HTTP."),
        F("connect_http_ports", "PORT_RANGE_LIST", "80", "CONNECT ports for HTTP",
          "Ports to which a CONNECT opens a tunnel for plain HTTP, as browsers "
          "send ws:// WebSockets through a proxy: the requests inside are read "
          "and filtered like any other request to that host and port; a tunnel "
          "that does not begin with an HTTP request is closed. These ports need "
          "not be among the CONNECT ports. Empty: none."),
        F("forwarded", "BOOL", "false", "Forwarded",
          "Tell servers the client's address in a Forwarded header (RFC 7239), "
          "beside or instead of X-Forwarded-For."),
    ])],
    [Subsection("general", "General rules", "general",
                "Per-profile settings; the first matching rule applies, else built-in values.")],
)

HEADER = Section(
    "header-filtering", "Header filter",
    "Decides which header lines of requests and responses are passed on, "
    "and adds configured lines.",
    [MODE, ("direction", [
        C("client", "Client", "Request headers sent by clients.", True),
        C("server", "Server", "Response headers sent by servers.", True),
    ]), SUGGEST_PROFILES],
    [enabled_global("the header filter"),
     F("mode", "STRING_SELECT_ONE", "mode", "Mode", "Which list decides by default.")],
    [("header", rule_head() + [
        F("name", "STRING", "", "Name",
          "Allow and deny rules: regular expression on the header name, empty = any. "
          "Insert rules: the name of the line to add."),
        F("value", "STRING", "", "Value",
          "Allow and deny rules: regular expression on the header value, empty = any. "
          "Insert rules: the value of the line to add."),
        F("direction", "STRING_SELECT_MANY", "direction", "Direction",
          "Headers the rule applies to."),
    ])],
    [Subsection("allow", "Allow rules", "header", "Header lines that are kept."),
     Subsection("deny", "Deny rules", "header", "Header lines that are removed."),
     Subsection("insert", "Insert rules", "header", "Header lines that are added.")],
)

KEYWORDS = Section(
    "keywords-filtering", "Keyword filter",
    "Scores response bodies against weighted regular expressions and blocks "
    "responses whose score reaches the threshold.",
    [SUGGEST_PROFILES],
    [
        enabled_global("the keyword filter"),
        F("threshold", "INT", "100", "Threshold",
          "A response whose score is at least this value is blocked."),
        F("template", "STRING", "", "Template",
          "Template sent for a blocked response; empty: blocked."),
        F("refuse_oversize", "BOOL", "false", "Refuse bodies too large to buffer",
          "On: a response a rule would score whose body is larger than the "
          "download buffer (or than the memory left for buffered bodies) is "
          "refused with the template. Off: it is relayed as it arrives and "
          "scored on the way; once it reaches the threshold the transfer is "
          "cut short and the client sees an incomplete response."),
    ],
    [("keyword", rule_head() + [
        F("mime", "STRING", "", "Content type",
          "Regular expression on the response's content type; empty: any type."),
        F("keyword", "STRING", "", "Keyword",
          "Regular expression searched in the body; empty: the score is added "
          "to every response of a matching type."),
        F("score", "INT", "0", "Score", "Points added when the rule applies (may be negative)."),
    ])],
    rules_of("keyword", "Keywords", "Weighted patterns; every applicable rule adds its score."),
)

LDAP = Section(
    "ldap", "LDAP directories",
    "Authenticates users against LDAP directories and turns their directory "
    "groups into profile names.",
    [],
    [enabled_global("LDAP", "false")],
    [("ldap", [
        rule_enabled(),
        rule_comment(),
        F("proxy_name", "STRING", "", "Excluded proxy",
          "The directory is not used by a proxy of this host name; empty: used by all."),
        F("server", "STRING", "", "Server", "Directory server host."),
        F("port", "INT", "389", "Port", "Directory server port."),
        F("use_ssl", "BOOL", "false", "Use SSL",
          "Connect encrypted (LDAPS, or StartTLS below) and verify the server's "
          "certificate against the system's trusted authorities or the CA file."),
        F("reserved", "INT", "0", "Reserved", "Not used.", enabled=False),
        F("size_limit", "INT", "1024", "Size limit",
          "Largest number of entries a search may return; below 1 means 1024."),
        F("user_filter", "STRING", "&(objectClass=person)", "User filter",
          "Filter clause placed before the login-attribute alternatives of the user search."),
        F("group_filter", "STRING", "", "Group filter",
          "Filter of a separate group search; empty: groups are read from the user entries."),
        F("bind_dn", "STRING", "", "Bind DN", "DN used to bind for searches."),
        F("bind_password", "STRING", "", "Bind password",
          "Password for the bind DN, in the encrypted form made by the web "
          "interface's Encrypt Password page.", secret=True),
        F("base_dn", "STRING", "", "Base DN", "Search base."),
        F("domain", "STRING", "", "Domain",
          "The directory's domain; users of another domain are not looked up here."),
        F("login_attributes", "STRING_LIST", "uid", "Login attributes",
          "Attributes holding login names (at least one)."),
        F("group_attributes", "STRING_LIST", "memberOf", "Group attributes",
          "Attributes naming groups (in user entries) or members (in group entries)."),
        F("ca_file", "STRING", "", "CA file",
          "With Use SSL: PEM file of the authorities that sign the server's "
          "certificate; empty: the system's trusted authorities."),
        F("starttls", "BOOL", "false", "StartTLS",
          "With Use SSL: upgrade a plain connection on the port with StartTLS "
          "instead of speaking LDAPS."),
    ])],
    rules_of("ldap", "Directories", "Directory servers to search.", "directory"),
)

LIMITS = Section(
    "limits", "Limits",
    "Restricts per profile and time window how much users may download and "
    "upload, how many requests they may make and how fast they may download.",
    [TIME_MATCH, ("options", [
        C("count_cached", "Count cached",
          "Count downloads answered from the cache too."),
        C("uncounted", "Do not count", "Do not count this rule's traffic."),
        C("shared_rate", "Shared rate",
          "All connections of the rule share one rate bucket."),
    ]), SUGGEST_PROFILES],
    [enabled_global("limits")],
    [("limit", rule_head() + [
        F("block", "BOOL", "false", "Block",
          "Refuse every request while the time window is current."),
        F("template", "STRING", "", "Template",
          "Template sent when this rule refuses a request; empty: blocked."),
    ] + time_ranges("the time window") + [
        F("download_limit", "LONG_FILE_SIZE", "0", "Download limit",
          "Bytes that may be downloaded within the window (for example 100M); 0 = no limit."),
        F("upload_limit", "LONG_FILE_SIZE", "0", "Upload limit",
          "Bytes that may be uploaded within the window; 0 = no limit."),
        F("max_requests", "UINT", "0", "Maximum requests",
          "Requests allowed within the window; 0 = no limit."),
        F("rate", "LONG_FILE_SIZE", "0", "Download rate",
          "Download rate in bytes per second (for example 100K); 0 = no rate. "
          "Of the matching rules' rates the lowest applies."),
        time_match_field("How the active ranges define the time window."),
        F("options", "STRING_SELECT_MANY", "options", "Options", "Counting options."),
    ])],
    rules_of("limit", "Limit rules",
             "Every matching rule applies. A rule's counts are shared by every "
             "request it matches and start again when its time window ends or "
             "the configuration is loaded again.", "limit"),
)

MIME = Section(
    "mime-filtering", "MIME filter",
    "Blocks responses by their content type, optionally narrowed by host and path.",
    [SUGGEST_PROFILES],
    [
        enabled_global("the MIME filter"),
        F("block_unlisted", "BOOL", "false", "Block unlisted",
          "On: a response passes only when an allow rule matches and no deny "
          "rule does. Off: a response is blocked only when a deny rule matches "
          "and no allow rule does."),
        F("template", "STRING", "", "Template",
          "Template sent when the deciding rule names none; empty: blocked."),
    ],
    [("mime", rule_head() + [
        F("host", "STRING", "", "Host", "Regular expression on the request's host; empty: any."),
        F("file", "STRING", "", "File",
          "Regular expression on the request's path and query; empty: any."),
        F("mime", "STRING", "", "Content type",
          "Regular expression on the response's content type; empty: any."),
        F("template", "STRING", "", "Template",
          "Template sent when this rule blocks; empty: the section's."),
    ])],
    [Subsection("allow", "Allow rules", "mime", "Responses that may pass."),
     Subsection("deny", "Deny rules", "mime", "Responses that are blocked.")],
)

NETWORK = Section(
    "network", "Network",
    "Listening addresses of the proxy and local addresses for outgoing "
    "connections per profile.",
    [SUGGEST_PROFILES],
    [enabled_global("the network settings")],
    [("listen", [
        rule_enabled(),
        rule_comment(),
        F("port", "INT", "3128", "Port", "TCP port to listen on; -1: the entry is ignored."),
        F("address", "STRING", "127.0.0.1", "Address",
          "IPv4 or IPv6 address to listen on (:: or [::]: all IPv6 addresses, "
          "IPv6 only); empty: all IPv4 addresses."),
    ]),
     ("interface", rule_head() + [
        F("address", "STRING", "", "Address",
          "Local IPv4 or IPv6 address from which outgoing connections of its "
          "family are made."),
    ])],
    [Subsection("listen", "Listening addresses", "listen",
                "Addresses and ports on which the proxy accepts clients (read at start-up)."),
     Subsection("interface", "Outgoing addresses", "interface",
                "Local address for outgoing connections; the first matching rule applies.")],
)

PREFETCH = Section(
    "prefetch", "Prefetching",
    "Fetches objects referenced by HTML pages into the cache in the "
    "background, before the browser asks for them.",
    [SUGGEST_PROFILES],
    [
        enabled_global("prefetching", "false"),
        F("thread_count", "INT", "2", "Threads", "Number of prefetch threads started at start-up."),
        F("queue_size", "INT", "100", "Queue size", "Maximum number of queued URLs."),
        F("host_limit", "INT", "10", "Host limit", "Maximum queued URLs per host; 0 = no limit."),
    ],
    [("prefetch", rule_head() + [
        F("tag", "STRING", "img", "Tag", "Tag name to watch; empty: the rule is not used."),
        F("attribute", "STRING", "src", "Attribute",
          "Attribute holding the URL; empty: the rule is not used."),
        F("exclude", "STRING", "", "Exclude",
          "Regular expression; matching URLs are not prefetched."),
        F("max_bytes", "UINT", "1048576", "Maximum bytes",
          "Transfer limit for each prefetched object; 0 = none."),
        F("max_depth", "INT", "1", "Maximum depth",
          "Deepest prefetch level started from a page; 0 = no limit."),
    ])],
    rules_of("prefetch", "Prefetch rules", "Tags and attributes whose URLs are prefetched.",
             "prefetch"),
)

PROFILES = Section(
    "profiles", "Profiles",
    "Grants and withdraws profiles from the directory groups, request, "
    "response, time and web profiles a request has gathered.",
    [SUGGEST_PROFILES, suggest("user_groups", "directory groups"),
     suggest("request_profiles", "request profiles"),
     suggest("response_profiles", "response profiles"),
     suggest("web_profiles", "web profiles"),
     suggest("time_profiles", "time profiles")],
    [enabled_global("profile rules")],
    [("profile", [
        rule_enabled(),
        rule_comment(),
        F("log", "BOOL", "false", "Log", "Log every profile this rule adds or removes."),
        F("user_groups", "STRING_LIST", "suggest_user_groups", "Directory groups",
          "Condition on the user's directory groups; empty: none."),
        F("request_profiles", "STRING_LIST", "suggest_request_profiles", "Request profiles",
          "Condition on the request profiles; empty: none."),
        F("response_profiles", "STRING_LIST", "suggest_response_profiles", "Response profiles",
          "Condition on the response profiles; empty: none."),
        F("web_profiles", "STRING_LIST", "suggest_web_profiles", "Web profiles",
          "Condition on the web (category) profiles; empty: none."),
        F("time_profiles", "STRING_LIST", "suggest_time_profiles", "Time profiles",
          "Condition on the time profiles; empty: none."),
        F("profiles", "STRING_LIST", "suggest_profiles", "Profiles",
          "Condition on the profiles granted so far; empty: none."),
        F("proxy_host", "STRING", "", "Proxy host",
          "Regular expression on the proxy's own host name; empty: any."),
    ] + add_remove("profiles", "the request's profiles"))],
    rules_of("profile", "Profile rules",
             "Every applying rule adds and removes its profiles; later rules see the changes.",
             "profile"),
)

REDIRECT = Section(
    "redirect", "Redirects",
    "Rewrites where requests go, either by sending the client a redirect or "
    "by fetching another URL in place; also rewrites servers' redirects.",
    [SUGGEST_PROFILES],
    [enabled_global("redirects")],
    [("redirect", rule_head() + [
        F("match", "STRING", "", "Match",
          "Regular expression matched against the URL (white space ignored); "
          "empty: the rule never applies."),
        F("replace", "STRING", "", "Replace",
          "Template of the new URL; $1 and so on stand for the matched groups."),
        F("port", "INT", "-1", "Port", "New port of a rewritten request; -1: keep."),
        F("redirect", "BOOL", "false", "Redirect",
          "Answer the client with a 302 redirect instead of rewriting in place."),
        F("encode", "INT", "0", "Encoding",
          "Bit mask: 1 URL-encode the new path, 2 URL-decode the URL before "
          "matching, 4 URL-decode the new path."),
        F("applies_to", "INT", "1", "Applies to",
          "0: Location headers of responses; 1: requests; 2: both."),
    ])],
    rules_of("redirect", "Redirect rules", "The first matching rule applies."),
)


def profile_rules_section(name, comment, desc, list_name, what, fields):
    return Section(
        name, comment, desc,
        [suggest(list_name, what)] + [extra for extra in fields[1]],
        [enabled_global("these rules")],
        [(name, [
            rule_enabled(),
            rule_comment(),
            F("log", "BOOL", "false", "Log", "Log every name this rule adds or removes."),
            F("profiles", "STRING_LIST", "suggest_" + list_name, "Condition",
              "Condition on the " + what + " granted so far; empty: none."),
        ] + fields[0] + add_remove(list_name, "the " + what))],
        rules_of(name, "Rules",
                 "Every applying rule adds and removes its names; later rules see the changes.",
                 fields[2]),
    )


REQ_PROFILES = profile_rules_section(
    "reqProfiles", "Request profiles",
    "Names a request by its request line and header, for the profile rules.",
    "request_profiles", "request profiles",
    ([
        F("methods", "STRING_LIST", "", "Methods", "Request methods, for example GET,POST."),
        F("protocols", "STRING_LIST", "", "Protocols",
          "Request schemes, for example http,https,ftp,connect."),
        F("content_type", "STRING", "", "Content type",
          "Regular expression on the request's Content-Type."),
        F("ports", "PORT_RANGE_LIST", "", "Ports", "Target ports or port ranges."),
        F("url_commands", "STRING_LIST", "", "URL commands",
          "The request carries one of these URL commands."),
        F("max_size", "LONG_FILE_SIZE", "0", "Maximum size",
          "The request body is at most this large.", True),
        F("min_size", "LONG_FILE_SIZE", "0", "Minimum size",
          "The request body is at least this large.", True),
        F("file", "STRING", "", "File", "Regular expression on the path and query."),
        F("host", "STRING", "", "Host", "Regular expression on the target host."),
        F("referer", "STRING", "", "Referer", "Regular expression on the Referer."),
        F("user_agent", "STRING", "", "User agent", "Regular expression on the User-Agent."),
        F("x_forwarded_for", "STRING", "", "X-Forwarded-For",
          "Regular expression on the X-Forwarded-For value."),
        F("header", "STRING", "", "Header",
          "Regular expression on the whole request header as received."),
    ], [], "reqProfile"),
)

RESP_PROFILES = profile_rules_section(
    "respProfiles", "Response profiles",
    "Names a response by its header, for the profile rules.",
    "response_profiles", "response profiles",
    ([
        F("content_type", "STRING", "", "Content type",
          "Regular expression on the response's Content-Type."),
        F("pattern", "STRING", "", "Pattern", "Not used.", enabled=False),
        F("chunked", "STRING_SELECT_ONE", "chunked", "Chunked",
          "Transfer coding of the response."),
        F("status", "INT", "0", "Status", "Not used.", enabled=False),
        F("max_size", "LONG_FILE_SIZE", "0", "Maximum size",
          "The Content-Length is at most this large.", True),
        F("min_size", "LONG_FILE_SIZE", "0", "Minimum size",
          "The Content-Length is at least this large.", True),
        F("header", "STRING", "", "Header",
          "Regular expression on the whole response header as received."),
    ], [("chunked", [
        C("unchunked", "Not chunked", "The response is not chunked."),
        C("chunked", "Chunked", "The response is chunked."),
        C("either", "Either", "Chunked or not.", True),
    ])], "respProfile"),
)

TIME_PROFILES = profile_rules_section(
    "timeProfiles", "Time profiles",
    "Names the current local time, for the profile rules.",
    "time_profiles", "time profiles",
    (time_ranges("the current time") + [
        time_match_field("How the active ranges are compared with the current time."),
    ], [TIME_MATCH], "timeProfile"),
)

SSLCERT = Section(
    "sslcert", "SSL inspection",
    "Decrypts and inspects HTTPS for matching clients with certificates "
    "minted by the proxy's own certificate authority.",
    [SUGGEST_PROFILES],
    [enabled_global("SSL inspection", "false"),
     F("rsa_host_keys", "BOOL", "false", "RSA host keys",
       "Mint host certificates with RSA-2048 keys, for old clients; "
       "otherwise ECDSA P-256 keys, which are faster to make."),
     F("stored_certificates", "UINT", "10000", "Stored host certificates",
       "Most minted host certificates kept on disk under CA/certs; past it the oldest files "
       "are removed first. 0: 10000.")],
    [("https_scan", rule_head() + [
        F("decrypt", "BOOL", "false", "Decrypt", "Inspect CONNECT requests of matching clients."),
        F("block_no_certificate", "BOOL", "true", "Block without certificate",
          "Refuse a server that presents no certificate."),
        F("max_error", "STRING", "X509_V_OK", "Highest accepted error",
          "Name of the highest certificate verification result still accepted, "
          "for example X509_V_OK or X509_V_ERR_CERT_HAS_EXPIRED."),
        F("block_name_mismatch", "BOOL", "true", "Block name mismatch",
          "Refuse a server whose certificate does not name the requested host."),
    ]),
     ("server_config", [
        rule_enabled(),
        rule_comment(),
        F("proxy_host", "STRING", "", "Proxy host",
          "Applies only to the proxy of this host name; empty: to every proxy."),
        F("passphrase", "STRING", "", "Passphrase",
          "Passphrase of the certificate authority, in the encrypted form made "
          "by the web interface's Encrypt Password page.", secret=True),
    ])],
    [Subsection("https_scan", "Inspection rules", "https_scan",
                "Whether and how HTTPS of matching clients is inspected."),
     Subsection("server_config", "Certificate authority", "server_config",
                "Where the certificate authority's passphrase comes from.")],
)

TEMPLATES = Section(
    "templates", "Templates",
    "Pages the proxy sends itself (refusals, errors, the proxy "
    "auto-configuration script); rules replace built-in pages per profile "
    "by a file or a program's output, or change their status code.",
    [("kind", [
        C("file", "File", "Send the file's content.", True),
        C("program", "Program", "Run the file as a program and send its output."),
    ]), SUGGEST_PROFILES],
    [F("template_dir", "STRING", "", "Template directory",
       "Directory against which relative template file names are resolved; "
       "empty: names are used as they are.")],
    [("template", rule_head() + [
        F("name", "STRING", "", "Name",
          "Template name the rule supplies, for example blocked; empty: the rule never applies."),
        F("file", "STRING", "", "File",
          "File to send or program to run; empty: the built-in page, sent "
          "with this rule's status code."),
        F("mime_type", "STRING", "text/html", "Content type",
          "Content type of a file template; empty: text/plain."),
        F("code", "INT", "200", "Status code", "HTTP status code to answer with."),
        F("kind", "STRING_SELECT_ONE", "kind", "Kind", "What the file is."),
        F("parse", "BOOL", "true", "Substitute variables",
          "Replace @NAME@ variables in the content."),
    ])],
    rules_of("template", "Template rules",
             "The first matching rule with the requested name applies.", "template"),
)

URL_FILTER = Section(
    "url-filtering", "URL filter",
    "Decides before anything is fetched whether a request may go ahead, by "
    "host and path patterns and by the address the host resolves to.",
    [MODE, SUGGEST_PROFILES],
    [
        enabled_global("the URL filter"),
        F("mode", "STRING_SELECT_ONE", "mode", "Mode", "Which list decides by default."),
        F("template", "STRING", "", "Template",
          "Template sent when the blocking rule names none; empty: blocked."),
    ],
    [("filter", rule_head() + [
        F("host", "STRING", "", "Host", "Regular expression on the request's host; empty: any."),
        F("file", "STRING", "", "File",
          "Regular expression on the request's path and query; empty: any."),
        F("addresses", "IP_RANGE_LIST", "", "Addresses",
          "Ranges the host's address must fall in; empty: no address condition."),
        F("template", "STRING", "", "Template",
          "Template sent when this rule blocks; empty: the section's."),
    ])],
    [Subsection("allow", "Allow rules", "filter", "Requests that may go ahead."),
     Subsection("deny", "Deny rules", "filter", "Requests that are blocked.")],
)

URL_BLACKLIST = Section(
    "urlblacklist", "URL blacklists",
    "Blocks or allows requests by the category of the site, from a "
    "directory of plain-text blacklists with one subdirectory per category.",
    [suggest("blacklist_categories", "blacklist categories"), SUGGEST_PROFILES],
    [
        enabled_global("the URL blacklists", "false"),
        F("deny_by_default", "BOOL", "false", "Deny by default",
          "On: a request is blocked unless an allow rule matches (and even "
          "then when a block rule matches too). Off: a request is blocked only "
          "when a block rule matches and no allow rule does."),
        F("blacklist_dir", "STRING", "/var/lib/quillrook/blacklists", "Blacklist directory",
          "Directory holding one subdirectory per category with domains and urls files."),
        F("template", "STRING", "", "Template",
          "Template sent when the blocking rule names none; empty: blacklisted."),
    ],
    [("urlbl", rule_head() + [
        F("categories", "STRING_LIST", "suggest_blacklist_categories", "Categories",
          "Category names (subdirectories of the blacklist directory)."),
        F("template", "STRING", "", "Template",
          "Template sent when this rule blocks; empty: the section's."),
    ])],
    [Subsection("allow", "Allow rules", "urlbl", "Categories that may be visited."),
     Subsection("deny", "Block rules", "urlbl", "Categories that are blocked.")],
)

PROXY_SECTIONS = [
    ACCESS, CACHE, CLAMAV, COOKIES, DNSBL, EXTERNAL, FORWARD, FTP, GENERAL,
    HEADER, KEYWORDS, LDAP, LIMITS, MIME, NETWORK, PREFETCH, PROFILES,
    REDIRECT, REQ_PROFILES, RESP_PROFILES, SSLCERT, TEMPLATES, TIME_PROFILES,
    URL_FILTER, URL_BLACKLIST,
]

# ---------------------------------------------------------------------------
# The category-rating plug-in's own section file.

GRADIX_CATEGORIES = [
    "WebProxy", "Games", "Tabloids", "Hate", "Gambling", "Drugs", "Illegal",
    "OnlineShop", "OnlinePay", "Video", "SocialNetworks", "OnlineDating", "IM",
    "SearchEngines", "RegionalTLDS", "News", "Pornography", "MatureContent",
    "Blogs", "FileSharing", "Narcotics", "VideosOnline", "Religious", "Suicide",
    "Health", "ViolentCartoons", "Weapons", "Hacking", "Scams", "CasualGames",
    "OnlineGames", "ComputerGames", "PhotosOnline", "Filters", "Advice",
    "Banks", "Business", "ComputersAndSoftware", "Education", "Entertainment",
    "Government", "Hobbies", "Hosting", "JobSearch", "Portals", "RadioMusic",
    "Sports", "TimeWasters", "Travel", "WebMail",
]

GRADIX = Section(
    "gradix", "Category rating",
    "Rates requested pages into content categories and turns the result "
    "into web profiles; it never blocks by itself.",
    [suggest("gradix_categories", "content categories", GRADIX_CATEGORIES),
     suggest("web_profiles", "web profiles")],
    [
        enabled_global("the category-rating plug-in", "false"),
        F("heuristics", "BOOL", "true", "Rating", "Rate pages (needs the plug-in on too)."),
        F("update_url", "STRING", "", "Update server",
          "Base URL (http://) of the server with the signed rating library files (lib/) and database "
          "updates (update/); empty: nothing is downloaded."),
    ],
    [("gradix", [
        rule_enabled(),
        rule_comment(),
        F("categories", "STRING_LIST", "suggest_gradix_categories", "Categories",
          "Content categories that trigger the rule."),
    ] + add_remove("web_profiles", "the request's web profiles"))],
    rules_of("gradix", "Category rules",
             "Every rule whose categories the page falls into applies.", "category"),
)

PLUGIN_SECTIONS = {"modules/gradix/section.xml": [GRADIX]}
PROXY_SECTION_FILE = "data/section.xml"
