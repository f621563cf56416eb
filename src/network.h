// Listening sockets, accepting clients and closing client connections.
#pragma once

#include <string>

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
