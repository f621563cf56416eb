// The request pipeline: one request of a client connection from its first
// byte until a handler has answered it, and the worker's clean-up calls.
#pragma once

// The pipeline answers and refuses through reply.h, which its users get with it.
#include "reply.h"

struct CONNECTION_T;
class Filebuf;

// Serves one request on the connection; fills the log entry on every way out.
void handle_request(CONNECTION_T* connection);
// Authentication and request-side processors; false when a response was
// produced and sent.
bool process_request(CONNECTION_T* connection, Filebuf* body);

// Counts a finished request in the statistics once, as its access-log
// record shows it; a request that leaves no record is not counted.
void request_statistics(CONNECTION_T* connection);
// Frees what the current request owns (request, response, body, commands).
void request_cleanup(CONNECTION_T* connection);
// Hands the server socket of a finished request to the server pool.
void server_release(CONNECTION_T* connection);
// Parks a quiet keep-alive client in the client pool, which then owns it.
void client_park(CONNECTION_T* connection);
// Keeps an inspected client's SSL session between requests.
void restore_ssl_session(CONNECTION_T* connection);
void save_ssl_session(CONNECTION_T* connection);
// Releases what a connection shares with others (private server
// connections, the statistics atom).
void connection_release_shared(CONNECTION_T* connection);
