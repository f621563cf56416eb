// Limits: per profile and recurring time window, how much users may
// download and upload, how many requests they may make, how fast they may
// download and whether they may use the proxy at all. Each rule keeps
// running totals, shared by every request it matches, started afresh when
// its window is left (and when the rules are reloaded). A request counts
// on them from its admission on (limit_ticket.h), so that parallel
// requests cannot each spend the same allowance. (Not limits.h: that name
// would hide the C library's header.)
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "limit_ticket.h"
#include "request_profiles.h"
#include "rules.h"
#include "section.h"

struct CONNECTION_T;
class LimitGroup;

// Bits of a limit rule's options.
enum : int {
    LIMIT_COUNT_CACHED = 0x1,  // count cache hits too, and mark the request (RF_LIMITED)
    LIMIT_UNCOUNTED = 0x2,     // this rule's traffic is not counted
    LIMIT_SHARED_RATE = 0x4,   // every connection of the rule shares its one rate bucket
};

// One reference to a rate bucket, dropped on destruction.
class BucketRef {
public:
    BucketRef() = default;
    explicit BucketRef(unsigned rate) { assign(rate); }
    ~BucketRef() { release(); }
    BucketRef(const BucketRef&) = delete;
    BucketRef& operator=(const BucketRef&) = delete;
    // A new bucket of `rate` bytes per second in place of the old one.
    void assign(unsigned rate);
    LimitGroup* get() const { return group; }

private:
    void release();
    LimitGroup* group = nullptr;
};

// One limit rule and its totals. The totals are atomic: requests put their
// shares on them under the read lock, or holding them by their ticket; the
// write lock replaces them when the window is left.
struct Limit : Rule {
    bool block = false;
    TimeWindow window;
    uint64_t download_limit = 0, upload_limit = 0;  // 0 = none
    uint32_t max_requests = 0;                      // 0 = none
    uint32_t rate = 0;                              // bytes per second, 0 = none
    int options = 0;
    BucketRef shared_bucket;  // with LIMIT_SHARED_RATE and a rate

    mutable std::shared_ptr<LimitTotals> totals = std::make_shared<LimitTotals>();

    bool counts() const { return download_limit || upload_limit || max_requests; }
};

class LimitSection : public Section {
public:
    LimitSection();
    ~LimitSection() override;
    void update() override;

    // Sets the request's download and upload allowances and its download
    // rate, and admits it: it counts as a request on the rules it matches
    // now (once per request, however often it is checked; a rule it no
    // longer matches gets its share back). Refuses it (true: the client
    // has been answered) when a matching rule blocks its window or its
    // request count is spent.
    bool check_and_block(CONNECTION_T* connection, const struct tm& now);
    bool check_and_block(CONNECTION_T* connection) { return check_and_block(connection, local_clock()); }
    // The request has ended: what it really moved replaces what it held
    // on the totals, and its ticket is empty again.
    void update(CONNECTION_T* connection);
    // Clears the totals of every rule whose window is not current.
    void reset(const struct tm& now);

    // The rules in force, in order; read them under the read lock.
    const RuleList& rules() const { return *records; }

private:
    bool on = false;
    std::atomic<bool> counting{false};  // some rule keeps totals
    std::unique_ptr<RuleList> records;
};
extern LimitSection* limit_section;

// The one-second timer.
void limits_reset(void* unused = nullptr);
// The finished request is accounted (after its log line).
void limits_account(CONNECTION_T* connection);

enum class LimitDirection { download, upload };
// Puts `total` bytes of the request in that direction (all it has moved
// or announced so far) on the totals of the rules it was admitted under.
// False when that would pass one of their limits: then nothing more is
// put on them, and `left` (when given) is the least any of them has left
// for this request. Bytes served from the cache are only checked, not
// put, on rules that do not count them.
bool limits_hold(CONNECTION_T* connection, LimitDirection direction, uint64_t total, uint64_t* left = nullptr);
// The page of the URL command "limits": the request's remaining allowances.
void limits_show(CONNECTION_T* connection);
// A message of `size` bytes would pass the transfer allowance `left` of
// its direction: the "uploadlimit" or "downloadlimit" page, and the
// connection ends, since the body stays unread.
void transfer_limit_refuse(CONNECTION_T* connection, bool upload, uint64_t left, uint64_t size);
