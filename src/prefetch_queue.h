// The prefetch queue as the web interface's page shows and feeds it. The
// queue is the prefetch module's (prefetch.h); this narrow header keeps the
// interface off the pipeline's.
#pragma once

#include <string>
#include <vector>

struct CONNECTION_T;
struct URL;

// Whether prefetching runs in this process at all.
bool prefetch_queue_available();
// Queues a URL an administrator asked for, with the same checks as their
// own request: no byte or depth limit.
void prefetch_queue_admin(URL url, const CONNECTION_T* connection);
// The URLs waiting, in queue order.
std::vector<std::string> prefetch_queue_urls();
