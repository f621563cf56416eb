// The pool of idle keep-alive clients: back to a worker when a whole head
// arrives, closed when the client leaves or times out, queued when no worker
// is free, and closes logged under the client's id.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientpool.h"
#include "filebuf.h"
#include "network.h"
#include "process.h"
#include "socket.h"

namespace {

// What the pool did with each connection, by client id.
struct Outcomes {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> handed, closed;
    int handoff_result = 0;
} outcomes;

void finish(CONNECTION_T* c) {
    c->client.reset();
    connection_free(c);
}

int record_handoff(CONNECTION_T* c) {
    std::lock_guard lock(outcomes.m);
    if (outcomes.handoff_result < 0) return outcomes.handoff_result;
    outcomes.handed.push_back(c->client_id);
    outcomes.cv.notify_all();
    finish(c);
    return 0;
}

void record_close(CONNECTION_T* c) {
    {
        std::lock_guard lock(outcomes.m);
        outcomes.closed.push_back(c->client_id);
        outcomes.cv.notify_all();
    }
    finish(c);
}

bool contains(const std::vector<uint32_t>& v, uint32_t id) {
    for (uint32_t x : v)
        if (x == id) return true;
    return false;
}

class ClientPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard lock(outcomes.m);
        outcomes.handed.clear();
        outcomes.closed.clear();
        outcomes.handoff_result = 0;
        poller = std::thread([this] { pool.Poll(); });
        closer = std::thread([this] { pool.client_close(); });
    }
    void TearDown() override {
        pool.Stop();
        poller.join();
        closer.join();
        for (int fd : peers) close(fd);
    }

    // A parked-to-be connection; returns the peer (the "browser") end.
    CONNECTION_T* Connection(uint32_t id, uint32_t requests, int keepalive_timeout, int timeout, int* peer) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        CONNECTION_T* c = connection_new();
        c->client = std::make_unique<Socket>(sv[0]);
        c->client_id = id;
        c->ip = "127.0.0.1";
        c->requests = requests;
        c->keepalive_timeout = keepalive_timeout;
        c->timeout = timeout;
        peers.push_back(sv[1]);
        *peer = sv[1];
        return c;
    }

    // Waits until the connection was handed over or closed; true if it was
    // in the list asked for.
    bool WaitFor(uint32_t id, bool handed, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(outcomes.m);
        outcomes.cv.wait_for(lock, limit, [&] { return contains(outcomes.handed, id) || contains(outcomes.closed, id); });
        return contains(handed ? outcomes.handed : outcomes.closed, id) &&
               !contains(handed ? outcomes.closed : outcomes.handed, id);
    }

    // The pool shut the connection down: the peer reads end of file.
    static bool PeerSeesClose(int peer) {
        struct pollfd p = {peer, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return false;
        char byte;
        return read(peer, &byte, 1) == 0;
    }

    ClientPool pool{record_handoff, record_close};
    std::thread poller, closer;
    std::vector<int> peers;
};

TEST_F(ClientPoolTest, ClientWithNextRequestGoesBackToAWorker) {
    int peer1, peer2;
    CONNECTION_T* sends = Connection(1, 1, 60, 60, &peer1);
    CONNECTION_T* buffered = Connection(2, 1, 60, 60, &peer2);
    // Bytes already read ahead never wake epoll: the pool must see them itself.
    buffered->client->PushFront("GET / HTTP/1.1\r\n", 16);
    pool.Add(sends);
    pool.Add(buffered);
    EXPECT_TRUE(WaitFor(2, true));
    while (pool.Size() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(write(peer1, "GET / HTTP/1.1\r\n\r\n", 18), 18);
    EXPECT_TRUE(WaitFor(1, true));
    EXPECT_EQ(pool.Size(), 0u);
}

TEST_F(ClientPoolTest, PartOfAHeadWaitsInThePoolUntilItIsWhole) {
    struct {
        uint32_t id;
        const char* rest;  // nullptr: the client shuts its sending side instead
    } cases[] = {{20, "st: a\r\n\r\n"}, {21, "st: a\n\n"}, {22, nullptr}};
    for (const auto& c : cases) {
        int peer;
        pool.Add(Connection(c.id, 0, 60, 60, &peer));
        while (pool.Size() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Leading empty lines and a part head: no worker yet.
        const std::string part = "\r\nGET / HTTP/1.1\r\nHo";
        ASSERT_EQ(write(peer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        {
            std::lock_guard lock(outcomes.m);
            EXPECT_FALSE(contains(outcomes.handed, c.id) || contains(outcomes.closed, c.id)) << c.id;
        }
        EXPECT_EQ(pool.Size(), 1u) << c.id;
        if (c.rest)
            ASSERT_EQ(write(peer, c.rest, strlen(c.rest)), static_cast<ssize_t>(strlen(c.rest)));
        else
            shutdown(peer, SHUT_WR);  // the worker judges what there is
        EXPECT_TRUE(WaitFor(c.id, true)) << c.id;
        EXPECT_EQ(pool.Size(), 0u) << c.id;
    }
}

TEST_F(ClientPoolTest, ClientThatClosesWhileParkedIsClosed) {
    int peer;
    CONNECTION_T* c = Connection(3, 1, 60, 60, &peer);
    pool.Add(c);
    while (pool.Size() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    shutdown(peer, SHUT_WR);
    EXPECT_TRUE(WaitFor(3, false));
    EXPECT_EQ(pool.Size(), 0u);
}

TEST_F(ClientPoolTest, IdleClientsExpireByTheirOwnTimeOut) {
    int served, fresh, kept;
    // Served a request: the keep-alive time-out applies; none yet: the
    // request time-out.
    pool.Add(Connection(4, 1, 1, 60, &served));
    pool.Add(Connection(5, 0, 60, 1, &fresh));
    pool.Add(Connection(6, 1, 60, 1, &kept));
    EXPECT_TRUE(WaitFor(4, false));
    EXPECT_TRUE(WaitFor(5, false));
    EXPECT_TRUE(PeerSeesClose(served));
    EXPECT_TRUE(PeerSeesClose(fresh));
    std::lock_guard lock(outcomes.m);
    EXPECT_FALSE(contains(outcomes.closed, 6));
    EXPECT_FALSE(contains(outcomes.handed, 6));
}

TEST_F(ClientPoolTest, CleanClosesEveryParkedClient) {
    int p1, p2;
    pool.Add(Connection(7, 1, 60, 60, &p1));
    pool.Add(Connection(8, 2, 60, 60, &p2));
    while (pool.Size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    Filebuf page;
    pool.show_connections(&page);
    std::string html(page.view());
    EXPECT_NE(html.find("<tr class=\"listeven\"><td>7</td><td>127.0.0.1</td><td>1</td>"), std::string::npos);
    EXPECT_NE(html.find("<tr class=\"listodd\"><td>8</td><td>127.0.0.1</td><td>2</td>"), std::string::npos);
    EXPECT_NE(html.find("Total Client Connections in pool: 2</b>"), std::string::npos);

    pool.Clean();
    EXPECT_TRUE(WaitFor(7, false));
    EXPECT_TRUE(WaitFor(8, false));
    EXPECT_EQ(pool.Size(), 0u);
}

TEST_F(ClientPoolTest, RequestNoWorkerTakesWaitsInLine) {
    {
        std::lock_guard lock(outcomes.m);
        outcomes.handoff_result = -1;
    }
    int first, second;
    pool.Add(Connection(9, 1, 60, 60, &first));
    pool.Add(Connection(10, 0, 60, 60, &second));
    while (pool.Size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(write(first, "GET / HTTP/1.1\r\n\r\n", 18), 18);
    while (pool.Waiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(write(second, "GET / HTTP/1.1\r\n\r\n", 18), 18);
    while (pool.Waiting() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard lock(outcomes.m);
        EXPECT_TRUE(outcomes.closed.empty());
        EXPECT_TRUE(outcomes.handed.empty());
        // A worker frees up: both are served, in the order they came.
        outcomes.handoff_result = 0;
    }
    EXPECT_TRUE(WaitFor(9, true));
    EXPECT_TRUE(WaitFor(10, true));
    EXPECT_EQ(pool.Waiting(), 0u);
    std::lock_guard lock(outcomes.m);
    EXPECT_EQ(outcomes.handed, (std::vector<uint32_t>{9, 10}));
}

}  // namespace

namespace {

// Each close with the client id the closing thread's log lines carry.
struct TaggedCloses {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, uint32_t>> seen;
} tagged;

void record_tagged_close(CONNECTION_T* c) {
    {
        std::lock_guard lock(tagged.m);
        tagged.seen.emplace_back(c->client_id, thread_clientid_or_zero());
        tagged.cv.notify_all();
    }
    finish(c);
}

}  // namespace

// With the daemon's thread table, as in the daemon: the poller and closer
// have slots, and the closer's "disconnected" line names the client closed,
// whether the client left or the pool was emptied at shutdown.
TEST(ClientPoolThreads, ClosesAreLoggedUnderTheClientsId) {
    threads_init();
    {
        ClientPool pool{record_handoff, record_tagged_close};
        const int poller = thread_create_internal(clientpool_thread, &pool);
        const int closer = thread_create_internal(clientclose_thread, &pool);
        ASSERT_GT(poller, 0);
        ASSERT_GT(closer, 0);
        int left[2], parked[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, left), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, parked), 0);
        const struct { int fd; uint32_t id; } cases[] = {{left[0], 71}, {parked[0], 72}};
        for (const auto& k : cases) {
            CONNECTION_T* c = connection_new();
            c->client = std::make_unique<Socket>(k.fd);
            c->client_id = k.id;
            c->ip = "127.0.0.1";
            c->requests = 1;
            c->keepalive_timeout = c->timeout = 60;
            pool.Add(c);
        }
        while (pool.Size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        shutdown(left[1], SHUT_WR);  // the client goes away
        {
            std::unique_lock lock(tagged.m);
            ASSERT_TRUE(tagged.cv.wait_for(lock, std::chrono::seconds(30), [] { return tagged.seen.size() == 1; }));
        }
        pool.Clean();  // shutdown empties the pool
        {
            std::unique_lock lock(tagged.m);
            ASSERT_TRUE(tagged.cv.wait_for(lock, std::chrono::seconds(30), [] { return tagged.seen.size() == 2; }));
            for (const auto& [closed, logged] : tagged.seen) EXPECT_EQ(logged, closed);
            EXPECT_EQ(tagged.seen[0].first, 71u);
            EXPECT_EQ(tagged.seen[1].first, 72u);
        }
        pool.Stop();
        close(left[1]);
        close(parked[1]);
        // Stop returns when the loops do; the threads still give their
        // slots back afterwards, which must happen before the table goes.
        auto slot_free = [](int slot) {
            pthread_rwlock_rdlock(&rw_threadlistlock);
            const bool free = threads[slot].state == TS_FREE;
            pthread_rwlock_unlock(&rw_threadlistlock);
            return free;
        };
        while (!slot_free(poller) || !slot_free(closer)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // the other tests run pool threads without slots
    threads = nullptr;
}
