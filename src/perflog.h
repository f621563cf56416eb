// The performance log: every interval a sampler thread appends one
// comma-separated record of connection, request, thread, byte, cache, name
// look-up, memory, load and CPU figures, each counter followed later in the
// record by its change since the previous record.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

// Seconds between two records of the sampler thread.
extern int performance_log_write_invl;

extern const char performance_legend[];
constexpr int PERFORMANCE_COLUMNS = 63;
constexpr size_t PERFORMANCE_RECORD_MAX = 1023;

enum PerfCounter : int {
    PERF_CONNECTIONS_HANDLED,
    PERF_CONNECTIONS_CLOSED,
    PERF_REQUESTS_COMPLETED,
    PERF_CLIENTS_ACTIVE,
    PERF_CLIENTS_IN_POOL,
    PERF_CONNECTION_POOL_SIZE,
    PERF_NEW_CONNECTION,
    PERF_CONNECTION_FAIL,
    PERF_CONNECTION_POOL_HIT,
    PERF_BYTES_IN,
    PERF_BYTES_OUT,
    PERF_CACHE_MMAPS_CREATED,
    PERF_CACHE_MMAPS_DELETED,
    PERF_DNS_HIT,
    PERF_DNS_MISS,
    PERF_DNS_FAIL,
    PERF_THREADING_ERROR,
    PERF_VARCOUNTER1,
    PERF_COUNT
};

// Everything one record shows, taken at one moment.
struct PerformanceSample {
    time_t now = 0;
    uint64_t counter[PERF_COUNT] = {};
    unsigned threads[5] = {};  // slots per state: free, busy, idle, assigned, prefetching
    unsigned long long memory_total_kb = 0, memory_free_kb = 0;
    size_t statm_kb[6] = {};  // virtual, resident, shared, code, data, library
    float load[3] = {};
    unsigned running = 0, processes = 0;
    double user_seconds = 0, system_seconds = 0;
};

class PerformanceLog {
public:
    // path: the file records go to (empty: nothing is written);
    // interval: the sampler's pause between records.
    explicit PerformanceLog(std::string path,
                            std::chrono::milliseconds interval = std::chrono::seconds(2));
    ~PerformanceLog();
    PerformanceLog(const PerformanceLog&) = delete;
    PerformanceLog& operator=(const PerformanceLog&) = delete;

    // Setters, callable from any thread.
    void set_connections_handled(int64_t n);  // adds 1 whatever n is
    void set_connections_closed(int64_t n);
    void set_requests_completed(int64_t n);
    void set_clients_active(int64_t n);
    void set_clients_in_pool(int64_t n);       // stores n
    void set_connection_pool_size(int64_t n);  // stores n
    void set_new_connection(int64_t n);
    void set_connection_fail(int64_t n);
    void set_connection_pool_hit(int64_t n);
    void set_bytes_in(int64_t n);
    void set_bytes_out(int64_t n);
    void set_cache_mmaps_created(int64_t n);
    void set_cache_mmaps_deleted(int64_t n);
    void set_dns_hit(int64_t n);
    void set_dns_miss(int64_t n);
    void set_dns_fail(int64_t n);
    void set_threading_error(int64_t n);
    void set_varcounter1(int64_t n);
    uint64_t get(PerfCounter counter) const;

    // Opens the file now (start-up, with the rights the daemon started
    // with); false with the system's reason.
    bool Open(std::string& error);
    // Builds one record and appends it (the legend first into an empty file).
    void Write();
    // Renames the file with a time stamp and starts a new one. Where the
    // account may not rename or create files, the file in use is kept
    // (logged).
    void Rotate();
    // The sampler: Write() every interval until Stop().
    void Run();
    void Stop();

    // One record (starting with its newline) from a sample and the previous one.
    static std::string FormatRecord(const PerformanceSample& now, const PerformanceSample& previous,
                                    unsigned long long elapsed);

private:
    void add(PerfCounter counter, int64_t n);
    void store(PerfCounter counter, int64_t n);
    PerformanceSample TakeSample();
    bool OpenFile();

    const std::string path_;
    const std::chrono::milliseconds interval_;
    const time_t created_;
    std::atomic<uint64_t> counters_[PERF_COUNT] = {};

    std::mutex plogfile_lock;  // the descriptor and the previous sample
    int fd_ = -1;
    bool open_failed_ = false;  // reported once until the file opens again
    PerformanceSample previous_;

    std::mutex stop_lock_;
    std::condition_variable stop_cond_;
    bool stopping_ = false;
};

// The process's performance log, created by performance_log_open() in config().
extern PerformanceLog* performance_log;
// Creates it and, when -r named a file, opens that file; false with the
// reason when it cannot be opened.
bool performance_log_open(std::string& error);
// Service thread body: the sampler of performance_log, for the life of the process.
void* performance_check(void* arg);
// SIGUSR1: rotate the performance log.
void performance_log_rotate();

// Counting calls for the other modules; each does nothing before the
// performance log exists.
void perf_count_connection();         // a connection handled for the first time
void perf_count_closed();             // net_close
void perf_count_request();            // a request completed by a worker
void perf_clients_active(int64_t n);  // +1 / -1
void perf_clients_in_pool(int64_t count);
void perf_connection_pool_size(int64_t count);
void perf_new_connection();
void perf_connection_fail();
void perf_connection_pool_hit();
void perf_bytes(uint64_t in, uint64_t out);
void perf_cache_mmap_created();
void perf_cache_mmap_deleted();
void perf_dns_hit();
void perf_dns_miss();
void perf_dns_fail();
void perf_threading_error(int64_t n);
