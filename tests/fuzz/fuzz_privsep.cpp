// Feeds arbitrary frame bodies to the privileged helper's request decoder.
// What it accepts is exactly what the daemon's encoder writes (a second
// spelling of a request would be a second way in), within every bound.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "privsep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(bytes), size);
    const std::optional<PrivsepRequest> request = privsep_request_decode(body);
    if (!request) return 0;
    if (privsep_request_encode(*request) != body) __builtin_trap();
    if (const auto* pam = std::get_if<PrivsepPam>(&*request)) {
        if (pam->user.empty() || pam->user.size() > PRIVSEP_MAX_USER) __builtin_trap();
        if (pam->password.size() > PRIVSEP_MAX_PASSWORD) __builtin_trap();
        if (pam->user.find('\0') != std::string::npos || pam->password.find('\0') != std::string::npos)
            __builtin_trap();
    } else {
        const auto& bind = std::get<PrivsepBind>(*request);
        if (bind.port == 0 || bind.backlog > 65535) __builtin_trap();
        if (bind.family != AF_INET && bind.family != AF_INET6) __builtin_trap();
    }
    return 0;
}
