// Feeds a page to the HTML parser in pieces whose sizes come from the input,
// then checks the tree it built: links consistent both ways, every node
// reached once, and the bounds held.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "htmlstream.h"

namespace {

void noop(HTMLStream&, const HtmlNode& node, void* data) {
    if (node.tag.empty()) abort();
    ++*static_cast<size_t*>(data);
}

// Nodes under `first` (siblings and their subtrees); aborts on a broken link.
size_t walk(const HtmlNode* first, const HtmlNode* parent, int level) {
    if (level > 200) abort();
    size_t count = 0;
    const HtmlNode* previous = nullptr;
    for (const HtmlNode* node = first; node; node = node->next) {
        if (node->parent != parent || node->previous != previous) abort();
        if (node->first_child && !node->closed) abort();
        count += 1 + walk(node->first_child, node, level + 1);
        previous = node;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Small bounds, so that the fuzzer reaches them.
    HtmlLimits limits;
    limits.max_nodes = 200;
    limits.max_stored = 4096;
    limits.max_tag = 512;
    limits.max_walk = 16;
    limits.max_walk_total = 1024;
    limits.max_depth = 8;
    HTMLStream stream(limits);
    size_t seen = 0;
    stream.Callback("img", noop, &seen);
    stream.Callback("a", noop, &seen);
    const size_t piece = 1 + data[0] % 17;
    std::string_view page(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t at = 0; at < page.size(); at += piece) {
        const std::string_view part = page.substr(at, piece);
        stream.Add(part.data(), part.size());
    }
    stream.Flush();
    const HtmlCounters& n = stream.counters();
    if (n.bytes != page.size() || n.nodes > limits.max_nodes || n.stored > limits.max_stored) abort();
    if (n.walk_steps > limits.max_walk_total + limits.max_walk || seen > n.nodes) abort();
    if (walk(stream.root(), nullptr, 0) != n.nodes) abort();
    return 0;
}
