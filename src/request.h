// The request pipeline: one request of a client connection from its first
// byte until a handler has answered it, and the worker's clean-up calls.
#pragma once

#include <string>

struct CONNECTION_T;
class Filebuf;

// Serves one request on the connection; fills the log entry on every way out.
void handle_request(CONNECTION_T* connection);
// Authentication and request-side processors; false when a response was
// produced and sent.
bool process_request(CONNECTION_T* connection, Filebuf* body);
bool isthis_interface_request(CONNECTION_T* connection);
const char* error_to_template(int result);

// Refuses the request in the log entry: TCP_DENIED, DIRECT, "quillrook".
void deny(CONNECTION_T* connection, int status, const std::string& filter, const std::string& reason);
// Sends a template page (built-in or configured) to the client, through
// template_sender (tests replace it to watch the pages).
void send_template(CONNECTION_T* connection, const char* name, int code);
extern void (*template_sender)(CONNECTION_T* connection, const char* name, int code);
// Whether the request carries the URL command (and its argument).
bool url_command_present(CONNECTION_T* connection, const char* name, std::string* argument = nullptr);

// Values of the general section's rule for this request.
unsigned long general_maxubuffer(CONNECTION_T* connection);
unsigned long general_maxdbuffer(CONNECTION_T* connection);
unsigned general_bufferwait(CONNECTION_T* connection);
int general_compressin(CONNECTION_T* connection);
int general_compressout(CONNECTION_T* connection);
bool general_encodemime_check(CONNECTION_T* connection, const std::string& mime);
int general_xforwardedfor(CONNECTION_T* connection);
int general_via(CONNECTION_T* connection);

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
