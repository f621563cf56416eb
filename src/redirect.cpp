// Redirects: the rule list, the new URL from a rule's template, and the
// three ways it is used: a 302 to the client, the request changed in
// place, or the Location of an origin's redirect rewritten.
#include "redirect.h"

#include <cctype>

#include "connection.h"
#include "http_header.h"
#include "log.h"
#include "misc.h"
#include "reply.h"
#include "socket.h"
#include "url.h"
#include "urlcommand.h"

// Set by the constructor and cleared only by the destructor of the section it points to, so it
// stays null until a section exists.
RedirectSection* redirect_section = nullptr;

namespace {

// Item fields after the conventional head.
enum { RD_MATCH = 3, RD_REPLACE = 4, RD_PORT = 5, RD_REDIRECT = 6, RD_ENCODE = 7, RD_APPLIES_TO = 8, RD_COUNT = 9 };
// Index into globals; when the globals hold no such entry, update treats redirects as disabled.
enum { RG_ENABLED = 0 };

// caseless, multiline, dot-all, extended: white space in a pattern is ignored
constexpr int MATCH_OPTIONS = QR_PCRE_CASELESS | QR_PCRE_MULTILINE | QR_PCRE_DOTALL | QR_PCRE_EXTENDED;

// When rule_head gives false the rule comes back without a pattern, so decide never matches it. An
// empty pattern also leaves no pattern and reports no error. Only a failed compile fills `error`,
// which is how validate finds bad rules.
std::unique_ptr<Redirect> redirect_from_item(const Item& item, std::string* error) {
    auto rule = std::make_unique<Redirect>();
    if (!rule_head(*rule, item, RD_COUNT)) return rule;
    const FieldVector& f = item.fields;
    const std::string& pattern = f[RD_MATCH].string_value;
    if (!pattern.empty()) {
        rule->match = reg_sub_compile(pattern, MATCH_OPTIONS);
        if (!rule->match && error) *error = "regular expression \"" + pattern + "\" does not compile";
    }
    rule->replace = f[RD_REPLACE].string_value;
    rule->port = f[RD_PORT].int_value;
    rule->redirect = f[RD_REDIRECT].int_value != 0;
    rule->encode = f[RD_ENCODE].int_value;
    rule->applies_to = f[RD_APPLIES_TO].int_value;
    return rule;
}

// A rule for both kinds fits any kind; otherwise a Location subject needs a Location rule, and any
// other kind needs a request rule.
bool applies(const Redirect& rule, int kind) {
    if (rule.applies_to == REDIRECT_BOTH) return true;
    return kind == REDIRECT_KIND_LOCATION ? rule.applies_to == REDIRECT_LOCATION
                                          : rule.applies_to == REDIRECT_REQUEST;
}

// A letter, then letters, digits, '+', '-' or '.': "svn+ssh" passes, "1http" and "" fail.
bool scheme_valid(std::string_view scheme) {
    if (scheme.empty() || !isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    for (char c : scheme)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// Zero (no known port) is whatever protocol_port gives for an unknown scheme; rewrite_in_place
// then leaves the port alone.
unsigned default_port(std::string_view scheme) {
    if (iequals(scheme, "https")) return 443;
    return static_cast<unsigned>(protocol_port(scheme));
}

std::string lower(std::string_view text) {
    std::string out(text);
    string_tolower(out);
    return out;
}

// The subject of a request: its URL without the port, or its path alone
// while it has no host.
std::string request_subject(const HEADER& r) {
    // The port is never part of the subject, so rule patterns cannot match on it.
    if (r.host.empty()) return r.file;
    return r.proto + "://" + r.host + r.file;
}

// The 302 location: the request's commands go right after "://", or in
// front of a URL without one; never into a path-only location.
std::string location_with_commands(const CONNECTION_T* c, const std::string& url) {
    const url_command_t* commands = url_command_list(c);
    if (!commands || url.starts_with("/")) return url;
    const std::string labels = url_command_create(commands);
    const size_t sep = url.find("://");
    if (sep == std::string::npos) return labels + url;
    return url.substr(0, sep + 3) + labels + url.substr(sep + 3);
}

void redirect_send(CONNECTION_T* c, const std::string& location) {
    // A 302 with an empty body; the entry's filter and reason record the redirect for the access
    // log.
    HEADER head = own_answer_head(302, "");
    head.location = location;
    own_answer_send(c, head, {});
    c->entry.filter = "redirect";
    c->entry.reason = location;
}

// Changes the request to fetch `url` instead; false when the URL names no
// usable target.
bool rewrite_in_place(CONNECTION_T* c, int port, const std::string& subject, const std::string& url) {
    std::optional<RewriteTarget> target = redirect_target_split(url);
    if (!target) return false;
    HEADER& r = *c->request;
    const bool scheme_changed = !target->scheme.empty() && !iequals(target->scheme, r.proto);
    // the old scheme's own port stands for "no port": the new scheme's own
    const bool default_port_used = r.port == default_port(r.proto);
    if (!target->scheme.empty()) r.proto = target->scheme;
    // the new target is checked and fetched in the form a parsed request has
    if (!target->host.empty()) r.host = url_host_normalise(target->host);
    r.file = target->path.empty() ? "/" : url_path_normalise(target->path);
    if (target->port != 0) {
        r.port = target->port;
        r.flags &= ~HDR_DEFAULT_PORT;
    } else if (scheme_changed && default_port_used) {
        if (unsigned port = default_port(r.proto)) r.port = port;
    }
    // The rule's own port wins over the URL's; 0 or anything above 65535 is ignored.
    if (port > 0 && port <= 65535) {
        r.port = static_cast<unsigned>(port);
        r.flags &= ~HDR_DEFAULT_PORT;
    }
    // Set even for a path-only target, so redirect_do applies no second request rewrite.
    c->flags |= RF_REWRITTEN;
    // A path-only target keeps the request host-less and its type unchanged.
    if (r.host.empty()) {
        putlog(QLOG_REDIRECT, "[IP:%s] request for %s to %s", c->ip.c_str(), subject.c_str(), r.file.c_str());
        return true;
    }
    if (r.type == HT_ORIGIN)
        putlog(QLOG_HEADER | QLOG_WARNING, "this was a HTTP request, it's now a proxy request");
    // With a host, the request is sent on in absolute form whatever its type was.
    r.type = HT_ABSOLUTE;
    header_complete(r);
    putlog(QLOG_REDIRECT, "[IP:%s] request for %s to %s://%s%s", c->ip.c_str(), subject.c_str(), r.proto.c_str(),
           r.host.c_str(), r.file.c_str());
    return true;
}

}  // namespace

// ---- the new URL ----

size_t redirect_path_start(std::string_view url) {
    const size_t sep = url.find("://");
    return sep == std::string_view::npos ? url.find('/') : url.find('/', sep + 3);
}

std::string redirect_url_build(const regmatch_sub_t& match, std::string_view replace, int encode,
                               VariableMap& variables) {
    std::string url = reg_sub_parse(match, replace, variables);
    if (!(encode & (REDIRECT_ENCODE_PATH | REDIRECT_DECODE_PATH))) return url;
    const size_t slash = redirect_path_start(url);
    if (slash == std::string::npos) return url;
    const std::string_view tail = std::string_view(url).substr(slash + 1);
    std::string coded = (encode & REDIRECT_ENCODE_PATH) ? url_encode(tail) : url_decode(tail);
    return url.substr(0, slash + 1) + coded;
}

bool redirect_url_sendable(std::string_view url) {
    // Rejects URLs over REDIRECT_URL_MAX and any byte up to space or DEL, so CR, LF and spaces
    // never reach a header or request line; bytes from 0x80 up pass.
    if (url.size() > REDIRECT_URL_MAX) return false;
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte == 0x7f) return false;
    }
    return true;
}

std::optional<RewriteTarget> redirect_target_split(std::string_view url) {
    RewriteTarget target;
    // A leading "/" counts as path-only only without "://"; in every case the fragment is dropped.
    const size_t sep = url.find("://");
    std::string_view rest = url;
    if (sep != std::string_view::npos) {
        if (!scheme_valid(url.substr(0, sep))) return std::nullopt;
        target.scheme = lower(url.substr(0, sep));
        rest = url.substr(sep + 3);
    }
    if (rest.starts_with("/") && sep == std::string_view::npos) {
        target.path = rest.substr(0, rest.find('#'));
        return target;
    }
    // The host part ends at the first '/', '?' or '#'. A path that starts with '?' gets a '/' in
    // front: "h?q" gives host "h" and path "/?q".
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    path = path.substr(0, path.find('#'));
    if (!path.empty() && path.front() != '/') target.path = "/";
    target.path += path;
    // User information is cut at the last '@': "u@x@h" leaves "h".
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
        std::string_view digits = authority.substr(colon + 1);
        unsigned port = 0;
        // At most five digits, so the sum cannot overflow; "h:" and "h:0" give no target, as does
        // "h:70000".
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        for (char c : digits) {
            if (!isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) return std::nullopt;
        target.port = port;
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return std::nullopt;
    target.host = lower(authority);
    return target;
}

// ---- the section ----

RedirectSection::RedirectSection() : Section("redirect", SECTION_LOCK_RW) {
    // Registers the section as the global one and reads its present settings at once.
    redirect_section = this;
    update();
}

RedirectSection::~RedirectSection() {
    if (redirect_section == this) redirect_section = nullptr;
}

void RedirectSection::update() {
    // The rules are rebuilt from the first subsection alone, without error reporting; a rule whose
    // pattern does not compile simply never matches.
    enabled_ = globals.size() > RG_ENABLED && globals[RG_ENABLED].int_value != 0;
    rules.clear();
    rules.add_items(subsections.empty() ? nullptr : &subsections[0].items,
                    [](const Item& item) -> std::unique_ptr<Rule> { return redirect_from_item(item, nullptr); });
}

bool RedirectSection::validate(const SectionStage& stage, std::string& error) const {
    // Checks the first item list only, the one update reads, and stops at the first problem it
    // finds.
    if (stage.items.empty()) return true;
    for (const Item& item : stage.items[0]) {
        std::string problem;
        redirect_from_item(item, &problem);
        if (!problem.empty()) {
            error = "redirect: " + problem;
            return false;
        }
    }
    return true;
}

std::optional<RedirectSection::Decision> RedirectSection::decide(CONNECTION_T* c, int kind,
                                                                const std::string& subject) const {
    // The lock covers both the search and the building of the URL, since both read the rule.
    SectionReadLock hold(*this);
    if (!enabled_) return std::nullopt;
    std::optional<regmatch_sub_t> match;
    // `match` keeps the captures of the last rule the predicate accepted; it is read only when a
    // rule is found.
    const Rule* found = rules.first_match(c->profiles, Subjects{}, [&](const Rule& base) {
        const auto& rule = static_cast<const Redirect&>(base);
        if (!rule.match || !applies(rule, kind)) return false;
        // With DECODE_SUBJECT the pattern sees the percent-decoded subject, but the template still
        // gets the captures from that decoded text.
        const std::string text = (rule.encode & REDIRECT_DECODE_SUBJECT) ? url_decode(subject) : subject;
        match = reg_sub_exec(rule.match.get(), text);
        return match.has_value();
    });
    if (!found) return std::nullopt;
    const auto& rule = static_cast<const Redirect&>(*found);
    return Decision{redirect_url_build(*match, rule.replace, rule.encode, c->variables), rule.redirect, rule.port};
}

// Gives 1 only when a 302 was sent to the client; rewriting the request, rewriting the Location or
// doing nothing gives 0, and the request goes on.
int RedirectSection::redirect_do(CONNECTION_T* c, int kind) {
    if ((c->bypass & BYPASS_REDIRECTS) || !c->request) return 0;
    HEADER& r = *c->request;
    std::string subject;
    if (kind == REDIRECT_KIND_LOCATION) {
        // No response or an empty Location leaves nothing to rewrite.
        if (!c->response || c->response->location.empty()) return 0;
        subject = c->response->location;
    } else {
        // a tunnel names no URL; and one rewrite per request, so that a
        // rule whose result matches itself applies once
        if (r.type == HT_CONNECT || (c->flags & RF_REWRITTEN)) return 0;
        subject = request_subject(r);
    }
    // The rules are read under the lock; the client is answered without it.
    std::optional<Decision> decision = decide(c, kind, subject);
    if (!decision) return 0;
    std::string url = std::move(decision->url);
    // Only a 302 to the client carries the request's commands; a Location rewrite and an in-place
    // rewrite do not.
    if (kind == REDIRECT_KIND_REQUEST && decision->redirect) url = location_with_commands(c, url);
    // no response splitting, no request-line injection, no cut URL
    if (url.empty() || !redirect_url_sendable(url)) {
        putlog(QLOG_REDIRECT | QLOG_WARNING, "[IP:%s] redirect for %s not applied: unusable new URL %s",
               c->ip.c_str(), log_escape(subject.substr(0, 1024)).c_str(), log_escape(url.substr(0, 1024)).c_str());
        return 0;
    }
    if (kind == REDIRECT_KIND_LOCATION) {
        putlog(QLOG_REDIRECT, "[IP:%s] 302 redirect for %s to %s", c->ip.c_str(), subject.c_str(), url.c_str());
        // The origin's response goes on with only its Location replaced.
        c->response->location = url;
        return 0;
    }
    if (decision->redirect) {
        putlog(QLOG_REDIRECT, "[IP:%s] sent 302 redirect for request for %s to %s", c->ip.c_str(), subject.c_str(),
               url.c_str());
        redirect_send(c, url);
        return 1;
    }
    // A URL with no usable target is logged and the request is left as it was.
    if (!rewrite_in_place(c, decision->port, subject, url))
        putlog(QLOG_REDIRECT | QLOG_WARNING, "[IP:%s] rewrite for %s not applied: no target in %s", c->ip.c_str(),
               subject.c_str(), url.c_str());
    return 0;
}
