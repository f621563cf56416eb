// Profiles: the profile-list matching rule every section uses, and the
// profiles section whose rules grant and withdraw a request's profiles from
// the other names it has gathered (directory groups, request, response,
// web and time profiles).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "field.h"
#include "regexp.h"
#include "rule_list.h"
#include "section.h"

struct CONNECTION_T;

// Longest profile text kept in an access-log entry.
constexpr size_t PROFILE_LOG_MAX = 2044;

// The profiles as the access log records them: comma-separated, "-" for none.
std::string profiles_log_text(const StringList& profiles);

// One profile rule, built from an Item of the "profile" subsection. Its
// condition on the request's current profiles is the head's list.
struct Profile : rules::Rule {
    bool log = false;
    StringList user_groups, request_profiles, response_profiles, web_profiles, time_profiles;
    bool has_proxy_host = false;
    std::unique_ptr<qr_regex_t> proxy_host;  // none while has_proxy_host: never applies
    StringList add_profiles, remove_profiles;
};

class ProfileSection : public Section {
public:
    ProfileSection();
    ~ProfileSection() override;
    void update() override;

    // Recomputes the connection's profiles from its gathered names, records
    // them in the access-log entry and applies the general section's
    // time-outs for them. May run several times per request.
    void profiles_update(CONNECTION_T* connection) const;

    // The rules in force, in order; read them under the read lock.
    const std::vector<std::unique_ptr<rules::Rule>>& rules() const { return records.rules(); }

private:
    bool rules_enabled() const;  // caller holds the lock

    rules::RuleList records;
};
extern ProfileSection* profile_section;

// The tables of the profiles page of the URL command "profiles" for the
// request to host/path, appended to `page`; the caller puts them in the
// page frame (reply.h) titled "Active profiles for host/path".
void show_profiles(const CONNECTION_T* connection, std::string_view host, std::string_view path,
                   std::string& page);
