// The canonical name of a log-in (see login_name.h).
#include "login_name.h"

#include <cctype>

#include "ldap_profile.h"
#include "password_cache.h"

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

LoginName login_name(std::string_view login, const DnEntry* entry) {
    // Without a directory entry holding both a DN and a name, the login as given serves as both
    // name and cache key.
    if (!entry || entry->dn.empty() || entry->name.empty()) return {std::string(login), std::string(login)};
    std::string name = lower(entry->name);
    std::string key = name;
    // For example, name "Bob" in domain "CORP" gives the key "bob", the mark, then "corp".
    key += PASSWORD_CACHE_DOMAIN_MARK;
    key += lower(entry->domain);
    return {std::move(name), std::move(key)};
}
