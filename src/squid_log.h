// The access log (-a) in Squid's native format, chosen with -F squid, for
// the analysers administrators run on Squid logs. The proxy's own native
// format stays the default.
#pragma once

#include <string>
#include <string_view>

class LogEntry;

enum class AccessLogFormat { native, squid };

// Set by -F; read when the access log is opened and written.
extern AccessLogFormat access_log_format;

// Parses the -F argument ("native" or "squid"); false for anything else.
bool access_log_format_set(std::string_view name);

// One record in Squid's native format, ending in a newline:
// "time.ms elapsed client code/status bytes method URL user hierarchy/peer type".
// Sets the entry's end time, as LogEntry::Build does.
std::string squid_record(LogEntry& entry);
