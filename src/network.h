// Listening sockets, accepting clients and closing client connections.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "section.h"

struct CONNECTION_T;

constexpr int MAX_LISTEN_SLOTS = 20;

void net_init();
int net_listen(int port, const char* address);
void net_listen_closeall();
CONNECTION_T* net_accept(int timeout_s);
void net_close(CONNECTION_T* connection);
int net_get_error(int fd, const char* where, int line);
// Pending error on a socket without logging it; 0 when none.
int socket_error(int fd);

// The "network" section: where to listen, and which local address outgoing
// connections use per profile.
class NetworkSection : public Section {
public:
    NetworkSection();
    void update() override;
    // Opens a listener for every enabled Listen record (start-up).
    void check();

    struct Listen {
        bool enabled;
        int port;
        std::string address;
    };
    struct Interface {
        bool enabled;
        std::vector<std::string> profiles;
        std::string address;
    };
    std::vector<Listen> listens;
    std::vector<Interface> interfaces;
};
extern NetworkSection* network_section;
