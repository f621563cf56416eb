// The "network" section: where to listen, and which local address outgoing
// connections use per profile. The endpoints themselves are network.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ipaddr.h"
#include "network.h"
#include "rule_list.h"
#include "section.h"

struct CONNECTION_T;

class NetworkSection : public Section {
public:
    NetworkSection();
    void update() override;
    // Opens a listener for every enabled Listen record (start-up). False at
    // the first that cannot be opened, with "address:port: reason" in failure.
    bool check(std::string& failure);
    // The enabled endpoints of the listen list.
    std::vector<ListenEndpoint> endpoints();
    // Local address for this request's outgoing connection: the first
    // enabled Interface record whose profiles match the request's;
    // none when no record matches or its address is not one.
    std::optional<IpAddress> interface_select(CONNECTION_T* conn);

    struct Listen {
        bool enabled;
        int port;
        std::string address;
    };
    struct Interface : rules::Rule {
        std::string address;
    };
    std::vector<Listen> listens;
    rules::RuleList interfaces;  // Interface records
};
extern NetworkSection* network_section;
