// Squid-format access records (see squid_log.h).
#include "squid_log.h"

#include <cinttypes>
#include <sys/time.h>

#include <cstdio>

#include "escape.h"
#include "log.h"
#include "misc.h"

AccessLogFormat access_log_format = AccessLogFormat::native;

namespace {

// The proxy's cache codes that Squid does not have become the code Squid
// logs in the same case.
const char* squid_cache_code(const LogEntry& entry) {
    switch (entry.cachecode_value()) {
    case CC_UNSPECIFIED: return "NONE";
    case CC_DNS_FAILED:
    case CC_TCP_CONNECTION_FAILED: return "TCP_MISS";
    default: return entry.cachecode();
    }
}

// Squid writes hierarchy codes with the HIER_ prefix; the proxy's
// misspelt CLOEST_DIRECT is Squid's CLOSEST_DIRECT.
std::string squid_hierarchy(const LogEntry& entry) {
    if (entry.peercode_value() == PC_CLOEST_DIRECT) return "HIER_CLOSEST_DIRECT";
    return std::string("HIER_") + entry.peercode();
}

// A field may hold no blank or control character: the columns would shift
// or the line break. Those bytes are percent-encoded, as Squid does.
bool printable(unsigned char c) { return c > 0x20 && c != 0x7f; }

std::string field(std::string_view value) {
    if (value.empty()) return "-";
    return percent_encode(value, printable);
}

}  // namespace

bool access_log_format_set(std::string_view name) {
    if (name == "native") access_log_format = AccessLogFormat::native;
    else if (name == "squid") access_log_format = AccessLogFormat::squid;
    else return false;
    return true;
}

std::string squid_record(LogEntry& entry) {
    gettimeofday(&entry.end, nullptr);
    char head[96];
    snprintf(head, sizeof head, "%9ld.%03ld %6lld ", static_cast<long>(entry.start.tv_sec),
             static_cast<long>(entry.start.tv_usec / 1000), timeval_diff_ms(entry.start, entry.end));
    char status[48];
    snprintf(status, sizeof status, "/%03d %" PRIu64 " ", entry.status, entry.size);
    std::string record = head;
    record += field(entry.client);
    record += ' ';
    record += squid_cache_code(entry);
    if (entry.aborted()) record += "_ABORTED";
    record += status;
    record += field(entry.method) + ' ' + field(entry.url) + ' ' + field(entry.user) + ' ';
    record += squid_hierarchy(entry) + '/' + field(entry.peer) + ' ' + field(entry.mime) + '\n';
    return record;
}
