// Keyword filter: scores a response body against weighted patterns and
// blocks the response when the total reaches the threshold. It asks the
// exchange to buffer the responses one of its rules could score, scores the
// decoded body in one pass of the multi-pattern engine, both as it came and
// as text (charset, markup, JSON escapes, references and invisible
// characters undone), and shows a page's score for the URL command
// "score". A body too large to buffer is refused or scored block by block
// while it is relayed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filebuf.h"
#include "regexp.h"
#include "rules.h"
#include "section.h"
#include "text_normaliser.h"

struct CONNECTION_T;

// One weighted rule: content-type pattern (column 0), body pattern
// (column 1) and the points it adds.
struct Keyword : Rule {
    int score = 0;
};

// Scores a response body that is relayed as it arrives because it is too
// large to buffer: each block is scanned, as it came and as text, before
// it is passed on. Holds the rules it was opened with, so a reload of the
// section does not disturb it. One thread at a time.
class KeywordStream {
public:
    // What one applicable rule adds: its body pattern's slot (-1: none) and score.
    struct Weight {
        int slot;
        int score;
    };
    KeywordStream(CONNECTION_T* connection, std::shared_ptr<const RuleList> rules, std::vector<Weight> weights,
                  int threshold);

    // Scans the next block as it came from the server. False once the
    // score has reached the threshold: the block must not be passed on.
    // The block that completes a body of known length also ends it.
    bool feed(std::string_view block);
    // The body ended. False when its end reached the threshold.
    bool finish();
    bool blocked() const { return blocked_; }
    int score() const { return score_; }
    // Logs the block of a body that was cut short and records it in the
    // log entry.
    void record_cut() const;

private:
    void scan(std::string_view decoded);
    bool verdict();

    CONNECTION_T* connection_;
    std::shared_ptr<const RuleList> rules_;
    std::vector<Weight> weights_;
    int threshold_;
    StreamInflate inflate_;
    TextNormaliser normaliser_;
    PatternStream raw_, text_;
    std::string piece_;  // one block as text, reused
    uint64_t length_ = 0;  // the body's length as relayed, 0 when unknown
    uint64_t fed_ = 0;
    int score_ = 0;
    bool blocked_ = false;
    bool finished_ = false;
};

class KeywordSection : public Section {
public:
    KeywordSection();
    ~KeywordSection() override;
    void update() override;
    // Refuses patterns that do not compile.
    bool validate(const SectionStage& stage, std::string& error) const override;

    // Some applicable rule has a body pattern: the body is worth buffering.
    bool check_match(CONNECTION_T* connection) const;
    // Before the response is known: some rule with a body pattern holds
    // for the request's profiles, whatever the content type turns out to be.
    bool may_score(CONNECTION_T* connection) const;
    // The score of `body` (null: every applicable rule counts as matching);
    // 0 when the filter does not apply.
    int check(CONNECTION_T* connection, const Filebuf* body) const;
    // Scores and, when the threshold is reached, answers with the refusal.
    // True when blocked.
    bool check_and_block(CONNECTION_T* connection, const Filebuf* body);

    // Sets SCORE and THRESHOLD and, when the score reaches the threshold,
    // answers with the refusal. True when blocked; a score of 0 never is.
    bool block_at(CONNECTION_T* connection, int score);

    // For a response whose body is too large to buffer and that a rule
    // would score: true when the section refuses such bodies, after
    // answering with the refusal.
    bool refuse_oversize(CONNECTION_T* connection);
    // For such a response that goes on: the scan of its relay, or null
    // when no rule would score it.
    std::unique_ptr<KeywordStream> stream_open(CONNECTION_T* connection) const;

private:
    bool applies(const CONNECTION_T* connection) const;
    bool wants_body(CONNECTION_T* connection) const;
    void refuse(CONNECTION_T* connection, const std::string& reason, const std::string& log_reason) const;

    bool enabled_ = false;
    int threshold_ = 0;
    std::string template_;
    bool refuse_oversize_ = false;
    std::shared_ptr<RuleList> rules_;
};
extern KeywordSection* keyword_section;

// Stage-4 processor: 1 when the response must be buffered for scoring.
int keyword_buffcheck(CONNECTION_T* connection, Filebuf* buffer);
// Stage-2 processor: 1 when the response was blocked.
int keyword_respcheck(CONNECTION_T* connection, Filebuf* body);
// Hook 1: 1 when it answered with the score page (URL command "score").
int keyword_prerespmod(void* connection, void* body);
// Sends the page showing the score of the requested page.
void score_show(CONNECTION_T* connection, int score);
