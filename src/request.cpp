// The request pipeline. Not built yet: a connection is closed through the
// normal clean-up path (log entry, net_close) without reading a request, so
// the pipeline slots in here without changing the worker.
#include "request.h"

#include "log.h"
#include "network.h"
#include "process.h"
#include "socket.h"

int handle_request(CONNECTION_T* connection) {
    putlog(QLOG_DEBUG | QLOG_REQUEST, "request pipeline not built: closing client %u", connection->client_id);
    connection->keepalive_client = 0;
    return 0;
}

void request_cleanup(CONNECTION_T*) {}

// No server pool yet: the worker deletes the socket.
void server_release(CONNECTION_T*) {}

// No client pool yet: a quiet client is closed.
void client_park(CONNECTION_T* connection) {
    connection->client->Release();
    net_close(connection);
}

void restore_ssl_session(CONNECTION_T*) {}
void save_ssl_session(CONNECTION_T*) {}
void connection_release_shared(CONNECTION_T*) {}
