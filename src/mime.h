// MIME filter: blocks responses by their content type, optionally narrowed
// by the requested host and path. Consulted once per response, after the
// header filter and before any body byte is relayed; also shows which rule
// decides a response (URL command "mime").
#pragma once

#include <memory>
#include <string>

#include "rules.h"
#include "section.h"

struct CONNECTION_T;

class MimeSection : public Section {
public:
    MimeSection();
    void update() override;
    // Refuses patterns that do not compile.
    bool validate(const SectionStage& stage, std::string& error) const override;

    // Whether the verdict may hang on the body's first bytes: the filter
    // takes part, a rule names types, and the response declares none that
    // a browser would take.
    bool wants_body_start(CONNECTION_T* connection) const;
    // The deciding record when the response is to be blocked (a rule, or
    // the section's own policy), null when it may pass. Every declared type
    // is judged, and a type sniffed from the body when none is usable; the
    // first that blocks decides and is stored in `judged`. Caller holds the
    // read lock.
    const Rule* check(CONNECTION_T* connection, const std::string& sniffed, std::string* judged = nullptr) const;
    // check(); on a block sends the refusal page and fills the log entry.
    // 0 when blocked, non-zero when the response may pass.
    int check_and_block(CONNECTION_T* connection, const std::string& sniffed);
    // Answers with the page showing which rule decides the response.
    void check_show(CONNECTION_T* connection, const std::string& sniffed);

private:
    bool enabled_ = false;
    std::string template_;
    bool type_rules_ = false;  // some rule has a content-type pattern
    std::unique_ptr<Policy> policy;
};
extern MimeSection* mime_section;

// The response side of the exchange before the body: the "mime" page, or
// the MIME verdict. True when the exchange ended here (page or refusal);
// the server connection is then not reused, its body was never read.
bool mime_response_check(CONNECTION_T* connection);
