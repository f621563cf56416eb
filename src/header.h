// Header filter: decides, line by line, which header lines of a client's
// request and of a server's response are passed on, and adds configured
// lines. Framing and hop-by-hop lines are the proxy's own business and are
// never removed or added by it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rules.h"
#include "section.h"

struct CONNECTION_T;

// Directions, as the bits of a rule's `direction`.
enum : int { HEADER_CLIENT = 1, HEADER_SERVER = 2 };

// One header rule: name and value patterns (columns 0 and 1) for allow and
// deny rules, the literal line for insert rules.
struct Header : Rule {
    uint32_t direction = 0;
    std::string name, value;  // as configured
};

class HeaderSection : public Section {
public:
    HeaderSection();
    void update() override;
    // Refuses patterns that do not compile, rules aimed at framing or
    // hop-by-hop headers, and insert rules that could not form a line.
    bool validate(const SectionStage& stage, std::string& error) const override;

    // Filters the request header (direction HEADER_CLIENT) or the response
    // header (HEADER_SERVER) of the connection into `filtered_headers`.
    void filter(CONNECTION_T* connection, int direction) const;

private:
    bool enabled_ = false;
    std::unique_ptr<Policy> policy;
    std::unique_ptr<RuleList> inserts;  // Header records
};
extern HeaderSection* header_section;

// Framing and hop-by-hop headers the filter never touches.
bool header_filter_protected(std::string_view name);
