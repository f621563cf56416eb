// Feeds arbitrary datagrams to the ICP parser and the server's answer. An
// accepted packet encodes back to the bytes its length covered; an answer
// is never given to a reply, never carries another request number, and is
// never longer than what it answers (the server cannot amplify).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(bytes), size);
    std::optional<icp_packet> packet = icp_decode(input);
    if (!packet) return 0;
    const std::string wire = icp_encode(*packet);
    if (wire.size() > input.size()) abort();
    // Everything but the length field is carried over as received.
    if (wire.substr(0, 2) != input.substr(0, 2) || wire.substr(4) != input.substr(4, wire.size() - 4)) abort();
    std::optional<icp_packet> again = icp_decode(wire);
    if (!again || icp_encode(*again) != wire) abort();

    // Bit 0 of the first payload byte decides whether the cache has it.
    const bool hit = !packet->payload.empty() && (packet->payload[0] & 1);
    for (bool known : {false, true}) {
        std::optional<icp_packet> reply = icp_answer(*packet, known, [&](const std::string&) { return hit; });
        if (!reply) continue;
        if (icp_is_reply(packet->opcode)) abort();
        if (!icp_is_reply(reply->opcode)) abort();
        if (reply->reqnum != packet->reqnum) abort();
        if (icp_encode(*reply).size() > wire.size()) abort();
    }
    return 0;
}
