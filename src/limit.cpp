// Limits: the rule records and their totals, the checks at the start of a
// request, the accounting after it, the reset timer and the "limits" page.
#include "limit.h"

#include <algorithm>

#include "escape.h"
#include "filebuf.h"
#include "http_header.h"
#include "log.h"
#include "misc.h"
#include "process.h"
#include "interface.h"
#include "profile.h"
#include "reply.h"
#include "socket.h"

LimitSection* limit_section = nullptr;

namespace {

enum : size_t {
    LF_BLOCK = 3, LF_TEMPLATE, LF_MONTH, LF_DOWNLOAD = 10, LF_UPLOAD, LF_MAX_REQUESTS, LF_RATE, LF_TIME_MATCH,
    LF_OPTIONS, LF_COUNT
};

constexpr uint64_t UNLIMITED = ~0ULL;

std::unique_ptr<Limit> limit_from_item(const Item& item) {
    auto rule = std::make_unique<Limit>();
    rule_head(*rule, item);
    const FieldVector& f = item.fields;
    if (f.size() < LF_COUNT) {
        putlog(QLOG_ERROR | QLOG_LIMITS, "limits: rule %d has %zu fields; skipped", item.id, f.size());
        rule->enabled = false;
        return rule;
    }
    rule->block = f[LF_BLOCK].int_value != 0;
    rule->template_name = f[LF_TEMPLATE].string_value;
    rule->window = time_window_from_fields(f, LF_MONTH, LF_TIME_MATCH);
    rule->download_limit = f[LF_DOWNLOAD].long_value;
    rule->upload_limit = f[LF_UPLOAD].long_value;
    rule->max_requests = f[LF_MAX_REQUESTS].uint_value;
    // A bucket counts in 32 bits: a larger rate is as good as none, never a small one.
    rule->rate = static_cast<uint32_t>(std::min<uint64_t>(f[LF_RATE].long_value, UINT32_MAX));
    rule->options = f[LF_OPTIONS].int_value;
    if (rule->rate && (rule->options & LIMIT_SHARED_RATE)) rule->shared_bucket.assign(rule->rate);
    return rule;
}

const Limit& limit_of(const Rule& rule) { return static_cast<const Limit&>(rule); }

// The client's download bucket: the chosen rule's shared one, or a new one
// of its rate for this connection alone; none without a rule.
void rate_set(CONNECTION_T* c, const Limit* rule) {
    if (!c->client) return;
    if (!rule) {
        c->client->SetRate(nullptr, nullptr);
        return;
    }
    if (LimitGroup* shared = rule->shared_bucket.get()) {
        c->client->SetRate(nullptr, shared);
        return;
    }
    BucketRef own(rule->rate);
    c->client->SetRate(nullptr, own.get());
}

void limit_refuse(CONNECTION_T* c, const Limit& rule, const char* type, const char* detail) {
    putlog(QLOG_LIMITS, "blocked: %s", detail);
    // a chunked body cannot be skipped: the connection ends with the answer
    if (c->request && c->request->chunked) c->keepalive_client = 0;
    refuse(c, Refusal{refusal_template(rule, ""), "User Limits", type, "limit_section", detail,
                      {{"LIMIT_TYPE", type}}});
}

void variable_put(CONNECTION_T* c, const char* name, uint64_t value) {
    c->variables.erase(name);
    c->variables[name] = std::to_string(value);
}

// The allowance a rule leaves, and whether it is below the request's.
void allowance_apply(CONNECTION_T* c, uint64_t limit, uint64_t used, uint64_t& allowance, const char* variable) {
    if (!limit) return;
    const uint64_t left = used >= limit ? 0 : limit - used;
    if (left >= allowance) return;
    allowance = left;
    variable_put(c, variable, limit);
}

// Requests for the web interface are never limited. The test re-marks an
// origin-form request as proxy-form, which is the admission step's to do.
bool exempt(CONNECTION_T* c) {
    if (!c->request) return true;
    const unsigned type = c->request->type;
    const bool interface = isthis_interface_request(c);
    c->request->type = type;
    return interface;
}

}  // namespace

// ---- rate buckets ----

void BucketRef::assign(unsigned rate) {
    release();
    group = new LimitGroup(rate);
}

void BucketRef::release() {
    if (!group) return;
    pthread_mutex_lock(&atomlock);
    const bool last = group->Delete();
    pthread_mutex_unlock(&atomlock);
    if (last) delete group;
    group = nullptr;
}

// ---- the section ----

LimitSection::LimitSection() : Section("limits", SECTION_LOCK_RW), records(std::make_unique<RuleList>(0)) {
    limit_section = this;
    update();
}

LimitSection::~LimitSection() {
    if (limit_section == this) limit_section = nullptr;
}

void LimitSection::update() {
    on = globals.empty() || globals[0].int_value != 0;
    // New records start with empty totals: a reload starts every count afresh.
    records = std::make_unique<RuleList>(0);
    bool any = false;
    if (!subsections.empty())
        for (const Item& item : subsections[0].items) {
            std::unique_ptr<Limit> rule = limit_from_item(item);
            any = any || (rule->enabled && rule->counts() && !(rule->options & LIMIT_UNCOUNTED));
            records->add(std::move(rule));
        }
    counting = any;
}

bool LimitSection::check_and_block(CONNECTION_T* c, const struct tm& now) {
    c->download_left = UNLIMITED;
    c->upload_limit = UNLIMITED;
    if (exempt(c)) {
        rate_set(c, nullptr);
        return false;
    }
    SectionReadLock hold(*this);
    if (!on || (c->bypass & BYPASS_LIMITS)) {
        rate_set(c, nullptr);
        return false;
    }
    bool matched = false;
    const Limit* throttle = nullptr;
    const Rule* refusing = records->first_match(c->profiles, Subjects{}, [&](const Rule& base) {
        const Limit& rule = limit_of(base);
        if (!rule.window.contains(now)) return false;
        matched = true;
        if (rule.block) return true;
        if (rule.max_requests && rule.requests >= rule.max_requests) return true;
        allowance_apply(c, rule.download_limit, rule.downloaded, c->download_left, "DOWNLOADLIMIT");
        allowance_apply(c, rule.upload_limit, rule.uploaded, c->upload_limit, "UPLOADLIMIT");
        if (rule.options & LIMIT_COUNT_CACHED) c->flags |= RF_LIMITED;
        // The lowest rate wins; a rule without a rate lifts no other's.
        if (rule.rate && (!throttle || rule.rate < throttle->rate)) throttle = &rule;
        return false;
    });
    if (refusing) {
        const Limit& rule = limit_of(*refusing);
        if (rule.block)
            limit_refuse(c, rule, "Time Limits", "time limit restrictions");
        else
            limit_refuse(c, rule, "Max Requests", "max-requests restrictions");
        return true;
    }
    rate_set(c, throttle);
    if (matched) {
        putlog(QLOG_DEBUG | QLOG_LIMITS, "transfer download limit: %llu",
               static_cast<unsigned long long>(c->download_left));
        putlog(QLOG_DEBUG | QLOG_LIMITS, "transfer upload limit: %llu", static_cast<unsigned long long>(c->upload_limit));
        if (throttle) putlog(QLOG_DEBUG | QLOG_LIMITS, "transfer download rate: %u", throttle->rate);
    }
    return false;
}

void LimitSection::update(CONNECTION_T* c, const struct tm& now) {
    if (exempt(c) || (c->bypass & BYPASS_LIMITS)) return;
    SectionWriteLock hold(*this);
    if (!on) return;
    // Traffic served from a cached copy costs the origin link nothing.
    const bool fetched = !c->cache || (c->flags & RF_CACHE_STORE);
    records->each_candidate(c->profiles, Subjects{}, [&](const Rule& base) {
        const Limit& rule = limit_of(base);
        if ((rule.options & LIMIT_UNCOUNTED) || !rule.window.contains(now)) return;
        if (rule.download_limit && (fetched || (rule.options & LIMIT_COUNT_CACHED))) rule.downloaded += c->download_size;
        if (rule.upload_limit) rule.uploaded += c->upload_size;
        if (rule.max_requests) ++rule.requests;
    });
}

void LimitSection::reset(const struct tm& now) {
    // Nothing to clear without totals: no write lock every second for nothing.
    if (!counting) return;
    auto stale = [&now](const Limit& rule) {
        return rule.enabled && (rule.downloaded || rule.uploaded || rule.requests) && !rule.window.contains(now);
    };
    {
        SectionReadLock hold(*this);
        const auto& list = records->rules();
        if (std::none_of(list.begin(), list.end(), [&](const auto& r) { return stale(limit_of(*r)); })) return;
    }
    SectionWriteLock hold(*this);
    for (const auto& base : records->rules()) {
        const Limit& rule = limit_of(*base);
        if (!stale(rule)) continue;
        rule.downloaded = rule.uploaded = rule.requests = 0;
    }
}

void limits_reset(void*) {
    if (limit_section) limit_section->reset(local_clock());
}

void limits_account(CONNECTION_T* c) {
    if (limit_section) limit_section->update(c);
}

// ---- the "limits" page ----

namespace {

std::string allowance_text(uint64_t allowance) { return allowance == UNLIMITED ? "Unlimited" : filesize(allowance); }

}  // namespace

void transfer_limit_refuse(CONNECTION_T* c, bool upload, uint64_t left, uint64_t size) {
    const std::string limit = std::to_string(left);
    refuse(c, {.template_name = upload ? "uploadlimit" : "downloadlimit",
               .filter_variable = upload ? "Upload Limits" : "Download Limits", .reason_variable = limit,
               .log_filter = "limit_section", .log_reason = limit,
               .extra = {{"LIMIT_TYPE", upload ? "Upload Limit" : "Download Limit"},
                         {upload ? "UPLOADLIMIT" : "DOWNLOADLIMIT", limit}},
               .code = 200, .close = true});
    c->entry.size = size;
}

void limits_show(CONNECTION_T* c) {
    const HEADER& r = *c->request;
    const std::string title = html_escape("Transfer limits for " + r.host + r.file);
    Filebuf page;
    page_frame_open(c, page, title);
    page.Add("<table class=\"outerTable\" id=\"limits_show_0\"><tr><td>\n");
    page.Add("<table class=\"list\" id=\"limits_show_1\">\n<caption>" + title + "</caption>\n");
    page.Add("<tr><td>Download limit</td><td>" + allowance_text(c->download_left) + "</td></tr>\n");
    page.Add("<tr><td>Upload limit</td><td>" + allowance_text(c->upload_limit) + "</td></tr>\n");
    page.Add("</table>\n</td></tr></table>\n");
    page_frame_close(page);
    own_page_send(c, page);
}
