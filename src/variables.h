// Named text values of a request (templates and filters expand them), and
// the recycling of their map nodes: a kept-alive connection sets the same
// few dozen names on every request, and reusing the nodes (with the
// capacity of their strings) spares two or three allocations per name.
#pragma once

#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Looked up by std::string_view without building a key.
struct VariableHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Unordered: nothing depends on the order of names, and a request sets a
// few dozen of them into an emptied map.
using VariableMap = std::unordered_map<std::string, std::string, VariableHash, std::equal_to<>>;
using VariableSpares = std::vector<VariableMap::node_type>;

// Sets name to value; the name is assembled from parts. The key is hashed
// once: a spare node is filled and offered, and if the name is already
// there the existing value is replaced and the node kept for later.
template <class... Parts>
void variable_set_parts(VariableMap& map, VariableSpares* spares, std::string_view value, const Parts&... parts) {
    if (spares == nullptr || spares->empty()) {
        std::string key;
        (key.append(parts), ...);
        map.insert_or_assign(std::move(key), std::string(value));
        return;
    }
    VariableMap::node_type node = std::move(spares->back());
    spares->pop_back();
    node.key().clear();
    (node.key().append(parts), ...);
    node.mapped().assign(value);
    auto placed = map.insert(std::move(node));
    if (!placed.inserted) {
        placed.position->second.assign(value);
        spares->push_back(std::move(placed.node));
    }
}

inline void variable_set(VariableMap& map, VariableSpares* spares, std::string_view name, std::string_view value) {
    variable_set_parts(map, spares, value, name);
}

// Empties the map, keeping up to `keep` nodes for the next request.
inline void variables_recycle(VariableMap& map, VariableSpares& spares, size_t keep = 64) {
    // By iterator: looking for the first element again after each
    // extraction would walk the empty buckets every time.
    for (auto it = map.begin(); it != map.end() && spares.size() < keep;) {
        auto next = std::next(it);
        spares.push_back(map.extract(it));
        it = next;
    }
    map.clear();
}
