// Worker threads and the life of a client connection: hand-off to an idle
// worker, the worker loop, the record made and freed. The thread table the
// workers stand in is workers.h.
#pragma once

#include "connection.h"
#include "workers.h"

struct AcceptedClient;

CONNECTION_T* connection_new();
void connection_free(CONNECTION_T* connection);
// The record of a client the listeners accepted (net_accept).
CONNECTION_T* connection_accepted(AcceptedClient&& client);
// The identity of the connection's client, and the record of a request
// made on that client's behalf: nobody to answer (RF_CLIENT_GONE is in
// `flags`), logged as `log_user` with `cachecode`.
ClientIdentity client_identity(const CONNECTION_T& connection);
std::unique_ptr<CONNECTION_T> connection_on_behalf(const ClientIdentity& who, std::unique_ptr<HEADER> request,
                                                   int slot, uint32_t flags, const char* log_user, int cachecode);
// Closes the client connection and frees its record.
void net_close(CONNECTION_T* connection);
int process_new(CONNECTION_T* connection);
// The acceptor's entry: the connection waits in the client pool for its
// first request (0), or without a pool goes to a worker (its slot); -1 when
// it had to be closed.
int add_new_connection(CONNECTION_T* connection);
void* process_entry(void* connection);
// The keep-alive wait in seconds for a worker in `slot`.
unsigned keepalive_wait(int slot, int max_threads, int factor);
