// The one name a user goes by. A log-in may spell one directory user
// several ways: qualified with the directory's domain ("CORP\bob",
// "bob@corp") or in another case than the directory holds it. The access
// rules, every other rule that names users, the password cache, the access
// log and the statistics all take the name made here, so that no spelling
// slips past a rule that names the user.
#pragma once

#include <string>
#include <string_view>

struct DnEntry;

struct LoginName {
    // What the rules, the access log and the statistics see.
    std::string name;
    // The password cache's key: the name, and for a directory user the
    // directory's domain too, so that equal logins of two directories never
    // share an entry (password_cache.h splits it again for a user flush).
    std::string cache_key;
};

// The name of `login`, given the directory entry found for it (null when
// no directory knows it). A directory user goes by the login attribute's
// value without its qualifier, lower-cased as the directory compares
// logins. Everyone else goes by the login as given: a PAM user (PAM
// compares names exactly, so "Bob" stays apart from "bob"), and a login or
// an identity whose domain no directory serves, which keeps its qualifier
// and so never passes for a local user of that name.
LoginName login_name(std::string_view login, const DnEntry* entry);
