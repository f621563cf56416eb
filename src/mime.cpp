// MIME filter: allow and deny lists of host, path and content-type
// patterns, block_unlisted, the refusal and the "mime" page.
#include "mime.h"

#include "filter.h"
#include "http_header.h"
#include "log.h"
#include "process.h"
#include "request.h"
#include "stats.h"

MimeSection* mime_section = nullptr;

namespace {

enum { MF_HOST = 3, MF_FILE = 4, MF_MIME = 5, MF_TEMPLATE = 6, MF_COUNT = 7 };
enum { MG_ENABLED = 0, MG_BLOCK_UNLISTED = 1, MG_TEMPLATE = 2 };
enum { MS_ALLOW = 0, MS_DENY = 1 };
enum { COLUMN_HOST = 0, COLUMN_FILE = 1, COLUMN_MIME = 2, COLUMNS = 3 };

constexpr uint32_t BYPASS_MIME_FILTER = 0x4;

std::unique_ptr<Rule> mime_from_item(const Item& item) {
    auto rule = std::make_unique<Rule>();
    rule_head(*rule, item);
    const FieldVector& f = item.fields;
    if (f.size() < MF_COUNT) {
        rule->enabled = false;
        return rule;
    }
    rule->patterns = {f[MF_HOST].string_value, f[MF_FILE].string_value, f[MF_MIME].string_value};
    rule->template_name = f[MF_TEMPLATE].string_value;
    return rule;
}

std::unique_ptr<Policy> policy_build(const std::list<Item>* allow, const std::list<Item>* deny, std::string* error) {
    auto policy = std::make_unique<Policy>(COLUMNS);
    if (allow)
        for (const Item& item : *allow) policy->allow.add(mime_from_item(item));
    if (deny)
        for (const Item& item : *deny) policy->deny.add(mime_from_item(item));
    if (!policy->compile(error)) return nullptr;
    return policy;
}

std::string type_or(const HEADER& response, const char* missing) {
    return response.content_type.empty() ? missing : response.content_type;
}

}  // namespace

MimeSection::MimeSection() : Section("mime-filtering", SECTION_LOCK_RW) {
    mime_section = this;
    update();
}

void MimeSection::update() {
    enabled_ = globals.size() > MG_ENABLED && globals[MG_ENABLED].int_value != 0;
    template_ = globals.size() > MG_TEMPLATE ? globals[MG_TEMPLATE].string_value : "";
    std::string error;
    policy = policy_build(subsections.size() > MS_ALLOW ? &subsections[MS_ALLOW].items : nullptr,
                          subsections.size() > MS_DENY ? &subsections[MS_DENY].items : nullptr, &error);
    if (!policy) {
        putlog(QLOG_ERROR | QLOG_MIMEFILTER, "mime filter: %s; no rules in force", error.c_str());
        policy = std::make_unique<Policy>(COLUMNS);
    }
    policy->deny_by_default = globals.size() > MG_BLOCK_UNLISTED && globals[MG_BLOCK_UNLISTED].int_value != 0;
}

bool MimeSection::validate(const SectionStage& stage, std::string& error) const {
    auto items = [&](size_t index) { return stage.items.size() > index ? &stage.items[index] : nullptr; };
    if (policy_build(items(MS_ALLOW), items(MS_DENY), &error)) return true;
    error = "mime-filtering: " + error;
    return false;
}

const Rule* MimeSection::check(CONNECTION_T* c) const {
    if (!policy_active(enabled_, c, BYPASS_MIME_FILTER) || !c->request || !c->response) return nullptr;
    const HEADER& request = *c->request;
    const HEADER& response = *c->response;
    std::optional<std::string_view> type;
    if (!response.content_type.empty()) type = response.content_type;
    const std::string host = filter_host(request.host);
    return policy->decide(c->profiles, Subjects{std::string_view(host), std::string_view(request.file), type});
}

int MimeSection::check_and_block(CONNECTION_T* c) {
    SectionReadLock hold(*this);
    const Rule* rule = check(c);
    if (!rule) return 1;
    const HEADER& request = *c->request;
    const std::string reason = type_or(*c->response, "(none)");
    putlog(QLOG_MIMEFILTER, "blocked: mime-type %s from %s%s", reason.c_str(), request.host.c_str(),
           request.file.c_str());
    putlog(QLOG_MIMEFILTER, "blocked: [IP: %s] %s", c->ip.c_str(), reason.c_str());
    policy_refuse(c, Refusal{refusal_template(*rule, template_), "MiMe Filter", reason, "mime-filter", reason,
                             {{"MIME", type_or(*c->response, "(UNKNOWN)")}}});
    return 0;
}

void MimeSection::check_show(CONNECTION_T* c) {
    SectionReadLock hold(*this);
    const HEADER& r = *c->request;
    const Rule* decided = check(c);
    // The page is the proxy's own answer; the origin's header is kept for
    // the log entry.
    std::unique_ptr<HEADER> response = std::move(c->response);
    policy_show(c, "MIME filter match for " + r.host + r.file, decided, policy->default_rule, 205);
    c->response = std::move(response);
}

bool mime_response_check(CONNECTION_T* c) {
    if (!mime_section) return false;
    if (url_command_present(c, "mime")) {
        c->keepalive_server = 0;
        mime_section->check_show(c);
        return true;
    }
    if (mime_section->check_and_block(c)) return false;
    c->keepalive_server = 0;
    const HEADER& response = *c->response;
    c->entry.size = c->download_size;
    if (!response.mime_type.empty()) {
        c->entry.mime = response.mime_type;
        statincr_mimes(c->atom, response.mime_type);
    }
    if (!c->request->user_agent.empty()) c->entry.user_agent = c->request->user_agent;
    if (!c->request->referer.empty()) c->entry.referer = c->request->referer;
    return true;
}
