// URL blacklists: reading the category directory into one compact table,
// matching a request's host and path against the categories a rule names,
// the allow/block verdict, the refusal and the search page.
#include "urlbl.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>

#include "connection.h"
#include "escape.h"
#include "filebuf.h"
#include "filter.h"
#include "general.h"
#include "http_header.h"
#include "interface.h"
#include "log.h"
#include "misc.h"
#include "modules.h"
#include "profile.h"
#include "regexp.h"
#include "reply.h"
#include "variables.h"

// Set by the URLBLSection constructor and cleared by its destructor only while it still points at
// that object. urlbl_reqcheck and the search page treat null as having no section.
URLBLSection* urlbl_section = nullptr;

namespace {

// Global fields.
enum { UG_ENABLED = 0, UG_DENY_BY_DEFAULT = 1, UG_DIRECTORY = 2, UG_TEMPLATE = 3 };
// Item fields after the conventional head.
enum { UF_CATEGORIES = 3, UF_TEMPLATE = 4, UF_COUNT = 5 };
// Subsections.
enum { US_ALLOW = 0, US_BLOCK = 1 };

// The cast keeps bytes from 0x80 up from reaching isspace as negative values.
std::string_view trim(std::string_view text) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// The content of a list line: cut at the first CR, else LF, then trimmed;
// empty for blank lines and comments.
std::string_view line_content(std::string_view line) {
    // Only a line whose first non-blank character is '#' is a comment; a '#' later in the line
    // stays part of the content.
    size_t end = line.find('\r');
    if (end == std::string_view::npos) end = line.find('\n');
    if (end != std::string_view::npos) line = line.substr(0, end);
    line = trim(line);
    if (!line.empty() && line.front() == '#') return {};
    return line;
}

bool over_long(std::string_view line, std::string* reason) {
    // Measured on the trimmed content, not on the raw line.
    if (line.size() <= URLBL_LINE_MAX) return false;
    if (reason) *reason = "line longer than " + std::to_string(URLBL_LINE_MAX) + " bytes";
    return true;
}

// Whether `file` begins with `prefix`, ignoring case.
bool prefix_of(std::string_view prefix, std::string_view file) {
    if (file.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (tolower(static_cast<unsigned char>(prefix[i])) != tolower(static_cast<unsigned char>(file[i])))
            return false;
    return true;
}

}  // namespace

// ---- the table ----

namespace {

// The builder and Blacklist::find must hash alike, because find probes the slots that finish lays
// out with this function.
size_t domain_hash(std::string_view domain) { return std::hash<std::string_view>{}(domain); }

}  // namespace

// Binary search, so names must be ascending; blacklist_read ensures this by sorting the
// directories before feeding them in. The index returned is the category number stored in
// listings.
int Blacklist::category_index(std::string_view name) const {
    auto it = std::lower_bound(names.begin(), names.end(), name);
    if (it == names.end() || *it != name) return -1;
    return static_cast<int>(it - names.begin());
}

const Blacklist::Domain* Blacklist::find(std::string_view domain) const {
    if (slots.empty()) return nullptr;
    // slots holds index + 1, with 0 for empty, in a power-of-two array probed linearly. finish
    // keeps it at most 70% full, so a probe always reaches an empty slot and the loop ends.
    const size_t mask = slots.size() - 1;
    for (size_t slot = domain_hash(domain) & mask;; slot = (slot + 1) & mask) {
        uint32_t index = slots[slot];
        if (index == 0) return nullptr;
        const Domain& d = domain_table[index - 1];
        if (text(d) == domain) return &d;
    }
}

// Only the exact domain is looked up; unlike categories_of, no parent domain is tried.
const Blacklist::Listing* Blacklist::listing(unsigned category, std::string_view domain) const {
    const Domain* d = find(domain);
    for (uint32_t i = 0; d && i < d->listings; ++i)
        if (listing(*d, i).category == category) return &listing(*d, i);
    return nullptr;
}

void Blacklist::categories_of(std::string_view host, std::string_view file, std::vector<bool>& listed) const {
    // resize keeps values already in listed, so entries set earlier stay true. Both callers here
    // pass an empty vector.
    listed.resize(names.size());
    auto take = [&](std::string_view suffix) {
        const Domain* d = find(suffix);
        for (uint32_t i = 0; d && i < d->listings; ++i) {
            const Listing& l = listing(*d, i);
            // A listing with no paths lists the whole domain. Otherwise the request's file must
            // begin with one of its paths, ignoring case.
            bool match = l.paths == 0;
            for (uint32_t p = 0; p < l.paths && !match; ++p) match = prefix_of(path(l, p), file);
            if (match) listed[l.category] = true;
        }
    };
    // The suffix of an address literal is no name: only the whole host.
    if (isip(host)) return take(host);
    // Suffixes are tried from the last label out to the whole host. "a.example.com" takes "com",
    // then "example.com", then "a.example.com", where rfind gives npos and the loop stops. A
    // trailing dot yields an empty suffix, which is skipped.
    for (size_t dot = host.size(); dot != std::string_view::npos && dot > 0;) {
        dot = host.rfind('.', dot - 1);
        std::string_view suffix = dot == std::string_view::npos ? host : host.substr(dot + 1);
        if (!suffix.empty()) take(suffix);
    }
}

// The whole per-category vector is built for one answer; a category beyond the table gives false.
bool Blacklist::listed(unsigned category, std::string_view host, std::string_view file) const {
    std::vector<bool> listed;
    categories_of(host, file, listed);
    return category < listed.size() && listed[category];
}

// Counts capacities rather than sizes, so reserved space is included; the category names and the
// directory string are not.
size_t Blacklist::memory_used() const {
    return pool.capacity() + domain_table.capacity() * sizeof(Domain) +
           listing_table.capacity() * sizeof(Listing) + path_table.capacity() * sizeof(Path) +
           slots.capacity() * sizeof(uint32_t);
}

// ---- building ----

BlacklistBuilder::BlacklistBuilder(std::string directory) : table(std::make_unique<Blacklist>()) {
    table->source = std::move(directory);
    // The slot count must stay a power of two for the masks in domain_for and grow.
    slots.assign(1024, 0);
}

void BlacklistBuilder::category(std::string name) {
    // The first call leaves current where it starts, and each later call advances it, keeping it
    // in step with the name just pushed.
    if (started) ++current;
    started = true;
    table->names.push_back(std::move(name));
}

void BlacklistBuilder::reserve(size_t bytes) {
    // The pool gets room for the whole text of the lists, and the record vectors get one entry per
    // estimated line.
    table->pool.reserve(table->pool.size() + bytes);
    // about 20 bytes a line
    pending.reserve(pending.size() + bytes / 20);
    pending_listings.reserve(pending_listings.size() + bytes / 20);
}

uint32_t BlacklistBuilder::store(std::string_view text) {
    // Offsets are 32 bits; full() is tested before each line is stored to keep them in range.
    uint32_t offset = static_cast<uint32_t>(table->pool.size());
    table->pool.append(text);
    return offset;
}

void BlacklistBuilder::grow() {
    // Rehashes every pending domain into twice as many slots. Indices into pending stay the same;
    // only their slots move.
    std::vector<uint32_t> bigger(slots.size() * 2, 0);
    const size_t mask = bigger.size() - 1;
    for (uint32_t index = 0; index < pending.size(); ++index) {
        const PendingDomain& d = pending[index];
        size_t slot = domain_hash({table->pool.data() + d.name, d.length}) & mask;
        while (bigger[slot]) slot = (slot + 1) & mask;
        bigger[slot] = index + 1;
    }
    slots.swap(bigger);
}

uint32_t BlacklistBuilder::domain_for(std::string_view domain) {
    const size_t mask = slots.size() - 1;
    size_t slot = domain_hash(domain) & mask;
    // Probes linearly until the domain is found or an empty slot is reached; that empty slot is
    // where a new domain goes.
    for (; slots[slot]; slot = (slot + 1) & mask) {
        const PendingDomain& d = pending[slots[slot] - 1];
        if (std::string_view(table->pool.data() + d.name, d.length) == domain) return slots[slot] - 1;
    }
    uint32_t index = static_cast<uint32_t>(pending.size());
    // Callers refuse domains longer than URLBL_DOMAIN_MAX before they get here.
    pending.push_back({store(domain), static_cast<uint16_t>(domain.size()), 0, NONE, NONE});
    slots[slot] = index + 1;
    // The table grows once it is more than 70% full: with 1024 slots the 717th domain triggers it
    // (7170 > 7168). The slot was filled first, so grow carries the new domain over.
    if (pending.size() * 10 > slots.size() * 7) grow();
    return index;
}

BlacklistBuilder::PendingListing& BlacklistBuilder::listing_for(uint32_t index, bool* created) {
    PendingDomain& d = pending[index];
    // Categories come one after the other: the current one's listing, if
    // any, is the domain's last.
    *created = d.tail == NONE || pending_listings[d.tail].category != current;
    if (*created) {
        // The new record is linked after the domain's tail, so a domain's listings run in category
        // order, one per category.
        uint32_t record = static_cast<uint32_t>(pending_listings.size());
        pending_listings.push_back({current, NONE, NONE, NONE});
        if (d.head == NONE)
            d.head = record;
        else
            pending_listings[d.tail].next = record;
        d.tail = record;
        ++d.listings;
    }
    return pending_listings[d.tail];
}

bool BlacklistBuilder::full(std::string* reason) const {
    // offsets into the pool are 32 bits
    if (table->pool.size() < POOL_MAX) return false;
    if (reason) *reason = "the lists hold more than " + std::to_string(POOL_MAX >> 20) + " MiB of text";
    return true;
}

bool BlacklistBuilder::domain_line(std::string_view line, std::string* reason) {
    std::string_view content = line_content(line);
    if (content.empty()) return true;
    // full() is tested before the text is stored, so the pool can pass POOL_MAX by this one line.
    if (over_long(content, reason) || full(reason)) return false;
    if (content.size() > URLBL_DOMAIN_MAX) {
        if (reason) *reason = "domain longer than " + std::to_string(URLBL_DOMAIN_MAX) + " bytes";
        return false;
    }
    bool created;
    // The domain is stored lower-cased; a repeat within the same category reuses its listing.
    PendingListing& l = listing_for(domain_for(lower(content)), &created);
    // This makes it a whole listing. Any path chain gathered for this category is unlinked; those
    // records stay in pending_paths, but finish never reaches them.
    l.head = l.tail = NONE;  // whole
    return true;
}

bool BlacklistBuilder::url_line(std::string_view line, std::string* reason) {
    std::string_view content = line_content(line);
    if (content.empty()) return true;
    if (over_long(content, reason) || full(reason)) return false;
    size_t slash = content.find('/');
    // "example.com/ads" gives host "example.com" and path "/ads". The path keeps its '/' and its
    // case, and prefix_of ignores case when matching.
    std::string_view host = content.substr(0, slash);
    if (host.size() > URLBL_DOMAIN_MAX) {
        if (reason) *reason = "domain longer than " + std::to_string(URLBL_DOMAIN_MAX) + " bytes";
        return false;
    }
    if (host.empty()) {
        if (reason) *reason = "no domain";
        return false;
    }
    bool created;
    PendingListing& l = listing_for(domain_for(lower(host)), &created);
    if (slash == std::string_view::npos) {
        l.head = l.tail = NONE;  // the whole domain
        return true;
    }
    // A fresh listing also has head NONE, so created is what tells "no paths yet" apart from
    // "whole domain". Once the domains file or a bare line lists the domain whole, path lines for
    // it are ignored.
    if (!created && l.head == NONE) return true;  // listed whole already
    std::string_view path = content.substr(slash);
    uint32_t record = static_cast<uint32_t>(pending_paths.size());
    pending_paths.push_back({store(path), static_cast<uint32_t>(path.size()), NONE});
    // Paths are appended at the listing's tail, keeping file order.
    if (l.head == NONE)
        l.head = record;
    else
        pending_paths[l.tail].next = record;
    l.tail = record;
    return true;
}

std::unique_ptr<Blacklist> BlacklistBuilder::finish() {
    // The slots hold indices into pending, which the sort below reorders. They are released first,
    // and the final slots are built afresh.
    std::vector<uint32_t>().swap(slots);
    const std::string& pool = table->pool;
    // Sorting by name puts domain_table, and so the rows of the search page, in name order.
    std::sort(pending.begin(), pending.end(), [&](const PendingDomain& a, const PendingDomain& b) {
        return std::string_view(pool.data() + a.name, a.length) < std::string_view(pool.data() + b.name, b.length);
    });
    // Domains, their listings and paths laid out in order; the linked
    // records of the build go.
    auto& domains = table->domain_table;
    auto& listings = table->listing_table;
    auto& paths = table->path_table;
    domains.reserve(pending.size());
    listings.reserve(pending_listings.size());
    paths.reserve(pending_paths.size());
    for (const PendingDomain& p : pending) {
        // Each domain records its listing count and the index of its first listing. Its listings,
        // and each listing's paths, are contiguous.
        domains.push_back({p.name, p.length, p.listings, static_cast<uint32_t>(listings.size())});
        for (uint32_t r = p.head; r != NONE; r = pending_listings[r].next) {
            const PendingListing& pl = pending_listings[r];
            Blacklist::Listing l{pl.category, 0, static_cast<uint32_t>(paths.size())};
            for (uint32_t q = pl.head; q != NONE; q = pending_paths[q].next) {
                paths.push_back({pending_paths[q].text, pending_paths[q].length});
                ++l.paths;
            }
            listings.push_back(l);
        }
    }
    std::vector<PendingDomain>().swap(pending);
    std::vector<PendingListing>().swap(pending_listings);
    std::vector<PendingPath>().swap(pending_paths);

    // This keeps the same 70% bound: 1000 domains need 2048 slots (1024 * 7 = 7168 < 10000, but
    // 2048 * 7 = 14336).
    size_t size = 1024;
    while (size * 7 < domains.size() * 10) size *= 2;
    table->slots.assign(size, 0);
    const size_t mask = size - 1;
    for (uint32_t i = 0; i < domains.size(); ++i) {
        size_t slot = domain_hash(table->text(domains[i])) & mask;
        while (table->slots[slot]) slot = (slot + 1) & mask;
        table->slots[slot] = i + 1;
    }
    table->pool.shrink_to_fit();
    // Moving the unique_ptr leaves table null, so the builder holds no table afterwards.
    return std::move(table);
}

// ---- reading the directory ----

namespace {

// Feeds every line of `path` to `take`; a missing file is skipped.
void read_list(const std::string& path, const std::function<bool(std::string_view, std::string*)>& take) {
    // "e" is the glibc close-on-exec flag. Any open failure, not only a missing file, skips the
    // list silently.
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    unsigned number = 0;
    std::string reason;
    // The length from getline includes the newline, which line_content removes. reason keeps the
    // latest failure and is read only when take returns false.
    while ((length = getline(&line, &capacity, f)) >= 0) {
        ++number;
        if (!take(std::string_view(line, static_cast<size_t>(length)), &reason))
            putlog(QLOG_WARNING | QLOG_URLBL, "%s:%u: line dropped: %s", path.c_str(), number, reason.c_str());
    }
    free(line);
    fclose(f);
}

off_t file_size(const std::string& path) {
    struct stat st {};
    // Gives 0 for a missing or non-regular file; the sum is used only to size the reservation.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

}  // namespace

std::unique_ptr<Blacklist> blacklist_read(const std::string& directory, std::string* error) {
    DIR* dir = opendir(directory.c_str());
    if (!dir) {
        if (error) *error = strerror(errno);
        return nullptr;
    }
    std::vector<std::string> categories;
    while (dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // stat follows links, so a link to a directory also counts as a category; plain files in
        // the directory are ignored.
        if (stat((directory + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) categories.push_back(name);
    }
    closedir(dir);
    // Sorting here gives names the ascending order that category_index depends on.
    std::sort(categories.begin(), categories.end());
    // At most 65535 categories are kept; those last in name order are dropped.
    if (categories.size() > 0xffff) categories.resize(0xffff);

    BlacklistBuilder builder(directory);
    size_t bytes = 0;
    for (const std::string& name : categories)
        bytes += static_cast<size_t>(file_size(directory + "/" + name + "/domains") +
                                     file_size(directory + "/" + name + "/urls"));
    builder.reserve(bytes);
    // In each category the domains file is read before the urls file, so its whole-domain entries
    // make later path lines for the same domain no-ops.
    for (const std::string& name : categories) {
        builder.category(name);
        std::string base = directory + "/" + name;
        read_list(base + "/domains", [&](std::string_view l, std::string* r) { return builder.domain_line(l, r); });
        read_list(base + "/urls", [&](std::string_view l, std::string* r) { return builder.url_line(l, r); });
    }
    // Only an unreadable directory gives null; an empty one gives an empty table.
    return builder.finish();
}

// ---- the section ----

namespace {

std::unique_ptr<Rule> urlbl_from_item(const Item& item) {
    auto rule = std::make_unique<URLBL>();
    // When rule_head fails, the rule comes back with its head only and no categories.
    if (!rule_head(*rule, item, UF_COUNT)) return rule;
    const FieldVector& f = item.fields;
    // Names are split at ',' and trimmed, and empty entries are dropped.
    for (const std::string& entry : StringList(f[UF_CATEGORIES].string_value, ",")) {
        std::string_view name = trim(entry);
        if (!name.empty()) rule->categories.emplace_back(name);
    }
    rule->template_name = f[UF_TEMPLATE].string_value;
    return rule;
}

// The categories that list one request, found once per check.
class CategoryMatch {
public:
    CategoryMatch(const Blacklist& table, std::string_view host, std::string_view file) : table_(table) {
        table.categories_of(host, file, listed_);
        // any_ lets first() skip the name lookups for a request that no category lists.
        any_ = std::find(listed_.begin(), listed_.end(), true) != listed_.end();
    }

    // The first category (in name order) of the rule that lists the
    // request; -1 when none.
    int first(const URLBL& rule) const {
        int found = -1;
        if (!any_) return found;
        // A rule category missing from the table (index -1) is ignored. The lowest index wins,
        // which is the first in name order because names are sorted.
        for (const std::string& name : rule.categories) {
            int index = table_.category_index(name);
            if (index >= 0 && listed_[index] && (found < 0 || index < found)) found = index;
        }
        return found;
    }

private:
    const Blacklist& table_;
    std::vector<bool> listed_;
    bool any_ = false;
};

}  // namespace

URLBLSection::URLBLSection() : Section("urlblacklist", SECTION_LOCK_RW) {
    // Registers the request-check stage. update() starts a load only once started is set, which
    // start() and load() do.
    urlbl_section = this;
    processors.Add(urlbl_reqcheck, STAGE_REQUEST_CHECK);
    update();
}

URLBLSection::~URLBLSection() {
    std::unique_lock hold(state);
    // Waits until no background load from update() is running, since those threads use this
    // object.
    idle.wait(hold, [&] { return background == 0; });
    if (urlbl_section == this) urlbl_section = nullptr;
}

void URLBLSection::update() {
    // Each global is read only when present; missing ones leave the section disabled, with an
    // empty directory and template.
    enabled_ = globals.size() > UG_ENABLED && globals[UG_ENABLED].int_value != 0;
    directory_ = globals.size() > UG_DIRECTORY ? globals[UG_DIRECTORY].string_value : "";
    template_ = globals.size() > UG_TEMPLATE ? globals[UG_TEMPLATE].string_value : "";
    // Without pattern columns there is nothing that could fail to compile.
    policy = policy_build(0, subsections.size() > US_ALLOW ? &subsections[US_ALLOW].items : nullptr,
                          subsections.size() > US_BLOCK ? &subsections[US_BLOCK].items : nullptr, urlbl_from_item,
                          nullptr);
    policy->deny_by_default = globals.size() > UG_DENY_BY_DEFAULT && globals[UG_DENY_BY_DEFAULT].int_value != 0;

    // A new directory is read aside while requests go on with the old one.
    bool reload = false;
    {
        std::lock_guard hold(state);
        // A load starts only after start(), only while enabled, and only for a directory not
        // already requested. Setting requested here keeps a second update with the same directory
        // from starting another load.
        if (started && enabled_ && directory_ != requested) {
            requested = directory_;
            reload = true;
            // Counted under the same lock before the thread exists, so the destructor cannot miss
            // it.
            ++background;
        }
    }
    if (reload)
        std::thread([this] {
            load();
            std::lock_guard hold(state);
            --background;
            idle.notify_all();
        }).detach();
}

void URLBLSection::start() {
    bool on;
    {
        SectionReadLock hold(*this);
        // enabled_ is copied under the read lock, and the lock is released before load(), which
        // takes the section locks itself.
        on = enabled_;
    }
    if (on) {
        load();
        return;
    }
    // When disabled at start, started is still set. A later update() that enables the section and
    // names a directory then starts a load.
    std::lock_guard hold(state);
    started = true;
}

bool URLBLSection::load() {
    // Serialises the loads from start(), the update() threads and the reload button.
    std::lock_guard serial(loading);
    std::string directory;
    {
        SectionReadLock hold(*this);
        directory = directory_;
    }
    {
        std::lock_guard hold(state);
        // Recorded before reading, so update() does not queue the same directory again.
        requested = directory;
        started = true;
    }
    auto start = std::chrono::steady_clock::now();
    std::string error;
    std::shared_ptr<const Blacklist> fresh = blacklist_read(directory, &error);
    // A failed read keeps the current table; the reason goes only to the debug log.
    if (!fresh) {
        putlog(QLOG_URLBL, "failed to load URL blacklist from %s", directory.c_str());
        putlog(QLOG_DEBUG | QLOG_URLBL, "%s: %s", directory.c_str(), error.c_str());
        return false;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t categories = fresh->categories().size(), domains = fresh->domain_count(),
                 paths = fresh->path_count(), bytes = fresh->memory_used();
    std::shared_ptr<const Blacklist> old;
    {
        SectionWriteLock hold(*this);
        // Readers that copied the old pointer through table_get keep it alive until they drop it.
        old = std::exchange(table, std::move(fresh));
    }
    old.reset();  // freed outside the lock
    putlog(QLOG_URLBL, "loaded %d categories", static_cast<int>(categories));
    putlog(QLOG_URLBL, "%s: %zu domains, %zu path prefixes, %zu bytes, read in %.2f s", directory.c_str(), domains,
           paths, bytes, seconds);
    return true;
}

std::shared_ptr<const Blacklist> URLBLSection::table_get() const {
    SectionReadLock hold(*this);
    return table;
}

const Rule* URLBLSection::check(CONNECTION_T* c, std::string* category) const {
    // The caller must hold the section read lock, as check_and_block does. With no table loaded
    // there is no verdict.
    if (!policy_active(enabled_, c, BYPASS_URL_BLACKLIST) || !c->request || !table) return nullptr;
    const HEADER& r = *c->request;
    const std::string host = filter_host(r.host);
    // The category lookups are done once here and shared by every rule the policy tries.
    CategoryMatch categories(*table, host, r.file);
    auto matches = [&](const Rule& rule) {
        int index = categories.first(static_cast<const URLBL&>(rule));
        if (index < 0) return false;
        const std::string& name = table->categories()[index];
        // Each call that matches overwrites these variables and the log fields rather than adding
        // to them.
        c->variables.erase("FILTER");
        c->variables.erase("REASON");
        variable_set(c->variables, &c->spare_variables, "CATEGORY", name);
        variable_set(c->variables, &c->spare_variables, "FILTER", "URL BlackList");
        putlog(QLOG_URLBL, "[IP:%s] match found in %s category", c->ip.c_str(), name.c_str());
        c->entry.filter = "urlbl";
        c->entry.reason = name;
        // the last match is the deciding one when the request is blocked
        if (category) *category = name;
        return true;
    };
    // The result is the rule that decide settles on; check_and_block treats any non-null result as
    // a block.
    return policy->decide(c->profiles, Subjects{}, matches);
}

bool URLBLSection::check_and_block(CONNECTION_T* c) {
    SectionReadLock hold(*this);
    // A request without a host is never checked.
    if (!c->request || c->request->host.empty()) return false;
    std::string category;
    const Rule* rule = check(c, &category);
    if (!rule) return false;
    const HEADER& r = *c->request;
    putlog(QLOG_URLBL, "blocked %s%s", r.host.c_str(), r.file.c_str());
    // refusal_template receives the section's template, or "blacklisted" when none is set.
    std::string shown = refusal_template(*rule, template_.empty() ? "blacklisted" : template_);
    // Comparing addresses picks out the policy's own default rule.
    if (rule == &policy->default_rule) {
        // deny by default and no allowed category: the policy alone decides
        refuse(c, Refusal{shown, "URL BlackList", "Global Policy", "urlbl", "Global Policy", {}});
        return true;
    }
    refuse(c, Refusal{shown, "URL BlackList", category, "urlbl", category, {{"CATEGORY", category}}});
    return true;
}

int urlbl_reqcheck(CONNECTION_T* c, Filebuf*) {
    if (!urlbl_section || isthis_interface_request(c)) return 0;
    // Returns 1 when the request was refused and 0 to let it go on.
    return urlbl_section->check_and_block(c) ? 1 : 0;
}

// ---- the search page ----

namespace {

const std::string& variable(const std::map<std::string, std::string>& variables, const std::string& name) {
    // A static empty string lets a missing key still return a reference.
    static const std::string none;
    auto it = variables.find(name);
    return it == variables.end() ? none : it->second;
}

std::unique_ptr<qr_regex_t> pattern_of(const std::string& text) {
    // An empty text gives no pattern, and pattern_takes then accepts everything.
    return text.empty() ? nullptr : reg_compile(text, QR_REG_ICASE | QR_REG_NOSUB);
}

bool pattern_takes(const std::string& text, const qr_regex_t* pattern, std::string_view subject) {
    if (text.empty()) return true;
    return pattern && reg_exec(pattern, subject) == 0;  // a pattern that does not compile takes nothing
}

// Most rows shown per category; a search narrows the list down.
constexpr size_t PAGE_ROWS_MAX = 2000;

}  // namespace

void interface_page_urlbl(std::string& page, const std::map<std::string, std::string>& variables,
                          CONNECTION_T*) {
    std::string notice;
    // The reload runs first and synchronously, so the page below already shows the new table.
    if (!variable(variables, "reload").empty() && urlbl_section) {
        notice = urlbl_section->load() ? "Blacklists reloaded" : "Reload failed: the directory cannot be read";
    }
    // Holding the shared_ptr keeps this table alive for the whole page, even if a reload swaps it
    // meanwhile. The rows below point into its text.
    std::shared_ptr<const Blacklist> table = urlbl_section ? urlbl_section->table_get() : nullptr;
    const std::string& domain = variable(variables, "domain");
    const std::string& file = variable(variables, "file");
    const bool show = variable(variables, "show") == "true";
    auto domain_pattern = pattern_of(domain);
    auto file_pattern = pattern_of(file);

    page += "<table class=\"outerTable\"><tr><td>\n";
    if (!notice.empty()) page += "<p id=\"urlbl_notice\">" + html_escape(notice) + "</p>\n";
    page += "<form method=\"post\" action=\"urlbl\"><input type=\"hidden\" name=\"show\" value=\"true\">\n";
    page += "<table class=\"bigdialog\"><tr class=\"dialoghead\"><th colspan=\"2\">Search URL blacklist</th></tr>\n";
    page += "<tr><td colspan=\"2\">\n";
    std::vector<bool> ticked;
    if (table) {
        for (const std::string& name : table->categories()) {
            // Before a search (show not "true") every category is ticked. After one, a category is
            // ticked when the form sent a non-empty field named after it.
            bool on = !show || !variable(variables, name).empty();
            ticked.push_back(on);
            page += "<div class=\"fieldCont\"><div class=\"fieldunit\"><input type=\"checkbox\" name=\"" +
                    html_escape(name) + "\" value=\"on\"" + (on ? " checked" : "") +
                    "></div><div class=\"fieldName\">" + html_escape(name) + "</div></div>\n";
        }
    }
    page += "</td></tr>\n";
    page += "<tr><td class=\"dialogtext\">Domain</td><td><input class=\"textfield\" type=\"text\" name=\"domain\" "
            "size=\"80\" value=\"" + html_escape(domain) + "\"></td></tr>\n";
    page += "<tr><td class=\"dialogtext\">File</td><td><input class=\"textfield\" type=\"text\" name=\"file\" "
            "size=\"80\" value=\"" + html_escape(file) + "\"></td></tr>\n";
    page += "<tr class=\"dialogfoot\"><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"> "
            "<input type=\"submit\" name=\"reload\" value=\"Reload lists\"></td></tr>\n";
    page += "</table></form>\n";
    if (table)
        page += "<p id=\"urlbl_loaded\">" + std::to_string(table->categories().size()) + " categories, " +
                std::to_string(table->domain_count()) + " domains, " + std::to_string(table->path_count()) +
                " path prefixes from " + html_escape(table->directory()) + "</p>\n";
    else
        page += "<p id=\"urlbl_loaded\">No blacklist loaded</p>\n";

    if (show && table) {
        // One pass over the domains gathers the rows of every ticked category.
        const size_t count = table->categories().size();
        std::vector<std::vector<std::pair<std::string_view, std::string_view>>> rows(count);
        bool cut = false;
        for (const Blacklist::Domain& d : table->domains()) {
            bool wanted = false;
            // A domain is skipped unless one of its categories is ticked and its name passes the
            // domain pattern.
            for (uint32_t i = 0; i < d.listings && !wanted; ++i) wanted = ticked[table->listing(d, i).category];
            std::string_view name = table->text(d);
            if (!wanted || !pattern_takes(domain, domain_pattern.get(), name)) continue;
            for (uint32_t i = 0; i < d.listings; ++i) {
                const Blacklist::Listing& l = table->listing(d, i);
                auto& list = rows[l.category];
                // Each category keeps at most PAGE_ROWS_MAX rows; cut records that any category
                // was cut short.
                auto add = [&](std::string_view path) {
                    if (list.size() < PAGE_ROWS_MAX) list.emplace_back(name, path);
                    else cut = true;
                };
                if (!ticked[l.category]) continue;
                // A whole-domain listing is shown as path "/" and is filtered as that path.
                if (l.paths == 0 && pattern_takes(file, file_pattern.get(), "/")) add("/");
                for (uint32_t p = 0; p < l.paths; ++p)
                    if (pattern_takes(file, file_pattern.get(), table->path(l, p))) add(table->path(l, p));
            }
        }
        page += "<table class=\"list\"><tr class=\"listhead\"><th>Category</th><th>Domain</th><th>Path</th></tr>\n";
        // Categories print in index order, each with its rows in domain name order; the even/odd
        // row classes restart for each category.
        for (size_t c = 0; c < count; ++c) {
            const std::string category = html_escape(table->categories()[c]);
            bool even = true;
            for (const auto& [name, path] : rows[c]) {
                page += std::string("<tr class=\"") + (even ? "listeven" : "listodd") + "\"><td>" + category +
                        "</td><td>" + html_escape(name) + "</td><td>" + html_escape(path) + "</td></tr>\n";
                even = !even;
            }
        }
        page += "</table>\n";
        if (cut)
            page += "<p>Only the first " + std::to_string(PAGE_ROWS_MAX) +
                    " rows of a category are shown; narrow the search.</p>\n";
    }
    page += "</td></tr></table>\n";
}
