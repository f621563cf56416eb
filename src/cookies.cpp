// Cookie filter: the cookie-line parser and builder (locale-independent
// dates), the allow/deny verdict per direction, the header writer's hook
// and the "cookies" page.
#include "cookies.h"

#include <cctype>
#include <cstdio>

#include "connection.h"
#include "escape.h"
#include "filebuf.h"
#include "interface.h"
#include "log.h"
#include "reply.h"

// Set by the constructor and cleared by the destructor only while it still points at that object;
// cookie_filter_for hands out no filter while it is null.
CookieSection* cookie_section = nullptr;

namespace {

// Item fields after the conventional head.
enum {
    // The six time fields sit in a row from CF_YEAR (year, month, day, weekday, hour, minute).
    // cookie_from_item walks them as CF_YEAR + n, so this order must match its offsets and parts
    // arrays. CF_COUNT is the field count handed to rule_head.
    CF_YEAR = 3, CF_MONTH = 4, CF_DAY = 5, CF_WEEKDAY = 6, CF_HOUR = 7, CF_MINUTE = 8,
    CF_DOMAIN = 9, CF_PATH = 10, CF_DIRECTION = 11, CF_TIME_MATCH = 12, CF_COUNT = 13,
};
// Indexes into the section's globals; update checks the size first, so a shorter globals vector
// means disabled and allow mode.
enum { CG_ENABLED = 0, CG_MODE = 1 };
// Index both the subsections and the lists array in policies_build, whose loop runs from CS_ALLOW
// to CS_DENY.
enum { CS_ALLOW = 0, CS_DENY = 1 };
// COLUMNS is the pattern column count of the incoming policy. Domain before path matches both the
// patterns set in cookie_from_item and the Subjects built in check.
enum { COLUMN_DOMAIN = 0, COLUMN_PATH = 1, COLUMNS = 2 };

// Abbreviated and full tables share indexes. Sunday at 0 and Jan at 0 follow tm_wday and tm_mon,
// so a matched index goes straight into struct tm and back out in cookie_date_format.
const char* const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const WEEKDAY_NAMES[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const MONTH_NAMES[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// The cast to unsigned char keeps isspace defined for bytes above 127.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A quoted attribute value ("/acme") stands for its contents.
std::string_view unquote(std::string_view s) {
    // A lone '"' (size 1) is left as it is; '""' becomes empty.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

// The parts of a cookie line between semicolons; a semicolon inside double
// quotes belongs to the value.
std::vector<std::string_view> split_parts(std::string_view text) {
    std::vector<std::string_view> parts;
    bool quoted = false;
    size_t start = 0;
    // The loop runs one past the end so the last part is flushed at i == size. For 'a=1; b="x;y";
    // ' it gives "a=1" and 'b="x;y"'; the empty tail is dropped. An unclosed quote makes the rest
    // of the line one part.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] == '"') quoted = !quoted;
        if (i == text.size() || (text[i] == ';' && !quoted)) {
            std::string_view part = trim(text.substr(start, i - start));
            if (!part.empty()) parts.push_back(part);
            start = i + 1;
        }
    }
    return parts;
}

// Reads the date formats left to right, as the C library's time reader
// would in the "C" locale; white space in a format matches any run of it.
class DateReader {
public:
    // Holds a view only: the text must outlive the reader.
    explicit DateReader(std::string_view text) : s(text) {}

    void blanks() {
        while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
    }
    bool literal(char c) {
        if (i >= s.size() || s[i] != c) return false;
        ++i;
        return true;
    }
    bool word(std::string_view w) {
        // s.size() - i cannot wrap, since i never passes s.size().
        if (s.size() - i < w.size() || !iequals(s.substr(i, w.size()), w)) return false;
        i += w.size();
        return true;
    }
    // One of the names, full or abbreviated, any case; its index.
    bool name(const char* const abbreviated[], const char* const full[], int count, int& out) {
        // Full names are tried before abbreviations. If "Jun" matched first in "June", the "e"
        // would be left and the following separator would fail. "May" is the same either way.
        for (int n = 0; n < count; ++n)
            if (word(full[n]) || word(abbreviated[n])) {
                out = n;
                return true;
            }
        return false;
    }
    // Between min and max digits.
    bool number(size_t min, size_t max, int& out) {
        // Reads at most max digits. Fewer than min fails, with i already moved, but every caller
        // gives up then. For example, "2021" with (4,4) gives 2021, "21" with (4,4) fails, and
        // "09" with (1,2) gives 9.
        size_t start = i;
        int value = 0;
        while (i < s.size() && i - start < max && isdigit(static_cast<unsigned char>(s[i])))
            value = value * 10 + (s[i++] - '0');
        if (i - start < min) return false;
        out = value;
        return true;
    }
    // Trailing white space is allowed before the end.
    bool at_end() {
        blanks();
        return i == s.size();
    }

private:
    std::string_view s;
    size_t i = 0;
};

enum class DateForm { dashes_long_year, dashes_short_year, spaces };

// Trace of "Wed, 09-Jun-2021 10:18:14 GMT" in the long-year form: weekday 3, ',', day 9, '-',
// month 5, '-', year 2021, then 10:18:14 and "GMT". The weekday read is never compared with the
// date: the result's tm_wday comes from timegm.
std::optional<struct tm> date_read(std::string_view text, DateForm form) {
    DateReader r(text);
    int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    const char separator = form == DateForm::spaces ? ' ' : '-';
    r.blanks();
    if (!r.name(WEEKDAYS, WEEKDAY_NAMES, 7, weekday) || !r.literal(',')) return std::nullopt;
    r.blanks();
    if (!r.number(1, 2, day)) return std::nullopt;
    // In the spaces form, blanks() also matches no space at all, so "09Jun 2021" still reads.
    if (separator == ' ') r.blanks();
    else if (!r.literal(separator)) return std::nullopt;
    if (!r.name(MONTHS, MONTH_NAMES, 12, month)) return std::nullopt;
    if (separator == ' ') r.blanks();
    else if (!r.literal(separator)) return std::nullopt;
    if (form == DateForm::dashes_short_year) {
        if (!r.number(2, 2, year)) return std::nullopt;
        // Example: "68" becomes 2068 and "69" becomes 1969.
        year += year < 69 ? 2000 : 1900;
    } else if (!r.number(4, 4, year)) {
        return std::nullopt;
    }
    r.blanks();
    if (!r.number(1, 2, hour) || !r.literal(':') || !r.number(1, 2, minute) || !r.literal(':') ||
        !r.number(1, 2, second))
        return std::nullopt;
    r.blanks();
    if (!r.word("GMT") || !r.at_end()) return std::nullopt;
    // A second of 60 (a leap second) passes. The month is already 0..11 from the name table, and a
    // day too large for its month is caught after normalisation below.
    if (hour > 23 || minute > 59 || second > 60 || day < 1) return std::nullopt;

    struct tm when {};
    when.tm_year = year - 1900;
    when.tm_mon = month;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    // timegm reads the fields as UTC and normalises them. gmtime_r then yields a full struct tm,
    // tm_wday included, which is what gets returned.
    time_t t = timegm(&when);
    struct tm normal {};
    if (t == static_cast<time_t>(-1) || !gmtime_r(&t, &normal)) return std::nullopt;
    // 31-Feb and the like are no date: the library would move them on
    if (normal.tm_mday != day || normal.tm_mon != month) return std::nullopt;
    return normal;
}

// Cookie values are credentials: log lines show names and attributes only.
std::string masked(const CookieHeader& cookie) {
    // A non-empty value becomes "*" and an empty one shows nothing. Version is left out, while
    // expires is shown as a date.
    std::string out;
    for (const auto& [name, value] : cookie.pairs) {
        if (!out.empty()) out += "; ";
        out += name;
        if (!value.empty()) out += "=*";
    }
    if (!cookie.domain.empty()) out += "; domain=" + cookie.domain;
    if (!cookie.path.empty()) out += "; path=" + cookie.path;
    if (cookie.has_expiry) out += "; expires=" + cookie_date_format(cookie.expires);
    return out;
}

bool attribute(std::string_view name, const char* plain) {
    // A leading '$' is dropped, so "$Path" and "path" both match "path" in any case.
    if (!name.empty() && name.front() == '$') name.remove_prefix(1);
    return iequals(name, plain);
}

// Names of the lines the filter judges.
bool cookie_line(std::string_view name) {
    return iequals(name, "Cookie") || iequals(name, "Cookie2") || iequals(name, "Set-Cookie") ||
           iequals(name, "Set-Cookie2");
}

// Start rules read int_value and end rules read second_value, less the offset. A year 2021 becomes
// 121, as tm_year counts it.
tm_partial::Component component(const Field& field, bool second, int offset = 0) {
    tm_partial::Component c;
    c.set = field.active;
    c.value = (second ? field.second_value : field.int_value) - offset;
    return c;
}

std::unique_ptr<Cookie> cookie_from_item(const Item& item) {
    auto rule = std::make_unique<Cookie>();
    if (!rule_head(*rule, item, CF_COUNT)) return rule;
    const FieldVector& f = item.fields;
    rule->patterns = {f[CF_DOMAIN].string_value, f[CF_PATH].string_value};
    rule->direction = f[CF_DIRECTION].int_value;
    rule->each = f[CF_TIME_MATCH].int_value == 1;
    // years are kept as the C library counts them, from 1900
    const int offsets[] = {1900, 0, 0, 0, 0, 0};
    // Member pointers, parallel to offsets and to the fields from CF_YEAR on.
    tm_partial::Component tm_partial::*parts[] = {&tm_partial::year, &tm_partial::month, &tm_partial::day,
                                                  &tm_partial::weekday, &tm_partial::hour, &tm_partial::minute};
    for (int n = 0; n < 6; ++n) {
        const Field& field = f[CF_YEAR + n];
        rule->start.*parts[n] = component(field, false, offsets[n]);
        rule->end.*parts[n] = component(field, true, offsets[n]);
        // One active time field is enough to make the rule timed.
        rule->timed = rule->timed || field.active;
    }
    return rule;
}

// A COOKIE_BOTH rule is judged in either direction.
bool judges(const Cookie& rule, int key) { return rule.direction == COOKIE_BOTH || rule.direction == key; }

struct Built {
    std::unique_ptr<Policy> incoming, outgoing;
};

// Both policies from the allow and deny items; `compile` builds the
// matchers, otherwise the patterns are only checked.
bool policies_build(const std::list<Item>* allow, const std::list<Item>* deny, Built& built, std::string* error,
                    bool compile = true) {
    // The outgoing policy has no pattern columns, since outgoing rules have their patterns cleared
    // below.
    built.incoming = std::make_unique<Policy>(COLUMNS);
    built.outgoing = std::make_unique<Policy>(0);
    const std::list<Item>* lists[] = {allow, deny};
    for (int list = CS_ALLOW; list <= CS_DENY; ++list) {
        if (!lists[list]) continue;
        RuleList& in = list == CS_ALLOW ? built.incoming->allow : built.incoming->deny;
        RuleList& out = list == CS_ALLOW ? built.outgoing->allow : built.outgoing->deny;
        for (const Item& item : *lists[list]) {
            // Each item is built twice, so each policy owns its own rule object; a rule with
            // COOKIE_BOTH lands in both.
            if (auto rule = cookie_from_item(item); judges(*rule, COOKIE_INCOMING)) in.add(std::move(rule));
            if (auto rule = cookie_from_item(item); judges(*rule, COOKIE_OUTGOING)) {
                rule->patterns.clear();  // outgoing cookies carry no domain or path
                out.add(std::move(rule));
            }
        }
    }
    // && stops at the first failure, so error holds its reason. Without compiling, only incoming
    // is checked, as outgoing rules carry no patterns.
    if (compile) return built.incoming->compile(error) && built.outgoing->compile(error);
    return built.incoming->check(error);
}

void table_open(Filebuf& page, int& id, const char* title) {
    // id is advanced here, so every table on the page gets its own id.
    page.Add("<tr><td><table id=\"interface_cookies_show_" + std::to_string(id++) + "\" class=\"dialog\">\n");
    page.Add(std::string("<tr><th class=\"dialoghead\" colspan=\"2\">") + title + "</th></tr>\n");
}

void table_row(Filebuf& page, std::string_view name, std::string_view value) {
    page.Add("<tr><td>" + html_escape(name) + "</td><td>" + html_escape(value) + "</td></tr>\n");
}

void table_close(Filebuf& page) { page.Add("</table></td></tr>\n<tr><td></td></tr>\n"); }

void pairs_rows(Filebuf& page, const CookieHeader& cookie) {
    for (const auto& [name, value] : cookie.pairs) table_row(page, name, value);
}

}  // namespace

// ---- the cookie line ----

void CookieHeader::Parse(std::string_view text) {
    // Every field is reset, so a reused CookieHeader keeps nothing from an earlier line.
    has_expiry = false;
    version = 0;
    pairs.clear();
    domain.clear();
    path.clear();
    expires = {};
    if (text.empty()) return;
    bool first = true;
    for (std::string_view part : split_parts(text)) {
        const size_t eq = part.find('=');
        std::string_view name = trim(part.substr(0, eq));
        std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(part.substr(eq + 1));
        // the first item is the cookie itself, whatever it is called
        // (RFC 2965 lines may open with $Version)
        const bool own = first && !name.starts_with("$");
        first = false;
        // A part without a value ("secure", "HttpOnly", even "domain=") stays a pair and never
        // becomes an attribute.
        if (own || value.empty()) {
            pairs.emplace_back(name, value);
        } else if (attribute(name, "version")) {
            // atoi gives 0 for text that is not a number.
            version = atoi(std::string(unquote(value)).c_str());
        } else if (attribute(name, "domain")) {
            domain = unquote(value);
        } else if (attribute(name, "path")) {
            path = unquote(value);
        } else if (attribute(name, "expires")) {
            // An unreadable date stays in pairs with its raw value, so Build writes it back out
            // and has_expiry stays false.
            if (auto when = cookie_date_parse(unquote(value))) {
                expires = *when;
                has_expiry = true;
            } else {
                putlog(QLOG_WARNING | QLOG_COOKIEFILTER, "%s: failed: cookie expiry time: %s", "Parse",
                       std::string(value).c_str());
                pairs.emplace_back(name, value);
            }
        } else {
            pairs.emplace_back(name, value);
        }
    }
    // The check comes first, so masked() is only built when the line will be logged.
    if (log_wanted(QLOG_DEBUG | QLOG_COOKIEFILTER))
        putlog(QLOG_DEBUG | QLOG_COOKIEFILTER, "%s: %s", "Parse", masked(*this).c_str());
}

std::string CookieHeader::Build() const {
    // With no pairs the result is empty, even when domain or path are set.
    if (pairs.empty()) return {};
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += "; ";
        // "=" is always written, so a bare "secure" comes back as "secure=".
        out += name + "=" + value;
    }
    if (!domain.empty()) out += "; domain=" + domain;
    if (!path.empty()) out += "; path=" + path;
    if (has_expiry) out += "; expires=" + cookie_date_format(expires);
    if (version != 0) out += "; version=" + std::to_string(version);
    if (log_wanted(QLOG_DEBUG | QLOG_COOKIEFILTER))
        putlog(QLOG_DEBUG | QLOG_COOKIEFILTER, "%s: %s", "Build", masked(*this).c_str());
    return out;
}

std::optional<long long> CookieHeader::max_age() const {
    // Parse leaves Max-Age among the pairs, so it is looked up there. The first one decides, and a
    // bad value ends the search. Examples: "3600" gives 3600, "-5" gives -5, "1e3" gives nothing.
    for (const auto& [name, value] : pairs) {
        if (!iequals(name, "max-age")) continue;
        std::string_view digits = value;
        bool negative = !digits.empty() && digits.front() == '-';
        if (negative) digits.remove_prefix(1);
        // At most 12 digits keeps seconds below 10^12, far from the limit of long long.
        if (digits.empty() || digits.size() > 12) return std::nullopt;
        long long seconds = 0;
        for (char c : digits) {
            if (!isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            seconds = seconds * 10 + (c - '0');
        }
        return negative ? -seconds : seconds;
    }
    return std::nullopt;
}

std::optional<struct tm> cookie_date_parse(std::string_view text) {
    // The long year is tried first. For "09-Jun-21" it fails at the four-digit read, and the
    // short-year form then matches.
    for (DateForm form : {DateForm::dashes_long_year, DateForm::dashes_short_year, DateForm::spaces})
        if (auto when = date_read(text, form)) return when;
    return std::nullopt;
}

std::string cookie_date_format(const struct tm& when) {
    char text[64];
    // A weekday or month out of range prints as index 0, so the tables are never indexed outside
    // their bounds.
    const int weekday = when.tm_wday >= 0 && when.tm_wday < 7 ? when.tm_wday : 0;
    const int month = when.tm_mon >= 0 && when.tm_mon < 12 ? when.tm_mon : 0;
    snprintf(text, sizeof text, "%s, %02d-%s-%04d %02d:%02d:%02d GMT", WEEKDAYS[weekday], when.tm_mday,
             MONTHS[month], when.tm_year + 1900, when.tm_hour, when.tm_min, when.tm_sec);
    return text;
}

std::optional<struct tm> cookie_expiry(const CookieHeader& cookie, time_t now) {
    if (auto seconds = cookie.max_age()) {
        // zero or less: expired at once, the earliest moment there is
        time_t at = *seconds <= 0 ? 0 : now + static_cast<time_t>(*seconds);
        struct tm when {};
        // If gmtime_r fails, the Expires date, if any, is used instead.
        if (gmtime_r(&at, &when)) return when;
    }
    if (cookie.has_expiry) return cookie.expires;
    return std::nullopt;
}

std::string cookie_default_path(std::string_view request_path) {
    // Example: "/a/b/c?x=1" becomes "/a/b/c", the last '/' is at 4, and the result is "/a/b".
    // "/x", "" and "a" all give "/".
    request_path = request_path.substr(0, request_path.find_first_of("?#"));
    if (request_path.empty() || request_path.front() != '/') return "/";
    const size_t last = request_path.rfind('/');
    if (last == 0) return "/";
    return std::string(request_path.substr(0, last));
}

// ---- the section ----

CookieSection::CookieSection() : Section("cookies-filtering", SECTION_LOCK_RW) {
    // Registers the section globally, then builds the policies from whatever globals and
    // subsections hold at this point.
    cookie_section = this;
    update();
}

CookieSection::~CookieSection() {
    if (cookie_section == this) cookie_section = nullptr;
}

void CookieSection::update() {
    enabled_ = globals.size() > CG_ENABLED && globals[CG_ENABLED].int_value != 0;
    const bool deny_mode = globals.size() > CG_MODE && globals[CG_MODE].int_value == 1;
    // A missing subsection gives nullptr, which policies_build skips.
    auto items = [&](size_t index) { return subsections.size() > index ? &subsections[index].items : nullptr; };
    Built built;
    std::string error;
    if (!policies_build(items(CS_ALLOW), items(CS_DENY), built, &error)) {
        // validate() refuses such a document before it gets here
        putlog(QLOG_ERROR | QLOG_COOKIEFILTER, "cookie filter: %s; no rules in force", error.c_str());
        // Empty policies take the place of failed ones, so incoming and outgoing are never left
        // null. The mode is still applied below.
        built.incoming = std::make_unique<Policy>(COLUMNS);
        built.outgoing = std::make_unique<Policy>(0);
    }
    built.incoming->deny_by_default = deny_mode;
    built.outgoing->deny_by_default = deny_mode;
    // The members are replaced only once both policies are complete.
    incoming = std::move(built.incoming);
    outgoing = std::move(built.outgoing);
}

bool CookieSection::validate(const SectionStage& stage, std::string& error) const {
    // Runs on the staged items without compiling: only a check, and nothing built here is kept.
    auto items = [&](size_t index) { return stage.items.size() > index ? &stage.items[index] : nullptr; };
    Built built;
    if (policies_build(items(CS_ALLOW), items(CS_DENY), built, &error, false)) return true;
    error = "cookies-filtering: " + error;
    return false;
}

bool CookieSection::active(const CONNECTION_T* c) const {
    // The read lock covers enabled_ as well as the policies used by policy_active's caller.
    SectionReadLock hold(*this);
    return policy_active(enabled_, c, BYPASS_COOKIE_FILTER);
}

bool CookieSection::check(int key, CONNECTION_T* c, const CookieHeader& cookie) const {
    SectionReadLock hold(*this);
    // While the filter is off or bypassed, every cookie passes.
    if (!policy_active(enabled_, c, BYPASS_COOKIE_FILTER)) return true;
    // Outgoing cookies are judged on profiles alone, with no subjects. A null result from decide
    // means the cookie passes.
    if (key == COOKIE_OUTGOING) return outgoing->decide(c->profiles, Subjects{}) == nullptr;

    // A cookie without Domain belongs to the host that set it, one without
    // Path to the directory of the request path.
    const HEADER* r = c->request.get();
    // With no request, the domain is empty and the path becomes "/" (the default of an empty
    // path).
    const std::string domain = !cookie.domain.empty() ? cookie.domain : r ? r->host : std::string();
    const std::string path = !cookie.path.empty() ? cookie.path : cookie_default_path(r ? r->file : "");
    // The expiry is worked out once per check, against the current time.
    const std::optional<struct tm> expiry = cookie_expiry(cookie, time(nullptr));
    // Passed to decide to pick which rules apply. Untimed rules always apply; timed ones never
    // apply to a session cookie.
    auto in_window = [&expiry](const Rule& rule) {
        const Cookie& cookie_rule = static_cast<const Cookie&>(rule);
        if (!cookie_rule.timed) return true;
        // a session cookie has no date to lie in a window
        if (!expiry) return false;
        return cookie_rule.each ? in_alltimerange(*expiry, cookie_rule.start, cookie_rule.end)
                                : in_absolutetimerange(*expiry, cookie_rule.start, cookie_rule.end);
    };
    return incoming->decide(c->profiles, Subjects{std::string_view(domain), std::string_view(path)}, in_window) ==
           nullptr;
}

CookieVerdict CookieSection::filter_line(CONNECTION_T* c, const HTTP_HEADER& line, bool response) const {
    // Lines that are not cookie lines are not parsed at all.
    if (!cookie_line(line.name)) return CookieVerdict::untouched;
    CookieHeader cookie(line.value);
    // Lines of a response are incoming (set by the server); lines of a request are outgoing.
    if (!check(response ? COOKIE_INCOMING : COOKIE_OUTGOING, c, cookie)) return CookieVerdict::blocked;
    // Cookies are parsed only to decide: one that may pass goes on byte for
    // byte, as a rebuilt line would differ from what the server meant (a
    // bare value, attribute case, an "=" added).
    return CookieVerdict::untouched;
}

CookieFilter cookie_filter_for(CONNECTION_T* c) {
    // There is no filter without a section or connection, for interface requests, or while the
    // section is inactive. The closure keeps the raw connection pointer, so it must not outlive
    // the connection.
    if (!cookie_section || !c || isthis_interface_request(c) || !cookie_section->active(c)) return {};
    return [c](const HTTP_HEADER& line, bool response, std::string&) {
        return cookie_section->filter_line(c, line, response);
    };
}

// ---- the "cookies" page ----

void interface_cookies_show(CONNECTION_T* c) {
    // Dereferenced without a check: the connection must have a request.
    const HEADER& r = *c->request;
    const std::string where = html_escape(r.host + r.file);
    Filebuf page;
    page_frame_open(c, page, "Cookies for " + where);
    // The outer table takes the first id and each cookie table the next ones.
    int id = 5801;
    page.Add("<table id=\"interface_cookies_show_" + std::to_string(id++) + "\" class=\"outerTable\">\n");
    for (const HTTP_HEADER& line : r.headers) {
        if (!iequals(line.name, "Cookie") && !iequals(line.name, "Cookie2")) continue;
        table_open(page, id, "Sent cookie");
        pairs_rows(page, CookieHeader(line.value));
        table_close(page);
    }
    const time_t now = time(nullptr);
    // A response may not exist yet; then only the sent cookies are listed.
    if (c->response)
        for (const HTTP_HEADER& line : c->response->headers) {
            if (!iequals(line.name, "Set-Cookie") && !iequals(line.name, "Set-Cookie2")) continue;
            CookieHeader cookie(line.value);
            table_open(page, id, "Received cookie");
            // Goes through cookie_expiry, so a Max-Age is shown counted from now.
            if (auto expiry = cookie_expiry(cookie, now))
                table_row(page, "Expires", cookie_date_format(*expiry));
            else
                table_row(page, "Expires", "session cookie: rules with an expiry window do not match it");
            if (!cookie.domain.empty()) table_row(page, "Domain", cookie.domain);
            if (!cookie.path.empty()) table_row(page, "Path", cookie.path);
            pairs_rows(page, cookie);
            table_close(page);
        }
    page.Add("</table>\n");
    page_frame_close(page);

    // The origin's body is left unread, so that server connection cannot be reused.
    c->keepalive_server = 0;  // the origin's body stays unread
    own_page_send(c, page);
}
