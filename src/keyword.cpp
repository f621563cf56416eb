// Keyword filter: weighted content-type and body patterns compiled into one
// multi-pattern database per column, the score of a body (whole, or block
// by block while it is relayed), the refusal and the "score" page.
#include "keyword.h"

#include <climits>
#include <cstdint>

#include "connection.h"
#include "escape.h"
#include "filebuf.h"
#include "http_header.h"
#include "interface.h"
#include "log.h"
#include "misc.h"
#include "modules.h"
#include "reply.h"
#include "urlcommand.h"

// Set by the section's constructor and cleared by its destructor; each processor and hook below
// returns 0 while it is null.
KeywordSection* keyword_section = nullptr;

namespace {

// Item fields after the conventional head.
enum { KF_MIME = 3, KF_KEYWORD = 4, KF_SCORE = 5, KF_COUNT = 6 };
// Global fields.
enum { KG_ENABLED = 0, KG_THRESHOLD = 1, KG_TEMPLATE = 2, KG_REFUSE_OVERSIZE = 3 };
// Pattern columns.
enum { COLUMN_MIME = 0, COLUMN_BODY = 1, COLUMNS = 2 };

// The content-type text goes to pattern column 0 and the body text to column 1, matching
// COLUMN_MIME and COLUMN_BODY, and field 5 gives the points.
std::unique_ptr<Rule> keyword_from_item(const Item& item) {
    auto rule = std::make_unique<Keyword>();
    // When rule_head refuses the item, the rule is still returned, with no patterns set here and
    // its score left at 0.
    if (!rule_head(*rule, item, KF_COUNT)) return rule;
    const FieldVector& f = item.fields;
    rule->patterns = {f[KF_MIME].string_value, f[KF_KEYWORD].string_value};
    rule->score = f[KF_SCORE].int_value;
    return rule;
}

// update() keeps the result and validate() only tests it. A null list compiles to an empty set; a
// pattern that does not compile gives null with `error` filled.
std::unique_ptr<RuleList> rules_build(const std::list<Item>* items, std::string* error) {
    auto rules = std::make_unique<RuleList>(COLUMNS);
    rules->stream_column(COLUMN_BODY);  // bodies too large to buffer are scanned as they pass
    if (items)
        for (const Item& item : *items) rules->add(keyword_from_item(item));
    if (!rules->compile(error)) return nullptr;
    return rules;
}

// Says at load which body patterns the multi-pattern engine could not take.
void log_engines(const RuleList& rules) {
    const PatternSet& body = rules.column(COLUMN_BODY);
    for (size_t i = 0; i < body.size(); ++i)
        if (!body.native(i))
            putlog(QLOG_KEYWORD, "pattern %.200s runs on the backtracking engine", body.text(i).c_str());
    putlog(QLOG_KEYWORD | QLOG_DEBUG, "%zu rules, %zu body patterns: %zu in one multi-pattern scan",
           rules.rules().size(), body.size(), body.native_count());
}

// Totals are summed in 64 bits and clamped here, so many large scores cannot wrap: two rules of
// INT_MAX points give INT_MAX, not a negative score.
int clamp_score(int64_t total) {
    if (total > INT_MAX) return INT_MAX;
    if (total < INT_MIN) return INT_MIN;
    return static_cast<int>(total);
}

std::string_view content_type_of(const CONNECTION_T* c) {
    // A response without a type is matched as the empty text.
    return c->response ? std::string_view(c->response->content_type) : std::string_view();
}

// A slot hit in either scan counts; only slots present in both vectors are touched.
void hits_merge(std::vector<unsigned char>& into, const std::vector<unsigned char>& more) {
    for (size_t i = 0; i < into.size() && i < more.size(); ++i) into[i] |= more[i];
}

}  // namespace

// ---- scoring while relaying ----

KeywordStream::KeywordStream(CONNECTION_T* c, std::shared_ptr<const RuleList> rules, std::vector<Weight> weights,
                             int threshold)
    : connection_(c),
      rules_(std::move(rules)),
      weights_(std::move(weights)),
      threshold_(threshold),
      inflate_(c->response ? std::string_view(c->response->content_encoding) : std::string_view()),
      normaliser_(content_type_of(c)),
      raw_(rules_->column(COLUMN_BODY)),
      text_(rules_->column(COLUMN_BODY)) {
    // Only a declared Content-Length sets the length; without one, or with 0, length_ stays 0 and
    // the body ends only through finish().
    if (c->response && (c->response->flags & HDR_CONTENT_LENGTH)) length_ = c->response->content_length;
}

bool KeywordStream::feed(std::string_view block) {
    // Once blocked or finished, blocks are no longer scanned: true after a clean finish, false
    // after a block.
    if (blocked_ || finished_) return !blocked_;
    // The block is decoded by the response's content encoding, and each decoded piece it yields,
    // however many, goes through scan().
    inflate_.Update(block, [this](std::string_view decoded) { scan(decoded); });
    // Encoded bytes are counted, since Content-Length counts the body as relayed: with a length of
    // 1000, blocks of 600 and 400 make the second feed end the body.
    fed_ += block.size();
    // Its end is scored before the last block goes.
    if (length_ > 0 && fed_ >= length_) return finish();
    return verdict();
}

bool KeywordStream::finish() {
    if (blocked_ || finished_) return !blocked_;
    finished_ = true;
    piece_.clear();
    normaliser_.finish(piece_);
    text_.feed(piece_);
    raw_.finish();
    text_.finish();
    return verdict();
}

void KeywordStream::scan(std::string_view decoded) {
    raw_.feed(decoded);
    piece_.clear();
    normaliser_.feed(decoded, piece_);
    text_.feed(piece_);
}

bool KeywordStream::verdict() {
    const std::vector<unsigned char>& raw = raw_.hits();
    const std::vector<unsigned char>& text = text_.hits();
    int64_t total = 0;
    for (const Weight& w : weights_)
        if (w.slot < 0 || raw[w.slot] || text[w.slot]) total += w.score;
    score_ = clamp_score(total);
    // A score of 0 never blocks, whatever the threshold; otherwise equal blocks: score 50 with
    // threshold 50 is blocked, 49 is not.
    blocked_ = score_ != 0 && score_ >= threshold_;
    return !blocked_;
}

// Sends no refusal page: it only logs and marks the log entry as denied by this filter, with the
// score as its reason.
void KeywordStream::record_cut() const {
    CONNECTION_T* c = connection_;
    putlog(QLOG_KEYWORD, "blocked: [IP: %s] score:%d threshold:%d", c->ip.c_str(), score_, threshold_);
    putlog(QLOG_KEYWORD | QLOG_WARNING, "[IP:%s] response from %s cut short after %llu bytes",
           c->ip.c_str(), c->request ? c->request->host.c_str() : "server",
           static_cast<unsigned long long>(c->download_size));
    c->entry.set_cachecode(CC_TCP_DENIED);
    c->entry.filter = "keyword-filter";
    c->entry.reason = std::to_string(score_);
}

// ---- the section ----

KeywordSection::KeywordSection() : Section("keywords-filtering", SECTION_LOCK_RW) {
    keyword_section = this;
    processors.Add(keyword_respcheck, STAGE_RESPONSE_CHECK);
    processors.Add(keyword_buffcheck, STAGE_BUFFER_CHECK);
    hooks.Add(keyword_prerespmod, HOOK_RESPONSE_BODY);
    update();
}

KeywordSection::~KeywordSection() {
    // The processors stay registered; without the section they do nothing.
    if (keyword_section == this) keyword_section = nullptr;
}

void KeywordSection::update() {
    // A global the document lacks leaves the filter off, the threshold at 0, no template and
    // oversize bodies let through.
    enabled_ = globals.size() > KG_ENABLED && globals[KG_ENABLED].int_value != 0;
    threshold_ = globals.size() > KG_THRESHOLD ? globals[KG_THRESHOLD].int_value : 0;
    template_ = globals.size() > KG_TEMPLATE ? globals[KG_TEMPLATE].string_value : "";
    refuse_oversize_ = globals.size() > KG_REFUSE_OVERSIZE && globals[KG_REFUSE_OVERSIZE].int_value != 0;
    std::string error;
    rules_ = rules_build(subsections.empty() ? nullptr : &subsections[0].items, &error);
    if (!rules_) {
        // validate() refuses such a document before it gets here
        putlog(QLOG_ERROR | QLOG_KEYWORD, "%s; no rules in force", error.c_str());
        // rules_ is never left null: an empty set makes applies() false for every connection.
        rules_ = std::make_unique<RuleList>(COLUMNS);
    }
    log_engines(*rules_);
}

bool KeywordSection::validate(const SectionStage& stage, std::string& error) const {
    // The same compile as update() but on the staged items, so a bad pattern is refused before it
    // replaces the rules in force.
    if (rules_build(stage.items.empty() ? nullptr : &stage.items[0], &error)) return true;
    error = "keywords-filtering: " + error;
    return false;
}

bool KeywordSection::applies(const CONNECTION_T* c) const {
    return policy_active(enabled_, c, BYPASS_KEYWORD_FILTER) && !rules_->rules().empty();
}

bool KeywordSection::check_match(CONNECTION_T* c) const {
    SectionReadLock hold(*this);
    return wants_body(c);
}

// Under the read lock: some applicable rule has a body pattern.
bool KeywordSection::wants_body(CONNECTION_T* c) const {
    // The content type is needed to pick rules, so a connection with no response yet wants
    // nothing.
    if (!applies(c) || !c->response) return false;
    bool wanted = false;
    // The body is left out, so profiles and the content-type pattern pick the rules; any picked
    // rule with a body slot other than -1 makes the body worth buffering.
    rules_->each_match(c->profiles, Subjects{content_type_of(c), std::nullopt}, [&](const Rule& rule) {
        wanted = wanted || rule.slots[COLUMN_BODY] >= 0;
    });
    return wanted;
}

bool KeywordSection::may_score(CONNECTION_T* c) const {
    SectionReadLock hold(*this);
    if (!applies(c)) return false;
    bool wanted = false;
    rules_->each_match(c->profiles, Subjects{std::nullopt, std::nullopt}, [&](const Rule& rule) {
        wanted = wanted || rule.slots[COLUMN_BODY] >= 0;
    });
    return wanted;
}

int KeywordSection::check(CONNECTION_T* c, const Filebuf* body) const {
    SectionReadLock hold(*this);
    if (!applies(c)) return 0;
    const std::string_view type = content_type_of(c);
    std::optional<std::string_view> raw;
    // The whole body by its length: a NUL or a long line hides nothing.
    if (body) raw = body->view();
    const Subjects subjects{type, raw};
    RuleList::Hits hits = rules_->scan(subjects);
    // The text pass needs a body, some body pattern and a body the normaliser would change; the
    // comparison below still skips the rescan when the text comes out equal.
    if (raw && rules_->column(COLUMN_BODY).size() > 0 && !TextNormaliser::unchanged(*raw, type)) {
        // And as the reader sees it: a charset, references or invisible
        // characters hide nothing either.
        const std::string text = TextNormaliser::whole(*raw, type);
        if (text != *raw) {
            std::vector<unsigned char> more;
            rules_->column(COLUMN_BODY).match(text, more);
            // Text hits are ORed into the raw ones, so a pattern found either way counts once.
            hits_merge(hits[COLUMN_BODY], more);
        }
    }
    int64_t total = 0;
    // Each matching rule adds its points once: rules of 40 and 30 points that both match give 70.
    rules_->each_match(c->profiles, subjects, hits,
                       [&](const Rule& rule) { total += static_cast<const Keyword&>(rule).score; });
    return clamp_score(total);
}

bool KeywordSection::check_and_block(CONNECTION_T* c, const Filebuf* body) { return block_at(c, check(c, body)); }

bool KeywordSection::block_at(CONNECTION_T* c, int score) {
    // A zero score returns before the lock, leaving SCORE and THRESHOLD unset.
    if (score == 0) return false;
    SectionReadLock hold(*this);
    const std::string threshold = std::to_string(threshold_);
    const std::string scored = std::to_string(score);
    // Set before the threshold test, so they are present whether or not the response is blocked.
    c->variables["THRESHOLD"] = threshold;
    c->variables["SCORE"] = scored;
    if (score < threshold_) return false;
    putlog(QLOG_KEYWORD, "blocked: [IP: %s] score:%d threshold:%d", c->ip.c_str(), score, threshold_);
    // The page reason reads, for example, "score: 70 exceeded threshold: 50"; the log keeps only
    // "70".
    refuse(c, "score: " + scored + " exceeded threshold: " + threshold, scored);
    return true;
}

void KeywordSection::refuse(CONNECTION_T* c, const std::string& reason, const std::string& log_reason) const {
    const std::string page = template_.empty() ? "blocked" : template_;
    ::refuse(c, Refusal{page, "KeyWord Filter", reason, "keyword-filter", log_reason, {}});
}

bool KeywordSection::refuse_oversize(CONNECTION_T* c) {
    if (isthis_interface_request(c)) return false;
    SectionReadLock hold(*this);
    // Refuses only when the option is on and some applicable rule would score this response's
    // body.
    if (!refuse_oversize_ || !wants_body(c)) return false;
    putlog(QLOG_KEYWORD, "blocked: [IP: %s] body too large to score", c->ip.c_str());
    refuse(c, "response too large to score", "too large");
    return true;
}

std::unique_ptr<KeywordStream> KeywordSection::stream_open(CONNECTION_T* c) const {
    if (isthis_interface_request(c)) return nullptr;
    SectionReadLock hold(*this);
    if (!wants_body(c)) return nullptr;
    std::vector<KeywordStream::Weight> weights;
    // Each rule picked by content type and profiles gives its body slot (-1 without one) and its
    // points; the stream totals these itself, without the lock.
    rules_->each_match(c->profiles, Subjects{content_type_of(c), std::nullopt}, [&](const Rule& rule) {
        weights.push_back({rule.slots[COLUMN_BODY], static_cast<const Keyword&>(rule).score});
    });
    putlog(QLOG_KEYWORD | QLOG_DEBUG, "[IP:%s] scoring the body of %s as it is relayed", c->ip.c_str(),
           c->request ? c->request->host.c_str() : "-");
    // The stream shares rules_ and copies the threshold, so a later update() that replaces them
    // leaves a running scan untouched.
    return std::make_unique<KeywordStream>(c, rules_, std::move(weights), threshold_);
}

int keyword_buffcheck(CONNECTION_T* c, Filebuf*) {
    if (!keyword_section || isthis_interface_request(c)) return 0;
    // The score page needs the body whatever the rules say.
    if (url_command_present(c, "score")) return 1;
    return keyword_section->check_match(c) ? 1 : 0;
}

int keyword_respcheck(CONNECTION_T* c, Filebuf* body) {
    if (!keyword_section || isthis_interface_request(c)) return 0;
    return keyword_section->check_and_block(c, body) ? 1 : 0;
}

int keyword_prerespmod(void* connection, void* body) {
    auto* c = static_cast<CONNECTION_T*>(connection);
    // Answers only when the URL carries the "score" command; the page shows 0 when the filter does
    // not apply.
    if (!keyword_section || !c || isthis_interface_request(c) || !url_command_present(c, "score")) return 0;
    score_show(c, keyword_section->check(c, static_cast<const Filebuf*>(body)));
    return 1;
}

void score_show(CONNECTION_T* c, int score) {
    const HEADER& r = *c->request;
    const std::string where = html_escape(r.host + r.file);
    Filebuf page;
    page_frame_open(c, page, "Keyword score for " + where);
    page.Add("<table id=\"score_show_3102\" class=\"outerTable\"><tr><td>\n");
    page.Add("<table id=\"score_show_3104\" class=\"list\">\n");
    page.Add("<caption>Keyword score for " + where + "</caption>\n");
    page.Add("<tr><td>" + std::to_string(score) + "</td></tr>\n");
    page.Add("</table></td></tr></table>\n");
    page_frame_close(page);
    own_page_send(c, page);
}
