// Reading one header block (see header_get.h).
#include "header_get.h"

#include <poll.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "connection.h"
#include "io_wait.h"
#include "log.h"
#include "network.h"
#include "socket.h"

namespace {

std::atomic<int> serving_count{0};

time_t monotonic_seconds() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

int64_t monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool only_line_ends(const std::string& text) {
    return text.find_first_not_of("\r\n") == std::string::npos;
}

// What to report when the loop stops; a part line still in the read
// buffer counts as part of a block.
HeaderGetResult stopped(HeaderGetResult result, HeaderGetStatus nothing_status, const HeaderStream& reading) {
    const bool started = !result.text.empty() || reading.buffered() > 0;
    result.status = started ? HeaderGetStatus::incomplete : nothing_status;
    return result;
}

// Whether the text may be the start of a status line ("HTTP/", any case).
bool http_status_prefix(std::string_view text) {
    static const char prefix[] = "HTTP/";
    for (size_t i = 0; i < text.size() && i < 5; ++i)
        if (toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Moves the bytes that arrived into the read buffer. Lines are taken only
// once whole, so a peer that trickles bytes never holds a blocking read and
// the time-outs stay in this loop's hands. False at close or error with
// nothing left to take.
bool take_input(HeaderStream& reading) {
    long got = reading.read_now();
    if (got == -2) got = reading.read_ahead(0);
    // Nothing after all, but no close or error either: wait again.
    if (got > 0 || !reading.closed()) return true;
    return reading.buffered() > 0;
}

}  // namespace

namespace {
std::atomic<int> head_timeout_seconds{REQUEST_HEAD_TIMEOUT_DEFAULT};
}  // namespace

int request_head_timeout() { return head_timeout_seconds.load(std::memory_order_relaxed); }

void request_head_timeout_set(int seconds) {
    head_timeout_seconds.store(seconds > 0 ? seconds : REQUEST_HEAD_TIMEOUT_DEFAULT, std::memory_order_relaxed);
}

HeaderGetResult header_read(HeaderStream& reading, HeaderStream* watched,
                            const HeaderReadOptions& options) {
    HeaderGetResult result;
    const char* name = options.name.c_str();
    time_t last_line = monotonic_seconds();
    const int64_t deadline = options.deadline_ms > 0 ? monotonic_ms() + options.deadline_ms : 0;
    // One line area per thread, left uninitialised: allocating (let alone
    // zeroing) 80 KiB for every head cost more than reading it.
    thread_local std::unique_ptr<char[]> line;
    if (!line) line = std::make_unique_for_overwrite<char[]>(HEADER_BLOCK_MAX + 2);

    bool first_wait = true;
    while (true) {
        reading.blocking(true);
        if (watched != nullptr) watched->blocking(true);

        const int room = static_cast<int>(HEADER_BLOCK_MAX - result.text.size()) + 1;
        // After a close the unterminated rest counts as a last line (an
        // HTTP/0.9 answer may be nothing else).
        if (reading.line_ready() || (reading.closed() && reading.buffered() > 0)) {
            int n = reading.get_line(line.get(), room + 1, options.line_timeout);
            if (n < 1 && reading.overflowed()) {
                result.status = HeaderGetStatus::too_large;
                return result;
            }
            if (n < 1) return stopped(std::move(result), HeaderGetStatus::closed, reading);
            if (n > room) {
                result.status = HeaderGetStatus::too_large;
                return result;
            }
            last_line = monotonic_seconds();
            result.text.append(line.get(), static_cast<size_t>(n));
            // Empty lines before a request are skipped.
            if (only_line_ends(result.text)) {
                result.text.clear();
                continue;
            }
            if (detect_end_of_headers(result.text)) {
                result.status = HeaderGetStatus::complete;
                return result;
            }
            // A server line that cannot begin a status line is an HTTP/0.9
            // answer: what was read is the start of its body.
            if (options.side == 1 && !http_status_prefix(result.text)) {
                result.status = HeaderGetStatus::complete;
                return result;
            }
            if (result.text.size() >= HEADER_BLOCK_MAX) {
                result.status = HeaderGetStatus::too_large;
                return result;
            }
            continue;
        }
        if (reading.buffered() > static_cast<unsigned long>(room)) {
            result.status = HeaderGetStatus::too_large;
            return result;
        }

        int wait_ms;
        bool cut_by_deadline = false;
        if (options.timeout_s > 0) {
            long left = options.timeout_s - static_cast<long>(monotonic_seconds() - last_line);
            if (left < 1) {
                putlog(QLOG_NETWORK, "%s timedout: %d", name,
                       options.timeout_s);
                return stopped(std::move(result), HeaderGetStatus::timed_out, reading);
            }
            wait_ms = static_cast<int>(left * 1000);
        } else {
            int wait_s = options.wait_s > 0 ? options.wait_s : options.timeout_s;
            wait_ms = wait_s < 0 ? -1 : wait_s * 1000;
        }
        if (deadline != 0) {
            const int64_t left = deadline - monotonic_ms();
            if (left <= 0) {
                putlog(QLOG_NETWORK, "%s request head not complete within %d ms", name, options.deadline_ms);
                HeaderGetResult late = stopped(std::move(result), HeaderGetStatus::timed_out, reading);
                if (late.status == HeaderGetStatus::incomplete) late.status = HeaderGetStatus::late;
                return late;
            }
            if (wait_ms < 0 || left < wait_ms) {
                wait_ms = static_cast<int>(left);
                cut_by_deadline = true;
            }
        }
        // Decrypted bytes are read whatever the descriptors say.
        bool buffered = reading.decrypted_pending();
        // Counting this worker, which is serving.
        if (!buffered && first_wait && options.side == 1 && workers_serving() > 1) {
            // A server answers within microseconds. Letting the other
            // workers run first usually finds the answer there, which
            // spares a sleep in poll and the wake-up that ends it.
            first_wait = false;
            io_yield();
            if (reading.read_now() > 0) continue;
        }

        struct pollfd fds[2] = {{reading.fd(), POLLIN, 0}, {-1, POLLIN, 0}};
        bool watching = watched != nullptr && !watched->closed();
        if (watching) fds[1].fd = watched->fd();
        int rc = buffered ? 0 : io_wait(fds, watching ? 2 : 1, io_deadline_ms(wait_ms));
        if (rc < 0) {
            if (errno == EINTR || errno == EINPROGRESS) continue;
            net_get_error(reading.fd(), "header_get", __LINE__);
            return stopped(std::move(result), HeaderGetStatus::error, reading);
        }

        if (buffered || (fds[0].revents & POLLIN)) {
            if (!take_input(reading))
                return stopped(std::move(result), HeaderGetStatus::closed, reading);
            continue;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            reading.mark_closed();
            result.reading_closed = true;
            return stopped(std::move(result), HeaderGetStatus::closed, reading);
        }
        if (watching && fds[1].revents != 0) {
            bool gone = false;
            if (fds[1].revents & POLLIN) {
                if (watched->read_ahead(0) < 1) {
                    putlog(QLOG_ERROR | QLOG_HEADER, "%s %s", name, strerror(errno));
                    gone = true;
                }
            } else {
                watched->mark_closed();
                gone = true;
            }
            if (gone) {
                result.watched_gone = true;
                // The client went away: nobody is left to answer.
                if (options.side == 1) {
                    watched->mark_closed();
                    return stopped(std::move(result), HeaderGetStatus::closed, reading);
                }
                // An idle server connection died: keep reading the client.
                watched = nullptr;
            }
            continue;
        }
        // The wait ended empty.
        if (rc == 0 && options.timeout_s <= 0 && !cut_by_deadline) {
            putlog(QLOG_NETWORK, "%s timedout: %d", name,
                   options.timeout_s);
            return stopped(std::move(result), HeaderGetStatus::timed_out, reading);
        }
    }
}

ServingWorker::ServingWorker() { serving_count.fetch_add(1, std::memory_order_relaxed); }
ServingWorker::~ServingWorker() { serving_count.fetch_sub(1, std::memory_order_relaxed); }
int workers_serving() { return serving_count.load(std::memory_order_relaxed); }

HeaderGetResult header_get(CONNECTION_T* conn, int side, int timeout_s) {
    return header_get_on(conn, side, timeout_s);
}
