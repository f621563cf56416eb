// Limits: the rule records and their totals, the admission of a request,
// what it holds on the totals while it runs and the settlement at its
// end, the reset timer and the "limits" page.
#include "limit.h"

#include <algorithm>
#include <optional>

#include "connection.h"
#include "escape.h"
#include "exchange.h"
#include "filebuf.h"
#include "http_header.h"
#include "log.h"
#include "misc.h"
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

void limit_refuse(CONNECTION_T* c, const std::string& page, const char* type, const char* detail) {
    putlog(QLOG_LIMITS, "blocked: %s", detail);
    // a chunked body cannot be skipped: the connection ends with the answer
    if (c->request && c->request->chunked) c->keepalive_client = 0;
    refuse(c, Refusal{page, "User Limits", type, "limit_section", detail, {{"LIMIT_TYPE", type}}});
}

void variable_put(CONNECTION_T* c, const char* name, uint64_t value) {
    c->variables.erase(name);
    c->variables[name] = std::to_string(value);
}

// The allowance a rule leaves (`used` by everyone else), and whether it is
// below the request's.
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

// ---- what a request holds on the totals ----

bool counted(const Limit& rule) { return rule.counts() && !(rule.options & LIMIT_UNCOUNTED); }

// One more request on the totals, unless the count is spent.
bool request_take(LimitTotals& totals, uint64_t max) {
    uint64_t n = totals.requests.load();
    do {
        if (n >= max) return false;
    } while (!totals.requests.compare_exchange_weak(n, n + 1));
    return true;
}

// The claim of the ticket on these totals, taken out of the ticket.
std::optional<LimitClaim> claim_take(LimitTicket& ticket, const LimitTotals* totals) {
    auto it = std::find_if(ticket.claims.begin(), ticket.claims.end(),
                           [totals](const LimitClaim& claim) { return claim.totals.get() == totals; });
    if (it == ticket.claims.end()) return std::nullopt;
    LimitClaim claim = std::move(*it);
    ticket.claims.erase(it);
    return claim;
}

// A new claim of the request on the rule: its request count, and the bytes
// the request has already sent (a rule that applies only once the user is
// known joins after the body was read). Nullopt when the count is spent.
std::optional<LimitClaim> claim_open(const Limit& rule, const CONNECTION_T* c) {
    LimitClaim claim;
    claim.totals = rule.totals;
    claim.download_limit = rule.download_limit;
    claim.upload_limit = rule.upload_limit;
    claim.count_cached = (rule.options & LIMIT_COUNT_CACHED) != 0;
    if (rule.max_requests) {
        if (!request_take(*claim.totals, rule.max_requests)) return std::nullopt;
        claim.requested = true;
    }
    if (claim.upload_limit && c->upload_size) {
        claim.totals->uploaded += c->upload_size;
        claim.uploaded = c->upload_size;
    }
    return claim;
}

// Moves a total from what was held on it to the real figure. The totals
// hold at least what the claim put on them: they are replaced, never
// cleared.
void total_settle(std::atomic<uint64_t>& total, uint64_t held, uint64_t real) {
    if (real >= held)
        total += real - held;
    else
        total -= held - real;
}

void claim_release(const LimitClaim& claim) {
    total_settle(claim.totals->downloaded, claim.downloaded, 0);
    total_settle(claim.totals->uploaded, claim.uploaded, 0);
    if (claim.requested) claim.totals->requests -= 1;
}

void ticket_release(LimitTicket& ticket) {
    for (const LimitClaim& claim : ticket.claims) claim_release(claim);
    ticket.claims.clear();
}

// What the rest of the rule's requests have on a total.
uint64_t others(const std::atomic<uint64_t>& total, uint64_t held) { return total.load() - held; }

// Puts the claim's share of `total` on the rule's total when the sum stays
// within the limit; `put` gets what was added. False with `left` (the room
// the others leave) when it does not fit.
bool claim_hold(std::atomic<uint64_t>& sum, uint64_t& held, uint64_t limit, uint64_t total, bool charge,
                uint64_t& put, uint64_t& left) {
    put = 0;
    const uint64_t need = total > held ? total - held : 0;
    uint64_t now = sum.load();
    for (;;) {
        const uint64_t used = now - held;
        if (used > limit || total > limit - used) {
            left = std::min(left, used >= limit ? 0 : limit - used);
            return false;
        }
        if (!charge || need == 0) return true;
        if (sum.compare_exchange_weak(now, now + need)) break;
    }
    held += need;
    put = need;
    return true;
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
    LimitTicket& ticket = c->limit_ticket;
    if (exempt(c)) {
        rate_set(c, nullptr);
        ticket_release(ticket);
        return false;
    }
    std::string refusal_page;
    bool blocked = false;
    {
        SectionReadLock hold(*this);
        if (!on || (c->bypass & BYPASS_LIMITS)) {
            rate_set(c, nullptr);
            ticket_release(ticket);
            return false;
        }
        bool matched = false;
        const Limit* throttle = nullptr;
        std::vector<LimitClaim> held;  // the claims on the rules matched now
        const Rule* refusing = records->first_match(c->profiles, Subjects{}, [&](const Rule& base) {
            const Limit& rule = limit_of(base);
            if (!rule.window.contains(now)) return false;
            matched = true;
            if (rule.block) return true;
            // A request checked again keeps the count it took the first time.
            std::optional<LimitClaim> claim = claim_take(ticket, rule.totals.get());
            if (!claim && counted(rule)) {
                claim = claim_open(rule, c);
                if (!claim) return true;
            }
            const uint64_t own_down = claim ? claim->downloaded : 0, own_up = claim ? claim->uploaded : 0;
            allowance_apply(c, rule.download_limit, others(rule.totals->downloaded, own_down), c->download_left,
                            "DOWNLOADLIMIT");
            allowance_apply(c, rule.upload_limit, others(rule.totals->uploaded, own_up), c->upload_limit,
                            "UPLOADLIMIT");
            if (claim) held.push_back(std::move(*claim));
            if (rule.options & LIMIT_COUNT_CACHED) c->flags |= RF_LIMITED;
            // The lowest rate wins; a rule without a rate lifts no other's.
            if (rule.rate && (!throttle || rule.rate < throttle->rate)) throttle = &rule;
            return false;
        });
        if (refusing) {
            // The request has happened: what it holds stays until it ends.
            for (LimitClaim& claim : held) ticket.claims.push_back(std::move(claim));
            blocked = limit_of(*refusing).block;
            refusal_page = refusal_template(*refusing, "");
        } else {
            // Rules the request no longer matches (its profiles changed
            // once the user was known) get their share back.
            ticket_release(ticket);
            ticket.claims = std::move(held);
            rate_set(c, throttle);
            if (matched) {
                putlog(QLOG_DEBUG | QLOG_LIMITS, "transfer download limit: %llu",
                       static_cast<unsigned long long>(c->download_left));
                putlog(QLOG_DEBUG | QLOG_LIMITS, "transfer upload limit: %llu",
                       static_cast<unsigned long long>(c->upload_limit));
                if (throttle) putlog(QLOG_DEBUG | QLOG_LIMITS, "transfer download rate: %u", throttle->rate);
            }
            return false;
        }
    }
    // The page goes out without the section lock.
    if (blocked)
        limit_refuse(c, refusal_page, "Time Limits", "time limit restrictions");
    else
        limit_refuse(c, refusal_page, "Max Requests", "max-requests restrictions");
    return true;
}

void LimitSection::update(CONNECTION_T* c) {
    LimitTicket& ticket = c->limit_ticket;
    // Traffic served from a cached copy costs the origin link nothing.
    const bool fetched = !serving_cached_copy(c);
    for (const LimitClaim& claim : ticket.claims) {
        const bool downloads = claim.download_limit && (fetched || claim.count_cached);
        total_settle(claim.totals->downloaded, claim.downloaded, downloads ? c->download_size : 0);
        total_settle(claim.totals->uploaded, claim.uploaded, claim.upload_limit ? c->upload_size : 0);
    }
    ticket.claims.clear();
}

void LimitSection::reset(const struct tm& now) {
    // Nothing to clear without totals: no write lock every second for nothing.
    if (!counting) return;
    auto stale = [&now](const Limit& rule) {
        const LimitTotals& t = *rule.totals;
        return rule.enabled && (t.downloaded || t.uploaded || t.requests) && !rule.window.contains(now);
    };
    {
        SectionReadLock hold(*this);
        const auto& list = records->rules();
        if (std::none_of(list.begin(), list.end(), [&](const auto& r) { return stale(limit_of(*r)); })) return;
    }
    SectionWriteLock hold(*this);
    for (const auto& base : records->rules()) {
        const Limit& rule = limit_of(*base);
        // Requests still running settle on the totals they hold.
        if (stale(rule)) rule.totals = std::make_shared<LimitTotals>();
    }
}

void limits_reset(void*) {
    if (limit_section) limit_section->reset(local_clock());
}

void limits_account(CONNECTION_T* c) {
    if (limit_section) limit_section->update(c);
}

bool limits_hold(CONNECTION_T* c, LimitDirection direction, uint64_t total, uint64_t* left) {
    std::vector<LimitClaim>& claims = c->limit_ticket.claims;
    const bool download = direction == LimitDirection::download;
    const bool cached = download && serving_cached_copy(c);
    std::vector<uint64_t> put(claims.size(), 0);
    uint64_t room = UNLIMITED;
    for (size_t i = 0; i < claims.size(); ++i) {
        LimitClaim& claim = claims[i];
        const uint64_t limit = download ? claim.download_limit : claim.upload_limit;
        if (!limit) continue;
        std::atomic<uint64_t>& sum = download ? claim.totals->downloaded : claim.totals->uploaded;
        uint64_t& held = download ? claim.downloaded : claim.uploaded;
        if (claim_hold(sum, held, limit, total, !cached || claim.count_cached, put[i], room)) continue;
        // Nothing of a refused hold stays on the others.
        for (size_t j = 0; j < i; ++j) {
            LimitClaim& back = claims[j];
            (download ? back.totals->downloaded : back.totals->uploaded) -= put[j];
            (download ? back.downloaded : back.uploaded) -= put[j];
        }
        if (left) *left = room;
        return false;
    }
    return true;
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
