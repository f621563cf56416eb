// Opening the server side of a request: a pooled connection or a new one,
// directly or through the next hop.
#pragma once

struct CONNECTION_T;

// Connection results: the descriptor, or -2 no connection, -3 no DNS,
// -4 log-in refused.
int protocol_start(CONNECTION_T* connection);
int protocol_reconnect(CONNECTION_T* connection);
// The CONNECT tunnel to the origin: answers the client and relays both ways.
int protocol_connect(CONNECTION_T* connection);
