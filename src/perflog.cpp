// The performance log: a sampler thread appends one comma-separated record
// per interval; other modules report events through the setters.
#include "perflog.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "connection.h"
#include "globals.h"
#include "log.h"
#include "workers.h"

// Seconds between records. performance_log_open converts this to a duration when it first builds
// the log, so a change made after that does not reach the object that already exists.
int performance_log_write_invl = 2;
// Built once by performance_log_open and never deleted. Every perf_* call checks it for null, so
// events reported before it exists are dropped.
PerformanceLog* performance_log = nullptr;

// The header line, written only at the head of an empty file. It has 63 comma-separated titles,
// matching PERFORMANCE_COLUMNS. The order in which FormatRecord appends fields must follow these
// titles one for one.
const char performance_legend[] =
    "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , Client Connections Handled ,"
    " Client Connections Closed , Client Transactions Handled ,"
    " Client Connections in Pool , Spare Client Threads , Client Threads in Use ,"
    " Client Threads in Waiting , Threads Starting up ,"
    " Threads Reserved for Prefetching , Threading Errors ,"
    " Outbound Connections created , Outbound Connections Failed ,"
    " Outbound Connection Pool Reused , Outbound Connections in Pool ,"
    " Bytes in (KBytes) , Bytes Out (KBytes) , Caching Objects Created in Memory ,"
    " Caching Objects Removed from Memory , DNS Queries Reused , New DNS Queries ,"
    " DNS Query failures , Total System Memory (KBytes) ,"
    " Free System Memory (KBytes) , Quillrook Virtual Memory (KBytes) ,"
    " Quillrook Resident Memory (KBytes) , Quillrook Shared Memory (KBytes) ,"
    " Quillrook Code Memory (KBytes) , Quillrook Data Memory (KBytes) ,"
    " Quillrook Library Memory (KBytes) , Connections Handled Delta ,"
    " Connections Closed Delta , Transactions Handled Delta , Client Pool Delta ,"
    " Spare Threads Delta , Active Threads Delta , Threads Waiting Delta ,"
    " Threads Starting up Delta , Threads Prefetching Delta ,"
    " Threading Errors Delta , Outbound Connections created Delta ,"
    " Outbound Connections Failed Delta , Outbound Connection Pool Reused Delta ,"
    " Outbound Connections in Pool Delta , Bytes in (KBytes) Delta ,"
    " Bytes Out (KBytes) Delta , Caching Objects Created in Memory Delta ,"
    " Caching Objects Removed from Memory Delta , DNS Queries Reused Delta ,"
    " New DNS Queries Delta , DNS Query failures Delta, load avg.(1 min),"
    " load avg.(5 min), load avg.(15 min), Running Processes, Waiting Processes,"
    " User Time, System Time, Total (user + system) Time , User Time Delta ,"
    " System Time Delta , Total Time Delta\n";

namespace {

// Appends comma-separated fields to a record that starts with a newline.
class RecordBuilder {
public:
    // Each typed appender fixes the printf conversion for its type, so a caller cannot pair a
    // value with the wrong format.
    void u64(uint64_t v) { field("%llu", static_cast<unsigned long long>(v)); }
    void s64(int64_t v) { field("%lld", static_cast<long long>(v)); }
    void uns(unsigned v) { field("%u", v); }
    void lng(long v) { field("%ld", v); }
    void size(size_t v) { field("%zu", v); }
    void load(float v) { field("%.2f", static_cast<double>(v)); }
    void seconds(double v) { field("%.6f", v); }
    void text(const char* v) { field("%s", v); }
    // Moves the text out and leaves the buffer moved-from, so a builder serves one record only.
    std::string take() { return std::move(out_); }

private:
    // Formats into a 64-byte buffer, which snprintf truncates rather than overruns. first_ puts a
    // comma before every field except the first, so fields a, b and c give "\na,b,c".
    template <typename T>
    void field(const char* format, T value) {
        char buf[64];
        std::snprintf(buf, sizeof buf, format, value);
        if (!first_) out_ += ',';
        first_ = false;
        out_ += buf;
    }

    // The record opens with its newline, so appending it ends the previous line and the file never
    // ends with a trailing newline.
    std::string out_ = "\n";
    bool first_ = true;
};

// Unsigned subtraction cast to signed, so a stored gauge that falls still reads as negative. For
// example, now 3 and before 5 gives 2^64-2, which casts to -2.
int64_t delta(uint64_t now, uint64_t before) { return static_cast<int64_t>(now - before); }

// Reads the seven page counts from /proc/self/statm and writes six of them in KiB. On an
// unreadable file or a short parse, out keeps what the caller put there, which is zeros in a fresh
// sample. With 4096-byte pages, kb_per_page is 4, so 1000 resident pages report 4000.
void read_statm_kb(size_t out[6]) {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return;
    unsigned long size, resident, shared, text, lib, data, dirty;
    int got = std::fscanf(f, "%lu %lu %lu %lu %lu %lu %lu", &size, &resident, &shared, &text, &lib,
                          &data, &dirty);
    std::fclose(f);
    if (got != 7) return;
    size_t kb_per_page = static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 1024;
    // In the order of the legend: virtual, resident, shared, code, data, library.
    const unsigned long pages[6] = {size, resident, shared, text, data, lib};
    for (int i = 0; i < 6; ++i) out[i] = pages[i] * kb_per_page;
}

// Leaves the sample's load figures untouched when the file cannot be read.
void read_loadavg(PerformanceSample& s) {
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return;
    float load[3];
    unsigned running, total;
    // The fourth conversion splits the "running/total" field. %*s consumes the last field without
    // storing it.
    int got = std::fscanf(f, "%f %f %f %u/%u %*s", &load[0], &load[1], &load[2], &running, &total);
    std::fclose(f);
    // All five values must parse; otherwise nothing is copied, so a half-read line never mixes
    // with the previous figures.
    if (got != 5) return;
    for (int i = 0; i < 3; ++i) s.load[i] = load[i];
    s.running = running;
    s.processes = total;
}

// For example, 3 s and 250000 us give 3.25.
double timeval_seconds(const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Loops over partial writes and retries after EINTR. Any other error, or a zero-byte write,
// returns false with part of the data possibly written.
bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// created_ is the zero point of the Elapsed Time column.
PerformanceLog::PerformanceLog(std::string path, std::chrono::milliseconds interval)
    : path_(std::move(path)), interval_(interval), created_(time(nullptr)) {}

PerformanceLog::~PerformanceLog() {
    if (fd_ >= 0) ::close(fd_);
}

// Relaxed ordering: each counter is atomic on its own, but no order holds between counters. A
// sample may therefore see two counters at slightly different moments.
void PerformanceLog::add(PerfCounter counter, int64_t n) {
    // Two's-complement addition: a negative n counts down.
    counters_[counter].fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
}

// Overwrites the value instead of adding, for counters that report a current level.
void PerformanceLog::store(PerfCounter counter, int64_t n) {
    counters_[counter].store(static_cast<uint64_t>(n), std::memory_order_relaxed);
}

uint64_t PerformanceLog::get(PerfCounter counter) const {
    return counters_[counter].load(std::memory_order_relaxed);
}

void PerformanceLog::set_connections_handled(int64_t) { add(PERF_CONNECTIONS_HANDLED, 1); }
void PerformanceLog::set_connections_closed(int64_t n) { add(PERF_CONNECTIONS_CLOSED, n); }
void PerformanceLog::set_requests_completed(int64_t n) { add(PERF_REQUESTS_COMPLETED, n); }
void PerformanceLog::set_clients_active(int64_t n) { add(PERF_CLIENTS_ACTIVE, n); }
// These two setters replace their counter with the current level. Every other setter accumulates,
// so for these two the delta columns show how the level moved.
void PerformanceLog::set_clients_in_pool(int64_t n) { store(PERF_CLIENTS_IN_POOL, n); }
void PerformanceLog::set_connection_pool_size(int64_t n) { store(PERF_CONNECTION_POOL_SIZE, n); }
void PerformanceLog::set_new_connection(int64_t n) { add(PERF_NEW_CONNECTION, n); }
void PerformanceLog::set_connection_fail(int64_t n) { add(PERF_CONNECTION_FAIL, n); }
void PerformanceLog::set_connection_pool_hit(int64_t n) { add(PERF_CONNECTION_POOL_HIT, n); }
void PerformanceLog::set_bytes_in(int64_t n) { add(PERF_BYTES_IN, n); }
void PerformanceLog::set_bytes_out(int64_t n) { add(PERF_BYTES_OUT, n); }
void PerformanceLog::set_cache_mmaps_created(int64_t n) { add(PERF_CACHE_MMAPS_CREATED, n); }
void PerformanceLog::set_cache_mmaps_deleted(int64_t n) { add(PERF_CACHE_MMAPS_DELETED, n); }
void PerformanceLog::set_dns_hit(int64_t n) { add(PERF_DNS_HIT, n); }
void PerformanceLog::set_dns_miss(int64_t n) { add(PERF_DNS_MISS, n); }
void PerformanceLog::set_dns_fail(int64_t n) { add(PERF_DNS_FAIL, n); }
void PerformanceLog::set_threading_error(int64_t n) { add(PERF_THREADING_ERROR, n); }
void PerformanceLog::set_varcounter1(int64_t n) { add(PERF_VARCOUNTER1, n); }

PerformanceSample PerformanceLog::TakeSample() {
    PerformanceSample s;
    s.now = time(nullptr);
    // Each counter is loaded separately rather than as one snapshot, while the setters keep
    // running.
    for (int i = 0; i < PERF_COUNT; ++i) s.counter[i] = get(static_cast<PerfCounter>(i));

    thread_repo_t report;
    thread_report(&report);
    // The first five counts of the thread report fill the five thread columns, in the report's
    // order.
    for (int i = 0; i < 5; ++i) s.threads[i] = static_cast<unsigned>(report.count[i]);

    unsigned long long page = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    // For example, 4096-byte pages and 2,000,000 physical pages give 8,000,000 KiB.
    s.memory_total_kb = static_cast<unsigned long long>(sysconf(_SC_PHYS_PAGES)) * page / 1024;
    s.memory_free_kb = static_cast<unsigned long long>(sysconf(_SC_AVPHYS_PAGES)) * page / 1024;
    read_statm_kb(s.statm_kb);

    // Copies the previous figures first, so a failed read of /proc/loadavg repeats the last
    // written values instead of zeros.
    for (int i = 0; i < 3; ++i) s.load[i] = previous_.load[i];
    s.running = previous_.running;
    s.processes = previous_.processes;
    read_loadavg(s);

    // Zeroed first; if getrusage fails, both CPU times stay at 0 for this sample.
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        s.user_seconds = timeval_seconds(usage.ru_utime);
        s.system_seconds = timeval_seconds(usage.ru_stime);
    }
    return s;
}

// A pure formatter of two samples, static so it needs no file or lock. The caller passes the
// previous written sample as prev.
std::string PerformanceLog::FormatRecord(const PerformanceSample& now, const PerformanceSample& prev,
                                         unsigned long long elapsed) {
    // Counter columns 3-6, 12-16 and 19-23 (bytes, 17-18, are shown in KiB).
    static constexpr PerfCounter first[] = {PERF_CONNECTIONS_HANDLED, PERF_CONNECTIONS_CLOSED,
                                            PERF_REQUESTS_COMPLETED, PERF_CLIENTS_IN_POOL};
    static constexpr PerfCounter outbound[] = {PERF_THREADING_ERROR, PERF_NEW_CONNECTION,
                                               PERF_CONNECTION_FAIL, PERF_CONNECTION_POOL_HIT,
                                               PERF_CONNECTION_POOL_SIZE};
    static constexpr PerfCounter bytes[] = {PERF_BYTES_IN, PERF_BYTES_OUT};
    static constexpr PerfCounter lookups[] = {PERF_CACHE_MMAPS_CREATED, PERF_CACHE_MMAPS_DELETED,
                                              PERF_DNS_HIT, PERF_DNS_MISS, PERF_DNS_FAIL};

    RecordBuilder r;
    char stamp[32] = "";
    struct tm local {};
    localtime_r(&now.now, &local);
    // Local time as 14 digits, YYYYMMDDhhmmss. The 32-byte buffer leaves room to spare.
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    r.text(stamp);
    r.u64(elapsed);

    // Absolute values in legend order: 3-6 counters, 7-11 threads, 12-16 errors and outbound,
    // 17-18 bytes, 19-23 cache and DNS, 24-25 system memory, 26-31 process memory.
    for (PerfCounter c : first) r.u64(now.counter[c]);
    for (unsigned n : now.threads) r.uns(n);
    for (PerfCounter c : outbound) r.u64(now.counter[c]);
    // Bytes are shown in whole KiB, so 1500 bytes prints as 1.
    for (PerfCounter c : bytes) r.u64(now.counter[c] / 1024);
    for (PerfCounter c : lookups) r.u64(now.counter[c]);
    r.u64(now.memory_total_kb);
    r.u64(now.memory_free_kb);
    for (size_t kb : now.statm_kb) r.size(kb);

    // Columns 32-52 repeat the same groups as changes since prev, in the same order.
    for (PerfCounter c : first) r.s64(delta(now.counter[c], prev.counter[c]));
    // Computed in long so that a drop is negative: 7 busy before and 4 now prints -3.
    for (int i = 0; i < 5; ++i)
        r.lng(static_cast<long>(now.threads[i]) - static_cast<long>(prev.threads[i]));
    for (PerfCounter c : outbound) r.s64(delta(now.counter[c], prev.counter[c]));
    // Divides before subtracting. For example, prev 1500 and now 2600 bytes give 2 - 1 = 1, not
    // 1100/1024.
    for (PerfCounter c : bytes) r.s64(delta(now.counter[c] / 1024, prev.counter[c] / 1024));
    for (PerfCounter c : lookups) r.s64(delta(now.counter[c], prev.counter[c]));

    // Columns 53-57 hold the three load averages and the two process counts read from
    // /proc/loadavg.
    for (float load : now.load) r.load(load);
    r.uns(now.running);
    r.uns(now.processes);

    // Columns 58-63 hold user, system and total CPU seconds, then their changes since prev.
    double total = now.user_seconds + now.system_seconds;
    double prev_total = prev.user_seconds + prev.system_seconds;
    r.seconds(now.user_seconds);
    r.seconds(now.system_seconds);
    r.seconds(total);
    r.seconds(now.user_seconds - prev.user_seconds);
    r.seconds(now.system_seconds - prev.system_seconds);
    r.seconds(total - prev_total);

    std::string record = r.take();
    // Cuts the text at PERFORMANCE_RECORD_MAX bytes, counting the leading newline.
    if (record.size() > PERFORMANCE_RECORD_MAX) record.resize(PERFORMANCE_RECORD_MAX);
    return record;
}

// Opens the file when needed and starts an empty one with the legend
// (caller holds plogfile_lock).
bool PerformanceLog::OpenFile() {
    // An open descriptor is reused; only the first call, or the first call after Rotate closes it,
    // reaches open().
    if (fd_ >= 0) return true;
    // O_APPEND makes every write land at the current end of the file. A newly created file gets
    // mode 0640.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd_ < 0) {
        // Once per failure, not with every record.
        if (!open_failed_) putlog(QLOG_ERROR, "failed to open %s: %s", path_.c_str(), strerror(errno));
        open_failed_ = true;
        return false;
    }
    // Cleared so that the next failure after a success is reported again.
    open_failed_ = false;
    // The legend goes only into an empty file, so reopening an existing log after a restart
    // appends records without a second header. A failed legend write is logged, but the call still
    // returns true.
    struct stat st {};
    if (fstat(fd_, &st) == 0 && st.st_size == 0 &&
        !write_all(fd_, std::string(performance_legend))) {
        putlog(QLOG_ERROR, "failed to write into %s", path_.c_str());
    }
    return true;
}

void PerformanceLog::Write() {
    // The whole record path runs under plogfile_lock, so Write never interleaves with Rotate or
    // Open on fd_ and previous_.
    std::lock_guard<std::mutex> hold(plogfile_lock);
    if (path_.empty()) return;
    PerformanceSample now = TakeSample();
    unsigned long long elapsed =
        fd_ >= 0 && now.now > created_ ? static_cast<unsigned long long>(now.now - created_) : 0;
    std::string record = FormatRecord(now, previous_, elapsed);
    // On a failed open the record is discarded and previous_ is kept. The next written record's
    // deltas then span both intervals.
    if (!OpenFile()) return;
    if (!write_all(fd_, record)) {
        putlog(QLOG_ERROR, "failed to write into %s", path_.c_str());
        return;
    }
    // previous_ advances only after a complete write, so deltas are always against the last record
    // actually in the file.
    previous_ = now;
}

bool PerformanceLog::Open(std::string& error) {
    std::lock_guard<std::mutex> hold(plogfile_lock);
    // An empty path counts as success. Otherwise error gets strerror(errno) after the open attempt
    // fails.
    if (path_.empty() || OpenFile()) return true;
    error = strerror(errno);
    return false;
}

void PerformanceLog::Rotate() {
    std::lock_guard<std::mutex> hold(plogfile_lock);
    if (path_.empty()) return;
    if (time_stamped_rename(path_).empty()) {
        // Opened with root's rights in a directory the account may not
        // change: it goes on in the same file.
        putlog(QLOG_WARNING, "performance log %s not rotated: %s", path_.c_str(), strerror(errno));
        return;
    }
    // The descriptor still refers to the renamed file until it is closed here, after the rename
    // has succeeded.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // The new file is empty, so OpenFile writes the legend into it first.
    if (!OpenFile()) putlog(QLOG_ERROR, "performance log %s rotated, but a new one cannot be made", path_.c_str());
}

void PerformanceLog::Run() {
    std::unique_lock<std::mutex> hold(stop_lock_);
    while (!stopping_) {
        // Releases stop_lock_ during Write, so Stop is never held up by file I/O.
        hold.unlock();
        Write();
        hold.lock();
        // The predicate returns at once once Stop has run and ignores spurious wake-ups. The
        // period between records is interval_ plus the time Write takes.
        stop_cond_.wait_for(hold, interval_, [this] { return stopping_; });
    }
}

void PerformanceLog::Stop() {
    {
        std::lock_guard<std::mutex> hold(stop_lock_);
        // Setting the flag under the lock ensures Run cannot miss it between checking stopping_
        // and starting to wait.
        stopping_ = true;
    }
    stop_cond_.notify_all();
}

bool performance_log_open(std::string& error) {
    // Process lifetime: the sampler thread runs until the process ends.
    if (!performance_log)
        performance_log = new PerformanceLog(plogfile, std::chrono::seconds(performance_log_write_invl));
    return performance_log->Open(error);
}

void* performance_check(void*) {
    // Returns only after Stop, or at once when no log exists.
    if (performance_log) performance_log->Run();
    return nullptr;
}

void performance_log_rotate() {
    if (performance_log) performance_log->Rotate();
}

void perf_count_connection() {
    if (performance_log) performance_log->set_connections_handled(1);
}
void perf_count_closed() {
    if (performance_log) performance_log->set_connections_closed(1);
}
void perf_count_request() {
    if (performance_log) performance_log->set_requests_completed(1);
}
void perf_clients_active(int64_t n) {
    if (performance_log) performance_log->set_clients_active(n);
}
void perf_clients_in_pool(int64_t count) {
    if (performance_log) performance_log->set_clients_in_pool(count);
}
void perf_connection_pool_size(int64_t count) {
    if (performance_log) performance_log->set_connection_pool_size(count);
}
void perf_new_connection() {
    if (performance_log) performance_log->set_new_connection(1);
}
void perf_connection_fail() {
    if (performance_log) performance_log->set_connection_fail(1);
}
void perf_connection_pool_hit() {
    if (performance_log) performance_log->set_connection_pool_hit(1);
}
void perf_bytes(uint64_t in, uint64_t out) {
    if (!performance_log) return;
    // Zero amounts are skipped. The int64 cast and the uint64 cast in add keep the same bits, so
    // even a huge amount adds correctly modulo 2^64.
    if (in) performance_log->set_bytes_in(static_cast<int64_t>(in));
    if (out) performance_log->set_bytes_out(static_cast<int64_t>(out));
}
void perf_cache_mmap_created() {
    if (performance_log) performance_log->set_cache_mmaps_created(1);
}
void perf_cache_mmap_deleted() {
    if (performance_log) performance_log->set_cache_mmaps_deleted(1);
}
void perf_dns_hit() {
    if (performance_log) performance_log->set_dns_hit(1);
}
void perf_dns_miss() {
    if (performance_log) performance_log->set_dns_miss(1);
}
void perf_dns_fail() {
    if (performance_log) performance_log->set_dns_fail(1);
}
void perf_threading_error(int64_t n) {
    if (performance_log) performance_log->set_threading_error(n);
}
