// What a request holds of the limit rules it was admitted under. Parallel
// requests of one client share a rule's totals; counting only after each
// answer would let every one of them spend the whole remaining allowance.
// So a request takes its request count at admission, puts its bytes on the
// totals as they are announced (Content-Length) or flow, and at its end the
// real figures replace what it had put on them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// The running totals of one limit rule in one time window. Leaving the
// window replaces them rather than clearing them, so that what a request
// still holds is never taken off the next window's.
struct LimitTotals {
    std::atomic<uint64_t> downloaded{0}, uploaded{0}, requests{0};
};

// One rule's share of a request: the rule's totals and limits, and what
// this request has put on those totals so far.
struct LimitClaim {
    std::shared_ptr<LimitTotals> totals;
    uint64_t download_limit = 0, upload_limit = 0;  // 0 = none
    bool count_cached = false;                      // cache-served bytes count too
    uint64_t downloaded = 0, uploaded = 0;          // held on the totals
    bool requested = false;                         // counted as a request
};

struct LimitTicket {
    std::vector<LimitClaim> claims;
};
