// URL blacklists: a directory of third-party category lists (one
// subdirectory per category with a domains and a urls file) held in one
// compact table, and the section whose allow and block rules refuse or let
// through requests by the category of the requested site. Lists hold
// millions of entries: every domain text lives in one string pool and the
// table indexes entries by an open-addressing hash of offsets.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "field.h"
#include "rules.h"
#include "section.h"

struct CONNECTION_T;
class Filebuf;

// Longest list line read; a longer one is dropped, never split.
constexpr size_t URLBL_LINE_MAX = 1023;
// Longest domain of a urls line.
constexpr size_t URLBL_DOMAIN_MAX = 511;

// The loaded lists of one directory; never changed once built. Each domain
// is stored once, with the categories that list it (whole or by path
// prefixes), so a request costs one look-up per suffix of its host however
// many categories there are.
class Blacklist {
public:
    struct Domain {
        uint32_t name;           // offset of the text in the pool
        uint16_t length;         // of the text
        uint16_t listings;       // number of categories listing it
        uint32_t first_listing;  // index in the listing table
    };
    // One category's entry for a domain: without paths the whole domain is
    // listed, with paths only URLs whose path begins with one of them.
    struct Listing {
        uint32_t category;  // index in categories()
        uint32_t paths;
        uint32_t first_path;  // index in the path table
    };
    struct Path {
        uint32_t text;  // offset in the pool
        uint32_t length;
    };

    // Category names in ascending byte order; a category's index is its
    // position here.
    const std::vector<std::string>& categories() const { return names; }
    // Index of the category, -1 when not loaded.
    int category_index(std::string_view name) const;

    // The domain's entry, null when no category lists it.
    const Domain* find(std::string_view domain) const;
    // The category's listing of exactly `domain`, null when none.
    const Listing* listing(unsigned category, std::string_view domain) const;
    // Adds to `listed` (one flag per category) every category that lists
    // the host (by whole labels) for a request whose path and query is
    // `file`.
    void categories_of(std::string_view host, std::string_view file, std::vector<bool>& listed) const;
    // Whether the category lists the host for `file`.
    bool listed(unsigned category, std::string_view host, std::string_view file) const;

    // Every domain, in ascending byte order.
    const std::vector<Domain>& domains() const { return domain_table; }
    std::string_view text(const Domain& domain) const { return {pool.data() + domain.name, domain.length}; }
    const Listing& listing(const Domain& domain, uint32_t index) const {
        return listing_table[domain.first_listing + index];
    }
    std::string_view path(const Listing& listing, uint32_t index) const {
        const Path& p = path_table[listing.first_path + index];
        return {pool.data() + p.text, p.length};
    }

    size_t domain_count() const { return domain_table.size(); }
    size_t listing_count() const { return listing_table.size(); }
    size_t path_count() const { return path_table.size(); }
    // Bytes held by the table (pool, tables, index).
    size_t memory_used() const;
    // The directory the lists came from.
    const std::string& directory() const { return source; }

private:
    friend class BlacklistBuilder;

    std::string source;
    std::vector<std::string> names;
    std::string pool;
    std::vector<Domain> domain_table;
    std::vector<Listing> listing_table;
    std::vector<Path> path_table;
    std::vector<uint32_t> slots;  // domain index + 1; 0 = empty
};

// Builds a Blacklist from list lines, category by category.
class BlacklistBuilder {
public:
    explicit BlacklistBuilder(std::string directory);
    BlacklistBuilder(const BlacklistBuilder&) = delete;
    BlacklistBuilder& operator=(const BlacklistBuilder&) = delete;

    // Starts the next category; names must come in ascending order.
    void category(std::string name);
    // Room for about `bytes` of list text.
    void reserve(size_t bytes);
    // A line of the domains file: the whole domain is listed. False (with
    // the reason) when the line is dropped; blank lines and comments are
    // skipped silently.
    bool domain_line(std::string_view line, std::string* reason);
    // A line of the urls file: host, then optionally a path prefix. Ignored
    // for a domain the category lists whole.
    bool url_line(std::string_view line, std::string* reason);
    // The finished table; the builder is spent.
    std::unique_ptr<Blacklist> finish();

private:
    static constexpr uint32_t NONE = 0xffffffffu;
    struct PendingDomain {
        uint32_t name;
        uint16_t length;
        uint16_t listings;
        uint32_t head, tail;  // linked listings
    };
    struct PendingListing {
        uint32_t category;
        uint32_t next;        // next listing of the domain
        uint32_t head, tail;  // linked paths; NONE: the whole domain
    };
    struct PendingPath {
        uint32_t text, length, next;
    };

    uint32_t domain_for(std::string_view domain);  // finds or adds
    // The current category's listing of the domain; `created` tells
    // whether it is new.
    PendingListing& listing_for(uint32_t domain, bool* created);
    uint32_t store(std::string_view text);
    void grow();
    bool full(std::string* reason) const;
    static constexpr size_t POOL_MAX = 0xffff0000u;

    std::unique_ptr<Blacklist> table;
    std::vector<PendingDomain> pending;
    std::vector<PendingListing> pending_listings;
    std::vector<PendingPath> pending_paths;
    std::vector<uint32_t> slots;
    uint32_t current = 0;
    bool started = false;
};

// Reads every category of `directory`; null (with the reason) when the
// directory cannot be read. Dropped lines are logged as warnings.
std::unique_ptr<Blacklist> blacklist_read(const std::string& directory, std::string* error);

// One allow or block rule.
struct URLBL : Rule {
    StringList categories;
};

class URLBLSection : public Section {
public:
    URLBLSection();
    ~URLBLSection() override;
    // Rebuilds the rules. Once started, a changed blacklist directory, or
    // the section switched on, has the lists read in the background.
    void update() override;
    // Start-up: reads the lists when the section is on (a switched-off
    // section holds no lists until it is switched on).
    void start();

    // Reads the directory into a new table and puts it in force; the
    // table in force stays when the directory cannot be read. One load
    // runs at a time; requests keep the old table until the swap.
    bool load();

    // The deciding rule when the request is to be blocked, null when it
    // may go ahead; `category` gets the deciding category (none for the
    // section's own policy). Every matching rule sets CATEGORY and the log
    // entry's filter fields, allowing ones too. Caller holds the read lock.
    const Rule* check(CONNECTION_T* connection, std::string* category = nullptr) const;
    // check(); when blocked, answers the request and returns true.
    bool check_and_block(CONNECTION_T* connection);

    // The table in force (null before the first load).
    std::shared_ptr<const Blacklist> table_get() const;

private:
    bool enabled_ = false;
    std::string directory_, template_;
    std::unique_ptr<Policy> policy;
    std::shared_ptr<const Blacklist> table;  // under the section lock

    std::mutex loading;  // one load at a time
    std::mutex state;    // taken after the section lock, never before it
    std::string requested;  // directory of the last load started
    bool started = false;
    int background = 0;  // loads started by update() and not finished
    std::condition_variable idle;
};
extern URLBLSection* urlbl_section;

// The stage-0 processor: 0 for requests to the web interface, otherwise
// 1 when the URL blacklists answered (blocked) the request.
int urlbl_reqcheck(CONNECTION_T* connection, Filebuf* buffer);

// The blacklist search page of the web interface, appended to `page` from
// the form variables (category names, "domain", "file", "show", "reload").
// Values are HTML-escaped; "reload" reads the directory again first.
void interface_page_urlbl(std::string& page, const std::map<std::string, std::string>& variables,
                          CONNECTION_T* connection);
