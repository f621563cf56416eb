// Feeds arbitrary text to the cookie line parser and builder, the cookie
// date reader, and the parts of a redirect's new URL. A rebuilt line holds
// no line break the input lacked; a date read back from its written form is
// the same date; a rewrite target's host holds no delimiter.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "cookies.h"
#include "redirect.h"

namespace {

bool has_break(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(bytes), size);

    CookieHeader cookie(input);
    const std::string built = cookie.Build();
    if (!has_break(input) && has_break(built)) __builtin_trap();
    (void)cookie_expiry(cookie, 0);
    (void)cookie_default_path(input);

    if (auto when = cookie_date_parse(input)) {
        auto again = cookie_date_parse(cookie_date_format(*when));
        if (!again || again->tm_year != when->tm_year || again->tm_mon != when->tm_mon ||
            again->tm_mday != when->tm_mday || again->tm_hour != when->tm_hour || again->tm_min != when->tm_min ||
            again->tm_sec != when->tm_sec)
            __builtin_trap();
    }

    if (auto target = redirect_target_split(input)) {
        if (target->host.find_first_of("/?#@:") != std::string::npos) __builtin_trap();
        if (!target->path.empty() && target->path[0] != '/') __builtin_trap();
        if (target->port > 65535) __builtin_trap();
    }
    (void)redirect_url_sendable(input);
    return 0;
}
