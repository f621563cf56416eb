// Request, response and time profiles: three rule sections that name a
// request by its request line and header, its response header and the
// current local time. The profile rules then grant profiles from these
// names. Also the time windows that time rules and limit rules share.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "misc.h"
#include "rules.h"
#include "section.h"

struct CONNECTION_T;

// ---- time windows ----

// The current local time, as the time rules read it. Tests replace it with
// a fixed moment.
extern struct tm (*local_clock)();
struct tm system_local_time();

// A recurring window built from a rule's optional month, day, weekday, hour
// and minute ranges (first values into the start, second into the end).
struct TimeWindow {
    tm_partial from, to;
    bool each = true;     // every active field in its own range; else absolute
    bool active = false;  // some range is set; a window without any is always current

    bool contains(const struct tm& now) const;
};

// Reads the five range fields from `first` (month) on and the matching
// mode (0 absolute, 1 each) from `match`.
TimeWindow time_window_from_fields(const FieldVector& fields, size_t first, size_t match);

// ---- the profile rule sections ----

// What the three sections share: the rule records (RuleList, a column per
// pattern field), the switch, and adding and removing names for every
// applying rule in order.
class ProfileRuleSection : public Section {
public:
    ProfileRuleSection(const std::string& name, const char* label, size_t columns);
    bool validate(const SectionStage& stage, std::string& error) const override;
    void update() override;

protected:
    // A rule record from its Item; null when the Item is malformed.
    virtual std::unique_ptr<Rule> record(const Item& item) const = 0;
    // Every enabled rule whose own-list condition, patterns and `accept`
    // hold adds and removes its names in `names`, in rule order. Caller
    // holds the read lock.
    template <class Accept>
    void apply(StringList& names, const Subjects& subjects, Accept&& accept) const {
        if (!on) return;
        rules->each_candidate(names, subjects, [&](const Rule& rule) {
            if (accept(rule)) names_apply(rule, names);
        });
    }

private:
    std::unique_ptr<RuleList> build(const std::list<Item>* items, std::string* error, bool compile) const;
    void names_apply(const Rule& rule, StringList& names) const;

    const char* label;  // "Request Profiles", ... in the log lines
    size_t columns;
    bool on = false;
    std::unique_ptr<RuleList> rules;
};

class Request_Profiles_Section : public ProfileRuleSection {
public:
    Request_Profiles_Section();
    ~Request_Profiles_Section() override;
    // Adds and removes the connection's request profiles.
    void req_profiles_update(CONNECTION_T* connection) const;

protected:
    std::unique_ptr<Rule> record(const Item& item) const override;
};

class Response_Profiles_Section : public ProfileRuleSection {
public:
    Response_Profiles_Section();
    ~Response_Profiles_Section() override;
    // Adds and removes the connection's response profiles from its response header.
    void response_profiles_update(CONNECTION_T* connection) const;

protected:
    std::unique_ptr<Rule> record(const Item& item) const override;
};

class Time_Profiles_Section : public ProfileRuleSection {
public:
    Time_Profiles_Section();
    ~Time_Profiles_Section() override;
    // Adds and removes the connection's time profiles for the moment `now`.
    void time_profiles_update(CONNECTION_T* connection, const struct tm& now) const;
    void time_profiles_update(CONNECTION_T* connection) const { time_profiles_update(connection, local_clock()); }

protected:
    std::unique_ptr<Rule> record(const Item& item) const override;
};

extern Request_Profiles_Section* request_profiles_section;
extern Response_Profiles_Section* response_profiles_section;
extern Time_Profiles_Section* time_profiles_section;

// The pipeline's calls; nothing happens while a section is missing.
void do_request_profile(CONNECTION_T* connection);
void do_response_profile(CONNECTION_T* connection);
void do_time_profile(CONNECTION_T* connection);

// Answers the request with the profiles page (URL commands "profiles" and
// "mimeprofiles").
void profiles_page_send(CONNECTION_T* connection);
