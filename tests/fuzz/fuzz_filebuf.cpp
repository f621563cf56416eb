// Decodes arbitrary bytes as gzip and as deflate under a small cap, and
// checks that a failed decode leaves the content as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filebuf.h"

namespace {

constexpr unsigned long FUZZ_CAP = 1024 * 1024;

void decode_one(const uint8_t* bytes, size_t size, int gzip) {
    Filebuf b;
    b.Add(reinterpret_cast<const char*>(bytes), size);
    if (b.Uncompress(gzip, FUZZ_CAP)) {
        if (b.len() > FUZZ_CAP) std::abort();
        // Whatever decoded must survive our own round trip.
        std::string plain(b.view());
        if (!b.Compress(gzip) || !b.Uncompress(gzip, FUZZ_CAP) || b.view() != plain) std::abort();
    } else if (b.len() != size || (size && std::memcmp(b.data(), bytes, size) != 0)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    decode_one(bytes, size, 1);
    decode_one(bytes, size, 0);
    Filebuf b;
    b.Add(reinterpret_cast<const char*>(bytes), size);
    b.Decode("x-gzip, deflate", FUZZ_CAP);
    return 0;
}
