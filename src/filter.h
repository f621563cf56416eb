// URL filter: decides before anything is fetched whether a request may go
// ahead, by host and path patterns and by the address the host resolves
// to. Registers itself as a request-check processor and offers the
// diagnostic page of the URL command "filter".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "field.h"
#include "rules.h"
#include "section.h"

struct CONNECTION_T;
class Filebuf;

// One URL-filter rule: host and file patterns (columns 0 and 1) and the
// ranges the host's first IPv4 address must fall in.
struct Filter : Rule {
    IpRangeList addresses;
};

class AddressOnce;

class FilterSection : public Section {
public:
    FilterSection();
    void update() override;
    // Refuses patterns that do not compile.
    bool validate(const SectionStage& stage, std::string& error) const override;

    // The deciding record when the request is to be blocked (a rule, or the
    // section's own policy), null when it may go ahead. Caller holds the
    // read lock.
    const Rule* check(CONNECTION_T* connection) const;
    // check(); when blocked, answers the request and returns true.
    bool check_and_block(CONNECTION_T* connection);
    // Answers the request with the page showing which rule decides it.
    void check_show(CONNECTION_T* connection);

private:
    // check() with the host's address looked up once, perhaps beforehand.
    const Rule* check(CONNECTION_T* connection, AddressOnce& address) const;

    bool enabled_ = false;
    bool address_rules_ = false;  // some rule has address ranges
    std::string template_;
    std::unique_ptr<Policy> policy;
};
extern FilterSection* filter_section;

// The stage-0 processor: 0 for requests to the web interface, otherwise
// 1 when the URL filter answered (blocked) the request.
int filter_reqcheck(CONNECTION_T* connection, Filebuf* buffer);

// A host as the rules see it: one trailing dot removed, lower case.
std::string filter_host(std::string_view host);
