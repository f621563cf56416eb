// The server pool: idle persistent connections to origin servers and
// upstream proxies, kept between requests and found again by scheme, host,
// port, credentials and owner. A connection owned by one client connection
// (its tunnel id) is private: only that client reuses it, and it is closed
// when the client goes away.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Socket;

// Owner of a shared connection; any other value is a client's tunnel id.
constexpr int POOL_COMMON = -1;

// What one pooled connection is good for. Absent credentials differ from
// empty ones: they were never sent.
struct ServerKey {
    std::string proto;
    std::string host;
    int port = 0;
    std::optional<std::string> user;
    std::optional<std::string> password;
    int secureid = POOL_COMMON;

    // Scheme and host ignore case, the user name too; the password must be
    // the same bytes.
    bool Matches(const ServerKey& wanted) const;
};

// One row of the "/pool" page.
struct ServerPoolView {
    std::string proto, host, user;
    int port = 0;
    long age = 0;  // seconds pooled
    int secureid = POOL_COMMON;
};

class ServerPool {
public:
    using SettingFn = int (*)();
    using ClockFn = int64_t (*)();  // seconds

    // poolsize / pooltimeout: the general section's getters (null: 20
    // connections, 60 seconds); clock: null for the monotonic clock.
    explicit ServerPool(SettingFn poolsize = nullptr, SettingFn pooltimeout = nullptr, ClockFn clock = nullptr);
    ~ServerPool();  // Clean(1), then whatever is private
    ServerPool(const ServerPool&) = delete;
    ServerPool& operator=(const ServerPool&) = delete;

    // Takes a matching idle connection out of the pool; null when none. A
    // connection the server has written to or closed meanwhile is dropped,
    // never handed out.
    std::unique_ptr<Socket> Find(const ServerKey& key);
    std::unique_ptr<Socket> Find(std::string_view proto, std::string_view host, int port, const char* user,
                                 const char* password, int secureid);
    // Parks a server connection under key (proto becomes "https" for an
    // encrypted socket). A closed socket or one holding unread or unsent
    // bytes is closed instead.
    void Add(std::unique_ptr<Socket> socket, ServerKey key);
    void Add(std::unique_ptr<Socket> socket, std::string_view proto, std::string_view host, int port,
             const char* user, const char* password, int secureid);
    // Closes every connection owned by that client connection.
    void CloseMyTunnel(int secureid);
    // Expires shared connections: all of them when all is set, else those
    // idle for the pool time-out or beyond the maximum size.
    void Clean(int all);
    void CleanUnlocked(int all);  // the caller holds the mutex

    size_t Count();
    std::vector<ServerPoolView> Snapshot();

private:
    struct Entry {
        std::unique_ptr<Socket> socket;
        int64_t added;
        ServerKey key;
    };

    std::unique_ptr<Socket> TakeMatch(const ServerKey& key);
    int64_t Now() const;

    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    std::list<Entry> entries_;  // oldest first
    int max_size_;
    int count_ = 0;
    int warning_level_ = 0;  // size at the last inadequate-size warning
    SettingFn poolsize_;
    SettingFn pooltimeout_;
    ClockFn clock_;
    // Sockets removed under the mutex and closed after it is released.
    std::vector<std::unique_ptr<Socket>> doomed_;
};

// Creates the process's server pool in global->server_pool.
void serverpool_create(ServerPool::SettingFn poolsize, ServerPool::SettingFn pooltimeout);
// Thread entry for thread_create_internal: Clean(0) every 10 seconds on the
// pool given as arg (the global one when arg is null); never returns.
void* serverpool_clean(void* arg);
// True when a pooled socket has become readable or hung up while idle.
bool serverpool_socket_stale(Socket& socket);
