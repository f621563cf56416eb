// The connection record: one client connection and its current request,
// handed from the acceptor to a worker, the client pool and back. Types
// only, so that every layer may include it; the record is made, served and
// freed by the workers (process.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "field.h"
#include "limit_ticket.h"
#include "log.h"
#include "rights.h"
#include "variables.h"

class Socket;
struct HEADER;
class Filebuf;
struct CACHEMAP;
class HTMLStream;
struct url_command_t;
class Stats;
typedef struct ssl_session_st SSL_SESSION;

// Per-request flags.
enum : uint32_t {
    RF_BUFFER = 0x1,
    RF_REVALIDATE = 0x2,
    RF_VALIDATED = 0x4,
    RF_CACHE_STORE = 0x8,
    RF_PROXY_AUTH = 0x10,
    RF_OFFLINE = 0x20,
    RF_PROCESS = 0x40,
    RF_POOLED_SERVER = 0x80,
    RF_LIMITED = 0x100,
    RF_PREFETCH = 0x200,
    RF_FORCED_ENCODING = 0x400,
    RF_FAILED = 0x800,
    RF_HTTPS_COMMAND = 0x1000,
    RF_SECURED = 0x2000,
    RF_CLIENT_GONE = 0x4000,
    RF_INTERNAL = 0x8000,
    RF_HEAD = 0x10000,
    RF_CARP_REMOTE = 0x20000,
    RF_STREAM_UPLOAD = 0x40000,
    RF_RESPONSE_SENT = 0x80000,  // a response has gone to the client: no page may follow
    RF_REWRITTEN = 0x100000,     // a redirect rule changed the request in place
    RF_REQUEST_REPLACED = 0x200000,  // a handshake ended with a later request: serve that one
    RF_INTERFACE = 0x400000,         // a page of the web interface
};

// Per-connection flags.
enum : uint32_t {
    CF_EXTERNAL_RAN = 0x1,
    CF_AUTH_PENDING = 0x2,
    CF_SECURED = 0x8,
    CF_PERF_COUNTED = 0x800,
};

// Forwarding methods of the next hop.
enum ForwardMethod { FM_HTTP = 0, FM_SOCKS4 = 1, FM_SOCKS5 = 2, FM_CONNECT = 3, FM_DIRECT = 4 };

// Who a request is made for (address, user, rights, profiles): what a
// request the proxy makes on a client's behalf (a prefetch, a background
// revalidation) carries over from the client's connection.
struct ClientIdentity {
    uint32_t client_id = 0;
    std::string ip, interface, username;
    int port = 0;
    uint32_t access_flags = 0;
    StringList profiles, web_profiles, request_profiles, time_profiles;
};

// One client connection and its current request.
struct CONNECTION_T {
    CONNECTION_T();
    ~CONNECTION_T();
    CONNECTION_T(const CONNECTION_T&) = delete;
    CONNECTION_T& operator=(const CONNECTION_T&) = delete;

    int thread_slot = -1;
    uint32_t client_id = 0;
    uint32_t flags = 0;
    uint32_t conn_flags = 0;
    std::unique_ptr<Socket> client;
    std::unique_ptr<Socket> server;
    int prefetch_depth = 0;
    int auth_state = 0;
    std::string ip;
    int port = 0;
    std::string interface;
    uint32_t requests = 0;
    int keepalive_client = -1;
    int keepalive_server = -1;
    int buffer_deadline = 0;
    uint64_t download_size = 0;
    uint64_t download_left = ~0ULL;
    uint64_t upload_size = 0;
    uint64_t upload_limit = ~0ULL;
    LimitTicket limit_ticket;  // what the request holds on the limit rules' totals
    std::string forward_authorization;
    std::string forward_host;  // empty: the origin itself
    int forward_port = 0;
    int forward_method = FM_DIRECT;
    std::string username;
    std::string auth_user, auth_token;
    std::string auth_name;  // the name auth_user goes by (login_name.h), once checked
    std::string auth_password;
    std::string auth_credentials;  // digest of the credentials that ended a handshake
    std::string user_dn;
    StringList user_groups;
    std::string forward_user, forward_password, forward_domain;
    std::string interface_user, interface_password;
    uint32_t access_flags = 0;  // ACCESS_* rights (rights.h)
    uint32_t bypass = 0;        // BYPASS_* stages to skip (rights.h)
    std::unique_ptr<url_command_t> url_commands;  // URL commands of the current request (urlcommand.h)
    StringList profiles;
    CACHEMAP* cache = nullptr;        // owned by the cache while a request runs
    // The client's own validators, kept aside while the proxy revalidates
    // its copy with its own: the copy's answer to the client follows them.
    std::string client_if_none_match, client_if_modified_since;
    std::unique_ptr<HEADER> request;
    std::unique_ptr<HEADER> response;
    std::unique_ptr<Filebuf> postdata;  // buffered request body
    long upload_chunk_left = -1;        // unread data of a chunk of a streamed upload
    std::string upgrade_offer;          // protocols the request offers the server to switch to
    std::unique_ptr<HTMLStream> htmlstream;  // prefetch parser of the response body
    VariableMap variables;
    VariableSpares spare_variables;  // nodes kept between requests
    LogEntry entry;
    Stats* atom = nullptr;
    int auth_scheme = 0;
    int tunnel_id = -1;
    int connect_timeout = 60, timeout = 60, keepalive_timeout = 60;
    StringList web_profiles, request_profiles, response_profiles, time_profiles;
    // Profiles a category rating took away; applied with web_profiles
    // whenever the request's profiles are recomputed.
    StringList web_profiles_removed;
    StringList rating_marks;  // the raters that found categories for this request
    SSL_SESSION* ssl_session = nullptr;
    // The host and port of an inspected tunnel: its requests go nowhere else.
    std::string tunnel_host;
    int tunnel_port = 0;
};
