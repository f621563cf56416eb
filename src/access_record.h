// Records of the extended access log read back, for the reports: the
// fields they count, where a record stands among the log's files, and the
// classes of refusal the dashboard and the reports group filters into.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// One record of the extended access log. The views point into the line and
// keep the log's escaping (control characters, '"' and '\' as \xHH).
struct AccessRecord {
    time_t start = 0;  // start of the request, seconds since the epoch
    std::string_view client, user, method, url, mime, filter, reason;
    int status = 0;
    uint64_t size = 0;
};

// Parses one record, without the newline that begins it. False for the
// legend, an empty line, or a line that is not a whole record (a record
// still being written ends before its last field).
bool access_record_parse(std::string_view line, AccessRecord& record);

// The host a record asked for, lower case: the URL's host, or for CONNECT
// the "host:port" target's host. Empty when there is none.
std::string access_record_host(const AccessRecord& record);

// Whether the proxy refused the request. The extended log has no cache
// code: the filter names who decided. Only refusals name a filter, but for
// two: the redirect section names itself on the redirects it answers, and
// the URL blacklists name the category a request matched also when an
// allow list let it through (refused, they answer 403).
bool access_record_refused(const AccessRecord& record);

// What a refusal was for, by the filter that refused.
enum RefusalClass : int {
    REFUSAL_URL_FILTER,
    REFUSAL_BLACKLIST,
    REFUSAL_KEYWORD,
    REFUSAL_ANTIVIRUS,
    REFUSAL_LIMITS,
    REFUSAL_AUTHENTICATION,
    REFUSAL_OTHER,
    REFUSAL_CLASSES
};
RefusalClass refusal_class(std::string_view filter);
// "URL filter", "blacklist", "keyword", "antivirus", "limits",
// "authentication", "other".
const char* refusal_class_name(int refusal_class);

// The blacklist category of a refused record: the reason of a URL
// blacklist refusal; empty for any other.
std::string_view access_record_category(const AccessRecord& record);
