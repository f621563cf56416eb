// Revalidation behind the client: a stale copy whose origin allows it
// (stale-while-revalidate) answers the request at once, while one
// revalidation per copy runs in the background on a pseudo-connection of
// its own, as a prefetch does. Only so many run at once; beyond that the
// request revalidates the copy itself before it is answered.
#pragma once

struct CONNECTION_T;

// Background revalidations that may run at once.
constexpr int CACHE_REFRESH_MAX = 8;

// The request found its copy stale. True when the copy answers it now
// (a revalidation of it runs, or has been started); false when the request
// must revalidate the copy first.
bool cache_refresh_behind(CONNECTION_T* connection);
