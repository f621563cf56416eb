// The network section (see network_section.h).
#include "network_section.h"

#include "connection.h"
#include "log.h"
#include "rules.h"

// Set by the constructor, so it points at the most recently constructed section.
NetworkSection* network_section = nullptr;

namespace {

// Fields of an interface rule after the conventional head.
enum : size_t { I_ADDRESS = 3, I_COUNT };

// Fields 0 to 2 are the head that rule_head reads, and the address is field 3. A null return means
// rule_head rejected the item.
std::unique_ptr<Rule> interface_from_item(const Item& item) {
    auto rule = std::make_unique<NetworkSection::Interface>();
    if (!rule_head(*rule, item, I_COUNT)) return nullptr;
    rule->address = item.fields[I_ADDRESS].string_value;
    return rule;
}

}  // namespace

NetworkSection::NetworkSection() : Section("network", SECTION_LOCK_RW) { network_section = this; }

// Both lists are rebuilt from scratch. Subsection 0 holds the listen records: field 0 is the
// enabled flag (any nonzero value), field 2 the port and field 3 the address. Subsection 1 holds
// the interface rules.
void NetworkSection::update() {
    listens.clear();
    interfaces.clear();
    if (subsections.size() > 0)
        for (const Item& item : subsections[0].items)
            listens.push_back({item.fields[0].int_value != 0, item.fields[2].int_value, item.fields[3].string_value});
    interfaces.add_items(subsections.size() > 1 ? &subsections[1].items : nullptr, interface_from_item);
}

bool NetworkSection::check(std::string& failure) {
    SectionReadLock hold(*this);
    bool all = true;
    // Every endpoint is tried, so that one taken port does not keep the
    // others closed; the first failure is the one reported.
    for (const Listen& l : listens) {
        // A port of -1 marks a record that opens nothing; endpoints() skips it the same way.
        if (!l.enabled || l.port == -1) continue;
        std::string reason;
        // An empty address reaches net_listen as null.
        if (net_listen(l.port, l.address.empty() ? nullptr : l.address.c_str(), &reason) < 0 && all) {
            failure = listen_shown(l.address.c_str()) + ":" + std::to_string(l.port) + ": " + reason;
            all = false;
        }
    }
    return all;
}

std::vector<ListenEndpoint> NetworkSection::endpoints() {
    SectionReadLock hold(*this);
    std::vector<ListenEndpoint> wanted;
    for (const Listen& l : listens)
        if (l.enabled && l.port != -1) wanted.push_back({l.port, l.address});
    return wanted;
}

std::optional<IpAddress> NetworkSection::interface_select(CONNECTION_T* conn) {
    if (conn == nullptr) return std::nullopt;
    SectionReadLock hold(*this);
    // Only the connection's profiles are matched; the subjects passed are empty.
    const Rule* found = interfaces.first_match(conn->profiles, Subjects{});
    if (!found) return std::nullopt;
    const std::string& address = static_cast<const Interface&>(*found).address;
    putlog(QLOG_NETWORK, "binding outgoing connection to %s", address.c_str());
    // This can still be nullopt when the matched record's address does not parse.
    return ip_parse(address);
}
