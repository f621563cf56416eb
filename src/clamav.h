// Antivirus scanning: response bodies that a rule covers are buffered whole
// and streamed to a clamd daemon (TCP or a Unix socket) over a session
// connection that carries many scans; an infected response is replaced by
// a template page. Idle sessions wait in a small pool. A body that cannot
// be scanned (clamd down or failing, a body too large) passes unscanned
// and the log says so, unless its rule fails closed: then it is refused.
#pragma once

#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "rules.h"
#include "section.h"

struct CONNECTION_T;
class Filebuf;
class Socket;

// One scan rule: the profiles whose responses are scanned, the template
// for the infected ones (Rule::template_name; empty: the section's) and
// whether a body that cannot be scanned is refused.
struct ClamAV : Rule {
    bool fail_closed = false;
};

// Seconds an idle clamd session is kept.
constexpr time_t CLAMAV_IDLE_SECONDS = 60;
// Seconds clamd may take to answer one scan.
constexpr int CLAMAV_READ_TIMEOUT = 10;
// Longest reply line read.
constexpr int CLAMAV_REPLY_MAX = 1024;

// What one clamd reply line says.
struct ClamdReply {
    enum Kind {
        unparsable,  // not "<id>: <source>: <verdict>"
        clean,       // OK
        infected,    // "<signature> FOUND"
        size_limit,  // the body exceeded clamd's StreamMaxLength
        error,       // any other verdict: clamd could not scan
    };
    Kind kind = unparsable;
    // The verdict after the second colon, from its first non-blank on,
    // line feed included: what VIRUSNAME shows.
    std::string verdict;
};
ClamdReply clamd_reply_parse(std::string_view line);

// The chunk header of the one INSTREAM chunk: the low 32 bits of the
// length, in network byte order.
std::string clamd_chunk_length(unsigned long long length);

// Idle clamd sessions, oldest first.
class ClamavPool {
public:
    ClamavPool();
    ~ClamavPool();
    // The oldest idle session, or null.
    std::unique_ptr<Socket> Find();
    // Keeps a session; when the pool holds its capacity (a tenth of the
    // worker threads; 0: unbounded) the oldest is closed first.
    void Add(std::unique_ptr<Socket> socket, time_t now = time(nullptr));
    // Closes the sessions idle for CLAMAV_IDLE_SECONDS or longer, or all
    // with `force`; how many were closed.
    size_t Clean(bool force, time_t now = time(nullptr));
    size_t size();
    static size_t capacity();

private:
    struct Entry {
        std::unique_ptr<Socket> socket;
        time_t added;
    };
    std::mutex lock;
    std::deque<Entry> entries;
};

// A new session to clamd at `server` (a path beginning with '/': a Unix
// socket, else a host reached over TCP on `port`), or null.
std::unique_ptr<Socket> new_clam_socket(const std::string& server, int port);

class ClamAVSection : public Section {
public:
    ClamAVSection();
    ~ClamAVSection() override;
    void update() override;

    // A rule applies and the body still needs a scan.
    bool check_match(CONNECTION_T* connection);
    // Scans the body; true when the page replaced it: infected, or not
    // scanned under a rule that fails closed.
    bool check_and_block(CONNECTION_T* connection, const Filebuf* body);
    // For a body about to go out without a scan (too large to buffer):
    // true when a rule that fails closed covers it and the page replaced it.
    bool refuse_unscanned(CONNECTION_T* connection);
    // The periodic clean-up of idle sessions.
    void pool_clean();
    // Adds the clean-up timer once.
    void timer_start();

    ClamavPool clamavpool;

private:
    // Under the read lock: the applicable rule, or null.
    const ClamAV* find(const CONNECTION_T* connection) const;
    // Under the read lock: a clean stored copy needs no scan.
    bool scanned_clean(const CONNECTION_T* connection) const;

    struct Target {
        std::string server;
        int port = 0;
        std::string template_name;
        bool fail_closed = false;
    };
    Target target_of(const ClamAV& rule) const;
    // unreachable: no session to clamd; too_large: clamd refused the size.
    enum class Outcome { clean, infected, failed, unreachable, too_large };
    // One scan over `session`, which is pooled again when clamd answered.
    Outcome scan_once(CONNECTION_T* connection, std::unique_ptr<Socket> session, const Filebuf& body,
                      std::string& verdict, bool& session_failed);
    Outcome scan(CONNECTION_T* connection, const Target& target, const Filebuf& body, std::string& verdict);
    void infected_answer(CONNECTION_T* connection, const Target& target, const std::string& verdict);
    // The refusal of a body not scanned, with why ("too large to scan").
    void unscanned_answer(CONNECTION_T* connection, const Target& target, const std::string& why);

    bool enabled_ = false;
    std::string server_;
    int port_ = 0;
    std::string template_;
    std::unique_ptr<RuleList> rules_;
    std::once_flag timer_once_;
};
extern ClamAVSection* clamav_section;

// Stage-4 processor: 1 when the response must be buffered for a scan.
int clamav_buffcheck(CONNECTION_T* connection, Filebuf* buffer);
// Stage-2 processor: 1 when the response was infected and replaced.
int clamav_respcheck(CONNECTION_T* connection, Filebuf* body);
// Hook 0: starts the clean-up timer of the session pool.
int clamav_configure(void* unused_a, void* unused_b);
// The timer: idle sessions go (all of them while scanning is off).
void clamav_pool_cleanup(void* unused);
