// Keyword filter: scores a response body against weighted patterns and
// blocks the response when the total reaches the threshold. It asks the
// exchange to buffer the responses one of its rules could score, scores the
// decoded body in one pass of the multi-pattern engine, and shows a page's
// score for the URL command "score".
#pragma once

#include <memory>
#include <string>

#include "rules.h"
#include "section.h"

struct CONNECTION_T;
class Filebuf;

// One weighted rule: content-type pattern (column 0), body pattern
// (column 1) and the points it adds.
struct Keyword : Rule {
    int score = 0;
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

private:
    bool applies(const CONNECTION_T* connection) const;

    bool enabled_ = false;
    int threshold_ = 0;
    std::string template_;
    std::unique_ptr<RuleList> rules_;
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
