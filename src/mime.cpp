// MIME filter: allow and deny lists of host, path and content-type
// patterns, block_unlisted, the refusal and the "mime" page.
#include "mime.h"

#include <algorithm>

#include "connection.h"
#include "exchange.h"
#include "filter.h"
#include "http_header.h"
#include "log.h"
#include "mime_sniff.h"
#include "misc.h"
#include "reply.h"
#include "stats.h"
#include "urlcommand.h"

// Set by the MimeSection constructor; while it is null, mime_response_check lets every response
// pass without looking at it.
MimeSection* mime_section = nullptr;

namespace {

// Item fields 3 to 6 hold the host, path and content-type patterns and the template name; MF_COUNT
// is the field count handed to rule_head.
enum { MF_HOST = 3, MF_FILE = 4, MF_MIME = 5, MF_TEMPLATE = 6, MF_COUNT = 7 };
enum { MG_ENABLED = 0, MG_BLOCK_UNLISTED = 1, MG_TEMPLATE = 2 };
enum { MS_ALLOW = 0, MS_DENY = 1 };
// Column order of Rule::patterns; mime_from_item fills it and check() builds Subjects in this same
// order, so the three must change together.
enum { COLUMN_HOST = 0, COLUMN_FILE = 1, COLUMN_MIME = 2, COLUMNS = 3 };

std::unique_ptr<Rule> mime_from_item(const Item& item) {
    auto rule = std::make_unique<Rule>();
    // When rule_head refuses the item, the rule is returned as rule_head left it, with no patterns
    // or template set.
    if (!rule_head(*rule, item, MF_COUNT)) return rule;
    const FieldVector& f = item.fields;
    rule->patterns = {f[MF_HOST].string_value, f[MF_FILE].string_value, f[MF_MIME].string_value};
    rule->template_name = f[MF_TEMPLATE].string_value;
    return rule;
}

// Every type the response declares: each member of each Content-Type line
// the client would get, and the field itself (a header-filter insert sets
// only the field). A browser takes any of them, so each is judged.
std::vector<std::string> declared_types(const HEADER& response) {
    // Duplicates are dropped, so lines "text/html, text/plain" plus a content_type of "text/html"
    // give {"text/html", "text/plain"}.
    std::vector<std::string> types;
    auto add = [&types](std::string_view value) {
        for (std::string& type : content_type_split(value))
            if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(std::move(type));
    };
    // With HDR_FILTERED set, the header filter has rewritten the lines, and the client gets
    // filtered_headers, not the origin's.
    const auto& lines = (response.flags & HDR_FILTERED) ? response.filtered_headers : response.headers;
    for (const HTTP_HEADER& line : lines)
        if (iequals(line.name, "Content-Type")) add(line.value);
    add(response.content_type);
    return types;
}

// No declared type a browser would go by: it sniffs the body instead.
bool types_unusable(const std::vector<std::string>& types) {
    // all_of is true on an empty list, so a response with no Content-Type at all counts as
    // unusable and may be sniffed.
    return std::all_of(types.begin(), types.end(), [](const std::string& t) { return content_type_unknown(t); });
}

bool has_type_pattern(const RuleList& list) {
    return std::any_of(list.rules().begin(), list.rules().end(),
                       [](const auto& rule) { return !rule->patterns[COLUMN_MIME].empty(); });
}

}  // namespace

MimeSection::MimeSection() : Section("mime-filtering", SECTION_LOCK_RW) {
    mime_section = this;
    update();
}

void MimeSection::update() {
    // The size checks let a section with fewer globals fall back to disabled, an empty template
    // and no unlisted mode.
    enabled_ = globals.size() > MG_ENABLED && globals[MG_ENABLED].int_value != 0;
    template_ = globals.size() > MG_TEMPLATE ? globals[MG_TEMPLATE].string_value : "";
    policy = policy_in_force(COLUMNS, subsections.size() > MS_ALLOW ? &subsections[MS_ALLOW].items : nullptr,
                             subsections.size() > MS_DENY ? &subsections[MS_DENY].items : nullptr, mime_from_item,
                             QLOG_MIMEFILTER, "mime filter");
    // Set after policy_in_force returns, so it overrides whatever default the built policy had.
    policy->deny_by_default = globals.size() > MG_BLOCK_UNLISTED && globals[MG_BLOCK_UNLISTED].int_value != 0;
    // Without any content-type pattern, no rule can depend on a sniffed type, so wants_body_start
    // never asks for body bytes.
    type_rules_ = has_type_pattern(policy->allow) || has_type_pattern(policy->deny);
}

bool MimeSection::validate(const SectionStage& stage, std::string& error) const {
    auto items = [&](size_t index) { return stage.items.size() > index ? &stage.items[index] : nullptr; };
    // Builds the policy from the staged items only to test them; the result is not installed here.
    if (policy_build(COLUMNS, items(MS_ALLOW), items(MS_DENY), mime_from_item, &error, false)) return true;
    error = "mime-filtering: " + error;
    return false;
}

bool MimeSection::wants_body_start(CONNECTION_T* c) const {
    SectionReadLock hold(*this);
    // The cheap tests run first, so declared_types is only built when sniffing could matter.
    return type_rules_ && c->response && policy_active(enabled_, c, BYPASS_MIME_FILTER) &&
           types_unusable(declared_types(*c->response));
}

const Rule* MimeSection::check(CONNECTION_T* c, const std::string& sniffed, std::string* judged) const {
    if (!policy_active(enabled_, c, BYPASS_MIME_FILTER) || !c->request || !c->response) return nullptr;
    // Without a deny rule or the unlisted mode nothing is refused.
    if (!policy->deny_by_default && policy->deny.rules().empty()) return nullptr;
    const HEADER& request = *c->request;
    std::vector<std::string> types = declared_types(*c->response);
    if (!sniffed.empty() && types_unusable(types) &&
        std::find(types.begin(), types.end(), sniffed) == types.end())
        types.push_back(sniffed);
    const std::string host = filter_host(request.host);
    auto decide = [&](std::optional<std::string_view> type) {
        return policy->decide(c->profiles, Subjects{std::string_view(host), std::string_view(request.file), type});
    };
    // No declared and no sniffed type: the policy decides with no type, and `judged` stays
    // untouched, so check_and_block reports "(none)".
    if (types.empty()) return decide(std::nullopt);
    for (const std::string& type : types) {
        // Order is header lines, then the content_type field, then the sniffed type; the first one
        // blocked wins.
        if (const Rule* rule = decide(std::string_view(type))) {
            if (judged) *judged = type;
            return rule;
        }
    }
    return nullptr;
}

int MimeSection::check_and_block(CONNECTION_T* c, const std::string& sniffed) {
    SectionReadLock hold(*this);
    std::string type;
    const Rule* rule = check(c, sniffed, &type);
    // Returns 1 (pass) here; 0 below only after the refusal was sent.
    if (!rule) return 1;
    const HEADER& request = *c->request;
    const std::string reason = type.empty() ? "(none)" : type;
    putlog(QLOG_MIMEFILTER, "blocked: mime-type %s from %s%s", reason.c_str(), request.host.c_str(),
           request.file.c_str());
    putlog(QLOG_MIMEFILTER, "blocked: [IP: %s] %s", c->ip.c_str(), reason.c_str());
    refuse(c, Refusal{refusal_template(*rule, template_), "MiMe Filter", reason, "mime-filter", reason,
                             {{"MIME", type.empty() ? "(UNKNOWN)" : type}}});
    return 0;
}

void MimeSection::check_show(CONNECTION_T* c, const std::string& sniffed) {
    SectionReadLock hold(*this);
    const HEADER& r = *c->request;
    const Rule* decided = check(c, sniffed);
    // The page is the proxy's own answer; the origin's header is kept for
    // the log entry.
    std::unique_ptr<HEADER> response = std::move(c->response);
    policy_show(c, "MIME filter match for " + r.host + r.file, decided, policy->default_rule, 205);
    // The origin header is put back after the page is sent, so the log entry still sees it.
    c->response = std::move(response);
}

bool mime_response_check(CONNECTION_T* c) {
    if (!mime_section) return false;
    // Read outside the section lock: the first bytes may take a moment.
    const std::string sniffed = mime_section->wants_body_start(c) ? mime_sniff(response_body_start(c)) : "";
    // The "mime" command comes before the verdict, so the page is shown even for a response the
    // filter would block.
    if (url_command_present(c, "mime")) {
        c->keepalive_server = 0;
        mime_section->check_show(c, sniffed);
        return true;
    }
    // A nonzero result means pass: the exchange carries on and the body is relayed.
    if (mime_section->check_and_block(c, sniffed)) return false;
    // The body was never read, so the server connection cannot carry another request.
    c->keepalive_server = 0;
    const HEADER& response = *c->response;
    c->entry.size = c->download_size;
    // Only non-empty values overwrite what the log entry already holds.
    if (!response.mime_type.empty()) {
        c->entry.mime = response.mime_type;
    }
    if (!c->request->user_agent.empty()) c->entry.user_agent = c->request->user_agent;
    if (!c->request->referer.empty()) c->entry.referer = c->request->referer;
    return true;
}
