// LDAP directories: the `ldap` section's directory records, the process-wide
// DN cache (a login name with its domain -> the user's DN and LDAP
// profiles, the DN components of the user and of its groups), the pool of
// open directory connections, the searches that fill the cache, and the
// password check that binds as the user's DN.
//
// Logins come as "user@domain", "DOMAIN\user" or plain "user". A login's
// text reaches a search filter only escaped, and no password is ever logged.
#pragma once

#include <ldap.h>

#include <cstddef>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "field.h"
#include "section.h"

struct CONNECTION_T;
class Item;

// ---- directory records ----

// One directory, or one user's credentials for a bind.
struct LdapAuth {
    LdapAuth() = default;
    // A user's credentials: binds as `dn` with `password`.
    LdapAuth(std::string_view login, std::string_view password, std::string_view dn);
    ~LdapAuth();
    LdapAuth(const LdapAuth& other) = default;
    LdapAuth& operator=(const LdapAuth& other) = default;

    int enabled = 0;
    std::string comment, proxy_name, server;
    int port = 389;
    int use_ssl = 0;
    int size_limit = 1024;
    std::string user_filter, group_filter, bind_dn, base_dn, domain;
    StringList login_attributes, group_attributes;
    std::string ca_file;   // with use_ssl: trust these authorities instead of the system's
    int starttls = 0;      // with use_ssl: upgrade the plain port instead of LDAPS

    std::string bind_name;      // who binds: bind_dn, or the user's DN
    std::string bind_password;  // in clear; wiped when the record goes
    bool valid = false;
    int search_limit = 1024;
    // The texts a single-user search looks for (the login, and its user part).
    std::vector<std::string> search_names;
};

// The record an Item of subsection 0 describes, its password decrypted and
// its validity decided.
LdapAuth ldap_record_from_item(const Item& item);
// Whether a directory record may be used by this proxy.
bool ldap_record_validate(const LdapAuth& record, const std::string& proxy_host);

// The domain part of a login: after the first "@" (1), before the first
// backslash (2), from the first "dc=" of a DN (3); else none (0).
int get_user_domain(std::string_view login, std::string& out);
// The user part of a login ("alice" of "alice@corp" and of "CORP\alice").
std::string_view login_user_part(std::string_view login);
// A login that may reach a directory: not empty, no control character.
bool ldap_login_acceptable(std::string_view login);

// The comma-separated components of a DN, each trimmed.
StringList dn_components(std::string_view dn);

// The user search filter: "(" user_filter "(|" one "(attr=value)" per
// login attribute and searched name "))", each value escaped; "*" (all
// users) when `names` is empty. Empty when a value cannot be escaped.
std::string ldap_user_filter(const std::string& user_filter, const StringList& attributes,
                             const std::vector<std::string>& names);

// ---- the DN cache ----

struct DnEntry {
    std::string name, dn, domain;
    StringList profiles;
    time_t time = 0;
};

// Users found in the directories, chained by bucket; guarded by its own
// read/write lock.
class DN_CACHE_TABLE {
public:
    static constexpr size_t BUCKETS = 8111;
    // How often a login that no directory knows is searched before it
    // counts as unknown until the next full refresh.
    static constexpr int MISS_LIMIT = 3;
    static constexpr size_t MISS_TABLE_MAX = 4096;

    DN_CACHE_TABLE() : buckets(BUCKETS) {}

    // Found: the entry's copy. Takes the read lock.
    bool find(std::string_view login, DnEntry& out) const;
    // Replaces the entry of the same name and DN. Takes the write lock.
    void insert(DnEntry entry);
    // Drops the first entry of that login name; whether one went.
    bool remove(std::string_view name);
    // Drops entries stored at or before now - age; how many went.
    int expire(int age, time_t now = time(nullptr));
    void clear();
    // Every entry, bucket by bucket.
    std::vector<DnEntry> entries() const;

    // Single-user searches of a login that never appears are bounded.
    bool miss_exhausted(std::string_view login) const;
    void miss_count(std::string_view login);
    void misses_clear();

    mutable std::shared_mutex lock;

private:
    const DnEntry* lookup(std::string_view login) const;
    std::vector<std::list<DnEntry>> buckets;
    std::vector<std::pair<std::string, int>> misses;  // lower-cased login, searches
};

// Bucket of a login name (upper-cased characters).
unsigned dn_cache_key(std::string_view name);

// Makes global->dn_cache (start-up).
void dn_cache_create();

// ---- the pool of directory connections ----

// An LDAP handle that unbinds when it goes.
struct LdapHandleClose {
    void operator()(LDAP* ld) const;
};
using LdapHandle = std::unique_ptr<LDAP, LdapHandleClose>;

class LdapPool {
public:
    enum Mark { FAILED = 0, BOUND = 2 };
    struct Pooled {
        LdapHandle ld;
        time_t added = 0;
        std::string domain;
        int mark = FAILED;
    };

    void Add(LdapHandle ld, const std::string& domain, int mark);
    // Takes out the first connection of that domain with at least `lowest`.
    LdapHandle Find(const std::string& domain, int lowest);
    // all: every connection; else the idle and the surplus ones.
    void Clean(int all);
    size_t size() const;

private:
    mutable std::mutex lock;
    std::list<Pooled> connections;
};

// ---- the section ----

class LdapSection : public Section {
public:
    LdapSection();
    void update() override;
    bool validate(const SectionStage& stage, std::string& error) const override;

    bool ldap_enabled() const;
    // Copies of the valid records, in order.
    std::vector<LdapAuth> valid_records() const;

    LdapPool pool;

private:
    std::vector<LdapAuth> records;
};

extern LdapSection* ldap_section;

// ---- what the access section and the interface use ----

// Looks the login up (searching the directories on a miss), and sets the
// connection's user DN and user groups: the DN's number of parts, 0 for a
// login the directories answered without an entry, -1 when not found or
// LDAP is off. `found`, when given, receives the entry of a login found
// with a DN.
int set_connection_dn(const std::string& login, CONNECTION_T* connection, DnEntry* found = nullptr);
// Verifies the password by binding as the connection's user DN: 1
// authenticated, 0 rejected, -1 not performed.
int auth_ldap(const std::string& login, const std::string& password, CONNECTION_T* connection);
const char* qrook_ldaperror(int result);
// Drops the cached entry of a login (its directory data read afresh).
void update_dn_cache(const std::string& login);
// The cache as text: one "name<TAB>DN[<TAB>profiles]" line per entry, each
// value escaped so that it stays on its line.
void interface_page_sendldap(std::string& buffer);

// Directory work a test or the section drives.
int qrook_ldap_bind(LDAP* ld, const LdapAuth& who);
LdapHandle get_simple_ld(const LdapAuth& record);
int do_ldap_auth(const LdapAuth& user);
int check_dn_cache(const std::string& login, DnEntry& out);
// Searches the record's users (all, or its search_names) into the cache:
// the number of user entries, or -11.
int qrook_ldap_to_cache(LDAP* ld, const LdapAuth& record);
// Runs the full refresh of every valid record.
void ldap_init_routine();
// Hook 0: starts the periodic refresh.
int ldap_configure(void*, void*);
