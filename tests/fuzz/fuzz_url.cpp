// Parses a URL, prints it and parses the printed form again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto url = url_parse(text);
    if (!url) return 0;
    std::string printed = url_create(*url);
    auto again = url_parse(printed);
    if (!again) abort();
    // The printed form carries no credentials.
    url->user.reset();
    url->password.reset();
    if (!urlcmp(*url, *again) || url_create(*again) != printed) abort();
    if (again->proto != url->proto || again->host != url->host) abort();
    return 0;
}
