// The report index (see report_index.h). Files in its directory:
//   sources         one line per log file read: its signature (a hash of its
//                   first record), the bytes of it counted, its last name
//   DAY.day         the day's totals, hours, hosts, categories and refusals
//   DAY.users       per user: totals and refusals (only with per-user reports)
//   DAY.visits      per user and host, and where the user's refused records
//                   are in the logs (signature and offset)
// Every line is tab-separated; names are kept as the log wrote them (control
// characters escaped), so none holds a tab or a newline.
#include "report_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "access_record.h"
#include "log.h"

namespace {

// Name of the file in the index directory that lists the log files already read.
constexpr char SOURCES_FILE[] = "sources";
// Key that collects counts once a map has reached its cap of named keys.
constexpr char OTHERS[] = "(others)";
// Bytes of uncompressed log text asked from zlib per read (1 MiB).
constexpr size_t READ_CHUNK = 1 << 20;
// Counter::full turns true at the fifth pending day, and the counts are then merged into the
// files.
constexpr size_t PENDING_DAYS_MAX = 4;  // days counted in memory before they are written

// ---- dates ----

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
long days_from_civil(long y, unsigned m, unsigned d) {
    // The year is shifted to start in March, so a leap day falls at the end of it. Each 400-year
    // era has 146097 days. Example: 1970-01-01 gives y=1969, era=4, yoe=369, doy=306, doe=135080,
    // and 4*146097+135080-719468 = 0.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

// Inverse of days_from_civil. Day 0 gives 1970-01-01, and a negative z gives days before it.
void civil_from_days(long z, long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<long>(yoe) + era * 400 + (m <= 2);
}

// Fixed-width YYYY-MM-DD text, so comparing two days as strings orders them in time; update relies
// on this for its cut-off.
Day day_text(long y, unsigned m, unsigned d) {
    char text[16];
    std::snprintf(text, sizeof text, "%04ld-%02u-%02u", y, m, d);
    return text;
}

// Accepts exactly ten characters with dashes in places 4 and 7. Each field's digits must be used
// up entirely. A day up to 31 passes for any month; day_valid rejects the impossible ones.
bool day_parts(std::string_view text, long& y, unsigned& m, unsigned& d) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    auto digits = [&](size_t at, size_t n, auto& value) {
        const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + n, value);
        return error == std::errc() && end == text.data() + at + n;
    };
    return digits(0, 4, y) && digits(5, 2, m) && digits(8, 2, d) && m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

// Text that does not parse counts as day 0, that is 1970-01-01.
long day_number(const Day& day) {
    long y = 0;
    unsigned m = 0, d = 0;
    return day_parts(day, y, m, d) ? days_from_civil(y, m, d) : 0;
}

Day day_from_number(long n) {
    long y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(n, y, m, d);
    return day_text(y, m, d);
}

// ---- text fields ----

std::vector<std::string_view> fields_of(std::string_view line) {
    // Splits at every tab and always returns at least one field, so callers may read f[0]. "a\t"
    // gives "a" and an empty field.
    std::vector<std::string_view> out;
    for (;;) {
        const size_t tab = line.find('\t');
        out.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return out;
        line.remove_prefix(tab + 1);
    }
}

// Takes leading decimal digits only; text without them yields 0.
uint64_t to_u64(std::string_view text) {
    uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// join(OTHERS, "") yields "(others)\t", a refusal key whose filter is "(others)" and whose reason
// is empty.
std::string join(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size() + 1);
    out.append(a).append(1, '\t').append(b);
    return out;
}

// Appends requests, bytes and refused, each preceded by a tab, in the order tally_of reads them
// back.
void put_tally(std::string& out, const Tally& t) {
    out.append(1, '\t').append(std::to_string(t.requests));
    out.append(1, '\t').append(std::to_string(t.bytes));
    out.append(1, '\t').append(std::to_string(t.refused));
}

// Reads the three numbers from field `at` on; with fewer fields the tally stays zero.
Tally tally_of(const std::vector<std::string_view>& f, size_t at) {
    Tally t;
    if (f.size() >= at + 3) {
        t.requests = to_u64(f[at]);
        t.bytes = to_u64(f[at + 1]);
        t.refused = to_u64(f[at + 2]);
    }
    return t;
}

// Reads a whole small file; false when it cannot be read.
bool read_text(const std::string& path, std::string& text) {
    // The "e" mode opens the file close-on-exec.
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    text.clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // A read error makes the call fail, and each_line then treats the file as absent.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

template <typename Each>
void each_line(const std::string& path, Each each) {
    std::string text;
    if (!read_text(path, text)) return;
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty()) each(fields_of(line));
    }
}

// Replaces a file by new content (written aside, then renamed over it);
// only the proxy's account may read it. An empty text removes the file.
bool write_file(const std::string& path, const std::string& text) {
    // An empty text removes the file, and a file that is already gone counts as success.
    if (text.empty()) return unlink(path.c_str()) == 0 || errno == ENOENT;
    const std::string aside = path + ".new";
    // The text goes to "path.new" with mode 0600, and rename then replaces the old file in one
    // step.
    const int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // A write cut short by a signal is retried; a short write continues from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The descriptor is closed here only when every byte was written; otherwise the branch below
    // closes it.
    const bool ok = done == text.size() && close(fd) == 0;
    if (!ok || rename(aside.c_str(), path.c_str()) != 0) {
        if (done != text.size()) close(fd);
        unlink(aside.c_str());
        putlog(QLOG_ERROR, "report index: cannot write %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// ---- one day's figures ----

struct Place {
    // A refused record's place: the signature of its log file and the offset of its line in the
    // uncompressed text.
    std::string source;
    uint64_t offset = 0;
};

// One day's counts as loaded from or saved to the three day files. Compound keys are joined by
// tabs, matching the fields of the lines.
struct DayData {
    Tally total;
    std::array<Tally, 24> hours{};
    std::unordered_map<std::string, Tally> hosts;
    std::unordered_map<std::string, uint64_t> categories;
    std::unordered_map<std::string, uint64_t> refusals;       // filter \t reason
    std::unordered_map<std::string, Tally> users;
    std::unordered_map<std::string, Tally> user_hosts;        // user \t host
    std::unordered_map<std::string, uint64_t> user_refusals;  // user \t filter \t reason
    std::unordered_map<std::string, std::vector<Place>> places;
};

// The entry of `key`, or of the overflow key once `cap` other keys are in.
template <typename Map>
typename Map::mapped_type& capped(Map& map, const std::string& key, size_t cap, const std::string& overflow) {
    // A key that is already present always gets its own entry, even past the cap, and the overflow
    // entry does not count toward the cap. With cap 2 and "a", "b" present, "c" goes to "(others)"
    // while "a" keeps its entry. With cap 0 every new key overflows.
    auto it = map.find(key);
    if (it != map.end()) return it->second;
    const size_t named = map.size() - map.count(overflow);
    return named < cap ? map[key] : map[overflow];
}

// Keeps only the newest `cap` places by dropping from the front. Example: 2 held, 2 added, cap 3,
// so the oldest one is removed.
void add_places(std::vector<Place>& to, const std::vector<Place>& from, size_t cap) {
    to.insert(to.end(), from.begin(), from.end());
    if (to.size() > cap) to.erase(to.begin(), to.begin() + static_cast<long>(to.size() - cap));
}

// Adds one pending day to what its files held. Caps apply to the merged maps, so names already
// stored keep their lines. The per-user parts of `from` are merged only when per_user is set.
void merge_day(DayData& into, const DayData& from, const IndexLimits& limits, bool per_user) {
    into.total.add(from.total);
    for (size_t h = 0; h < 24; ++h) into.hours[h].add(from.hours[h]);
    for (const auto& [host, t] : from.hosts) capped(into.hosts, host, limits.hosts, OTHERS).add(t);
    for (const auto& [name, n] : from.categories) capped(into.categories, name, limits.categories, OTHERS) += n;
    for (const auto& [key, n] : from.refusals)
        capped(into.refusals, key, limits.refusals, join(OTHERS, "")) += n;
    if (!per_user) return;
    for (const auto& [user, t] : from.users) capped(into.users, user, limits.users, OTHERS).add(t);
    for (const auto& [key, t] : from.user_hosts)
        capped(into.user_hosts, key, limits.user_hosts, join(key.substr(0, key.find('\t')), OTHERS)).add(t);
    for (const auto& [key, n] : from.user_refusals)
        capped(into.user_refusals, key, limits.refusals, join(key.substr(0, key.find('\t')), join(OTHERS, ""))) +=
            n;
    for (const auto& [user, list] : from.places) add_places(into.places[user], list, limits.refused_records_per_user);
}

std::string day_path(const std::string& dir, const Day& day, const char* kind) { return dir + "/" + day + kind; }

// Line kinds read: T, H, h, c and r from .day; u and ur from .users; uh and up from .visits. Lines
// too short for their kind are ignored, as are hours of 24 or more. Missing files leave their
// parts empty.
void load_day(const std::string& dir, const Day& day, DayData& d) {
    each_line(day_path(dir, day, ".day"), [&](const std::vector<std::string_view>& f) {
        if (f[0] == "T") d.total = tally_of(f, 1);
        else if (f[0] == "H" && f.size() >= 5 && to_u64(f[1]) < 24) d.hours[to_u64(f[1])] = tally_of(f, 2);
        else if (f[0] == "h" && f.size() >= 5) d.hosts[std::string(f[1])] = tally_of(f, 2);
        else if (f[0] == "c" && f.size() >= 3) d.categories[std::string(f[1])] = to_u64(f[2]);
        else if (f[0] == "r" && f.size() >= 4) d.refusals[join(f[1], f[2])] = to_u64(f[3]);
    });
    each_line(day_path(dir, day, ".users"), [&](const std::vector<std::string_view>& f) {
        if (f[0] == "u" && f.size() >= 5) d.users[std::string(f[1])] = tally_of(f, 2);
        else if (f[0] == "ur" && f.size() >= 5) d.user_refusals[join(f[1], join(f[2], f[3]))] = to_u64(f[4]);
    });
    each_line(day_path(dir, day, ".visits"), [&](const std::vector<std::string_view>& f) {
        if (f[0] == "uh" && f.size() >= 6) d.user_hosts[join(f[1], f[2])] = tally_of(f, 3);
        else if (f[0] == "up" && f.size() >= 4) d.places[std::string(f[1])].push_back({std::string(f[2]), to_u64(f[3])});
    });
}

template <typename Map>
std::vector<const typename Map::value_type*> sorted(const Map& map) {
    std::vector<const typename Map::value_type*> out;
    out.reserve(map.size());
    for (const auto& entry : map) out.push_back(&entry);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return out;
}

// The T line is always written, so a .day file is never empty and is never removed. Hours with no
// requests are left out. Empty user or visit texts remove those files. The && chain stops at the
// first file that fails, leaving the later files as they were.
bool save_day(const std::string& dir, const Day& day, const DayData& d) {
    std::string text = "T";
    put_tally(text, d.total);
    text += '\n';
    for (size_t h = 0; h < 24; ++h) {
        if (!d.hours[h].requests) continue;
        text += "H\t" + std::to_string(h);
        put_tally(text, d.hours[h]);
        text += '\n';
    }
    for (const auto* e : sorted(d.hosts)) {
        text += "h\t" + e->first;
        put_tally(text, e->second);
        text += '\n';
    }
    for (const auto* e : sorted(d.categories)) text += "c\t" + e->first + "\t" + std::to_string(e->second) + "\n";
    for (const auto* e : sorted(d.refusals)) text += "r\t" + e->first + "\t" + std::to_string(e->second) + "\n";
    std::string users, visits;
    for (const auto* e : sorted(d.users)) {
        users += "u\t" + e->first;
        put_tally(users, e->second);
        users += '\n';
    }
    for (const auto* e : sorted(d.user_refusals)) users += "ur\t" + e->first + "\t" + std::to_string(e->second) + "\n";
    for (const auto* e : sorted(d.user_hosts)) {
        visits += "uh\t" + e->first;
        put_tally(visits, e->second);
        visits += '\n';
    }
    for (const auto* e : sorted(d.places))
        for (const Place& p : e->second) visits += "up\t" + e->first + "\t" + p.source + "\t" + std::to_string(p.offset) + "\n";
    return write_file(day_path(dir, day, ".day"), text) && write_file(day_path(dir, day, ".users"), users) &&
           write_file(day_path(dir, day, ".visits"), visits);
}

// ---- the log files ----

struct Source {
    // Sources are keyed by signature, so a log file renamed by rotation is still recognised and
    // read on from the same `done`.
    std::string signature;
    uint64_t done = 0;  // bytes counted (of the uncompressed text)
    std::string name;   // where it was last seen
    bool seen = false;
};

using Sources = std::map<std::string, Source>;  // by signature

// Lines with fewer than three fields or an empty signature are skipped. `seen` starts false, and
// update sets it for each file it finds.
Sources load_sources(const std::string& dir) {
    Sources sources;
    each_line(dir + "/" + SOURCES_FILE, [&](const std::vector<std::string_view>& f) {
        if (f.size() < 3 || f[0].empty()) return;
        Source s{std::string(f[0]), to_u64(f[1]), std::string(f[2])};
        sources[s.signature] = s;
    });
    return sources;
}

bool save_sources(const std::string& dir, const Sources& sources) {
    std::string text;
    for (const auto& [signature, s] : sources)
        text += signature + "\t" + std::to_string(s.done) + "\t" + s.name + "\n";
    // A single newline keeps the file in place, since write_file would remove it for empty text;
    // each_line skips the empty line, so reading it back gives no sources.
    if (text.empty()) text = "\n";  // an index that has read nothing yet
    return write_file(dir + "/" + SOURCES_FILE, text);
}

// 64-bit FNV-1a: each byte is xored into the hash, which is then multiplied by the prime. The
// result is 16 hex digits.
std::string fnv_hex(std::string_view text) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

struct GzCloser {
    void operator()(gzFile_s* f) const { gzclose(f); }
};
using GzFile = std::unique_ptr<gzFile_s, GzCloser>;

// Opens a log file, compressed or not (zlib reads plain files as they are).
GzFile open_log(const std::string& path) {
    // gzdopen takes over the descriptor, so it is closed here only if gzdopen fails; otherwise
    // gzclose closes it. The buffer is 256 KiB.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    gzFile f = gzdopen(fd, "rb");
    if (!f) {
        close(fd);
        return nullptr;
    }
    gzbuffer(f, 256 * 1024);
    return GzFile(f);
}

// The signature of a log file: the hash of its first record, which holds
// its time to the millisecond and the client connection's number. Empty
// while the file has no whole record.
std::string signature_of(const std::string& path) {
    // Reads up to 64 KiB of uncompressed text and hashes the first line that parses as a record. A
    // file with no parsing line in that span gets an empty signature and is skipped by update.
    GzFile f = open_log(path);
    if (!f) return {};
    std::string head(65536, '\0');
    const int n = gzread(f.get(), head.data(), static_cast<unsigned>(head.size()));
    if (n <= 0) return {};
    head.resize(static_cast<size_t>(n));
    std::string_view rest = head;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        AccessRecord record;
        if (access_record_parse(line, record)) return fnv_hex(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return {};
}

// The uncompressed size a gzip file states in its trailer (modulo 2^32),
// or -1 when the file is not compressed.
long long gzip_stated_size(const std::string& path) {
    // A gzip file starts with the bytes 1f 8b. Its last four bytes hold the uncompressed length,
    // little-endian. Files under 18 bytes, the smallest gzip member, are treated as not
    // compressed.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    unsigned char magic[2] = {0, 0}, trailer[4] = {0, 0, 0, 0};
    long long size = -1;
    struct stat st {};
    if (pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b && fstat(fd, &st) == 0 &&
        st.st_size >= 18 && pread(fd, trailer, 4, st.st_size - 4) == 4)
        size = trailer[0] | (trailer[1] << 8) | (trailer[2] << 16) | (static_cast<long long>(trailer[3]) << 24);
    close(fd);
    return size;
}

// The log file and its rotated copies ("YYYYmmddHHMMSS-name", with ".gz"
// when compressed), oldest first; the log itself last.
std::vector<std::string> log_files(const std::string& log_path) {
    // A rotated name is 14 digits, a dash, then the log's base name, optionally with ".gz". The
    // length check comes first, so the substr calls stay in range. Sorting the names orders them
    // by their time stamps.
    const size_t slash = log_path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : log_path.substr(0, slash);
    const std::string base = slash == std::string::npos ? log_path : log_path.substr(slash + 1);
    std::vector<std::string> rotated;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string_view name = e->d_name;
            if (name.size() < 15 + base.size() || name[14] != '-' ||
                name.substr(0, 14).find_first_not_of("0123456789") != std::string_view::npos)
                continue;
            std::string_view rest = name.substr(15);
            if (rest == base || (rest.size() == base.size() + 3 && rest.substr(0, base.size()) == base &&
                                 rest.substr(base.size()) == ".gz"))
                rotated.push_back(dir + "/" + std::string(name));
        }
        closedir(d);
    }
    std::sort(rotated.begin(), rotated.end());
    rotated.push_back(log_path);
    return rotated;
}

// Local day and hour of record times; localtime once per hour of the log.
class Clock {
public:
    // The initial from_=1, to_=0 makes the first call compute. from_ is the start of the local
    // hour: t at 10:25:30 gives from_ = t-1530 and to_ = from_+3600. Later times in that span
    // reuse day_ and hour_ without calling localtime.
    void at(time_t t, Day& day, int& hour) {
        if (t < from_ || t >= to_) {
            tm local{};
            localtime_r(&t, &local);
            day_ = day_text(local.tm_year + 1900L, static_cast<unsigned>(local.tm_mon + 1),
                            static_cast<unsigned>(local.tm_mday));
            hour_ = local.tm_hour;
            from_ = t - local.tm_min * 60 - local.tm_sec;
            to_ = from_ + 3600;
            // an hour that a change of the clock cuts short is not cached
            tm end{};
            const time_t last = to_ - 1;
            localtime_r(&last, &end);
            // When the span's last second falls in another local hour, the span is cut to this
            // single second.
            if (end.tm_hour != hour_) to_ = t + 1;
        }
        day = day_;
        hour = hour_;
    }

private:
    time_t from_ = 1, to_ = 0;
    Day day_;
    int hour_ = 0;
};

// Counting one update.
class Counter {
public:
    // The policy is held by reference and must outlive the counter, as it does inside update.
    Counter(std::string dir, const IndexPolicy& policy) : dir_(std::move(dir)), policy_(policy) {}

    // Files the record under its local day and hour. Refusals and categories are counted only for
    // refused records. Empty host and user names become "-". For each refused record of a user its
    // place is kept, up to the per-user limit.
    void count(const AccessRecord& r, const std::string& source, uint64_t offset) {
        Day day;
        int hour = 0;
        clock_.at(r.start, day, hour);
        DayData& d = pending_[day];
        const IndexLimits& limits = policy_.limits;
        Tally t{1, r.size, access_record_refused(r) ? 1u : 0u};
        d.total.add(t);
        d.hours[static_cast<size_t>(hour)].add(t);
        const std::string host = access_record_host(r);
        capped(d.hosts, host.empty() ? "-" : host, limits.hosts, OTHERS).add(t);
        if (t.refused) {
            const std::string why = join(r.filter, r.reason);
            capped(d.refusals, why, limits.refusals, join(OTHERS, "")) += 1;
            const std::string_view category = access_record_category(r);
            if (!category.empty()) capped(d.categories, std::string(category), limits.categories, OTHERS) += 1;
        }
        if (!policy_.per_user) return;
        const std::string user(r.user.empty() ? "-" : r.user);
        capped(d.users, user, limits.users, OTHERS).add(t);
        capped(d.user_hosts, join(user, host.empty() ? "-" : host), limits.user_hosts, join(user, OTHERS)).add(t);
        if (t.refused) {
            capped(d.user_refusals, join(user, join(r.filter, r.reason)), limits.refusals,
                   join(user, join(OTHERS, ""))) += 1;
            add_places(d.places[user], {{source, offset}}, limits.refused_records_per_user);
        }
    }

    bool full() const { return pending_.size() > PENDING_DAYS_MAX; }

    // Adds what was counted to the days' files.
    bool flush() {
        // Every pending day is loaded, merged and saved, so counts accumulate across updates. `ok`
        // comes second, so every day is saved even after a failure. The pending days are cleared
        // either way.
        bool ok = true;
        for (const auto& [day, delta] : pending_) {
            DayData d;
            load_day(dir_, day, d);
            merge_day(d, delta, policy_.limits, policy_.per_user);
            ok = save_day(dir_, day, d) && ok;
        }
        pending_.clear();
        return ok;
    }

private:
    std::string dir_;
    const IndexPolicy& policy_;
    Clock clock_;
    std::map<Day, DayData> pending_;
};

// Reads a log file from `source.done` on and counts every whole record.
// The live log's last record may still be being written: one that does not
// parse is left for the next update.
void read_log(const std::string& path, bool live, Source& source, Counter& counter, Sources& sources,
              const std::string& dir, IndexUpdate& update) {
    // Resumes at source.done, an offset in uncompressed text; gzseek reaches it by decompressing
    // for compressed files. A failed seek skips the file for this update.
    GzFile f = open_log(path);
    if (!f) return;
    if (source.done > 0 && gzseek(f.get(), static_cast<z_off_t>(source.done), SEEK_SET) < 0) return;
    ++update.files_read;
    // Parses and counts one line. Empty lines and lines starting with '#' are dropped without
    // counting as malformed.
    auto take = [&](std::string_view line, uint64_t offset) {
        AccessRecord record;
        if (access_record_parse(line, record)) {
            counter.count(record, source.signature, offset);
            ++update.records;
            return true;
        }
        if (!line.empty() && line.front() != '#') ++update.malformed;
        return false;
    };
    // Holds the start of a line cut at a chunk's end; carry_offset is where that line began.
    std::string carry;  // the start of a line that the next chunk ends
    uint64_t carry_offset = source.done;
    uint64_t chunk_offset = source.done;
    std::string buffer(READ_CHUNK, '\0');
    for (;;) {
        const int n = gzread(f.get(), buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0) return;  // a broken or truncated copy: nothing more is taken from it now
        if (n == 0) break;
        update.bytes_read += static_cast<uint64_t>(n);
        const std::string_view chunk(buffer.data(), static_cast<size_t>(n));
        size_t line_start = 0;
        for (size_t newline = chunk.find('\n'); newline != std::string_view::npos;
             newline = chunk.find('\n', line_start)) {
            std::string_view line = chunk.substr(line_start, newline - line_start);
            uint64_t offset = chunk_offset + line_start;
            // A line continued from an earlier chunk is completed from carry and keeps carry's
            // starting offset.
            if (!carry.empty()) {
                carry.append(line);
                line = carry;
                offset = carry_offset;
            }
            take(line, offset);
            carry.clear();
            line_start = newline + 1;
            // done moves only past complete lines, so it always points at a line start from which
            // the next update can resume.
            source.done = chunk_offset + line_start;
        }
        // carry_offset is set only when a new partial line starts, so a line spanning three chunks
        // keeps its first offset. Example: a 1048576-byte chunk at offset 0 ending in a 10-byte
        // partial line gives 1048566.
        if (carry.empty()) carry_offset = chunk_offset + line_start;
        carry.append(chunk.substr(line_start));
        chunk_offset += static_cast<uint64_t>(n);
        // Sources are saved right after the counts are merged into the day files, so the stored
        // done offsets match what those files already hold.
        if (counter.full()) {
            counter.flush();
            save_sources(dir, sources);
        }
    }
    // The last record of a file has no newline after it; in the live log it
    // may be still being written.
    if (carry.empty()) return;
    AccessRecord record;
    // In the live log an unterminated last line that does not parse is left for the next update.
    // In a rotated copy it is taken anyway, counted as malformed if it does not parse, and skipped
    // past.
    if (live && !access_record_parse(carry, record)) return;
    take(carry, carry_offset);
    source.done = carry_offset + carry.size();
}

}  // namespace

// The local calendar day of t, in the same text form as day_text.
Day day_of(time_t t) {
    tm local{};
    localtime_r(&t, &local);
    return day_text(local.tm_year + 1900L, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
}

// Round-trips the date through its day number. A day that does not exist in its month, such as the
// 30th of the second month, comes back as another date and is rejected.
bool day_valid(std::string_view text) {
    long y = 0;
    unsigned m = 0, d = 0;
    if (!day_parts(text, y, m, d)) return false;
    long y2 = 0;
    unsigned m2 = 0, d2 = 0;
    civil_from_days(days_from_civil(y, m, d), y2, m2, d2);
    return y2 == y && m2 == m && d2 == d;
}

Day day_add(const Day& day, int delta) { return day_from_number(day_number(day) + delta); }

// For n=0, a Thursday, weekday is 3 and the result is day -3, the Monday before. The added 7 keeps
// the remainder non-negative for days before 1970.
Day week_start(const Day& day) {
    const long n = day_number(day);
    // 1970-01-01 was a Thursday: (n + 3) % 7 is 0 on Mondays
    const long weekday = ((n + 3) % 7 + 7) % 7;
    return day_from_number(n - weekday);
}

ReportIndex::ReportIndex(std::string dir, std::string log_path) : dir_(std::move(dir)), log_path_(std::move(log_path)) {}

// The lock serialises update with days, report and user_report, which read the same files. The
// directory is made with mode 0700 if it is missing.
IndexUpdate ReportIndex::update(const IndexPolicy& policy) {
    std::lock_guard<std::mutex> hold(lock_);
    IndexUpdate update;
    if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
        putlog(QLOG_ERROR, "report index: cannot make %s: %s", dir_.c_str(), strerror(errno));
        return update;
    }
    Sources sources = load_sources(dir_);
    Counter counter(dir_, policy);
    for (const std::string& path : log_path_.empty() ? std::vector<std::string>{} : log_files(log_path_)) {
        const std::string signature = signature_of(path);
        if (signature.empty()) continue;
        // The map entry lives on after this loop, so read_log advances its done in place and
        // save_sources writes it.
        Source& source = sources[signature];
        source.signature = signature;
        source.name = path;
        source.seen = true;
        const long long stated = gzip_stated_size(path);
        // A compressed file whose stated size equals done modulo 2^32 is taken as fully read. For
        // example, done 5000000000 matches a stated 705032704.
        if (stated >= 0 && source.done > 0 && static_cast<uint64_t>(stated) == (source.done & 0xffffffffULL)) continue;
        read_log(path, path == log_path_, source, counter, sources, dir_, update);
    }
    counter.flush();
    // A file that is gone will not come back (its name had a time stamp).
    for (auto it = sources.begin(); it != sources.end();) it = it->second.seen ? std::next(it) : sources.erase(it);
    save_sources(dir_, sources);
    // Old days, and per-user files when those are not kept.
    const Day oldest = day_add(day_of(time(nullptr)), -std::max(1, policy.keep_days));
    if (DIR* d = opendir(dir_.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // Only names beginning with a valid day are considered, so the sources file is never
            // removed here.
            if (name.size() < 10 || !day_valid(std::string_view(name).substr(0, 10))) continue;
            const bool old = name.substr(0, 10) < oldest;
            const bool personal = name.find(".users") != std::string::npos || name.find(".visits") != std::string::npos;
            if (old || (personal && !policy.per_user)) unlink((dir_ + "/" + name).c_str());
        }
        closedir(d);
    }
    if (update.records || update.malformed)
        putlog(QLOG_DEBUG, "report index: %llu records counted, %llu lines not records, from %d files",
               static_cast<unsigned long long>(update.records), static_cast<unsigned long long>(update.malformed),
               update.files_read);
    return update;
}

// Lists only names of exactly the form DAY.day with a valid date, newest first.
std::vector<Day> ReportIndex::days() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Day> out;
    if (DIR* d = opendir(dir_.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string_view name = e->d_name;
            if (name.size() == 14 && name.substr(10) == ".day" && day_valid(name.substr(0, 10)))
                out.emplace_back(name.substr(0, 10));
        }
        closedir(d);
    }
    std::sort(out.rbegin(), out.rend());
    return out;
}

namespace {

// Most requests first, then most bytes, then by name, so equal tallies come out in a fixed order.
std::vector<NamedTally> ranked(const std::unordered_map<std::string, Tally>& map) {
    std::vector<NamedTally> out;
    out.reserve(map.size());
    for (const auto& [name, t] : map) out.push_back({name, t});
    std::sort(out.begin(), out.end(), [](const NamedTally& a, const NamedTally& b) {
        if (a.tally.requests != b.tally.requests) return a.tally.requests > b.tally.requests;
        if (a.tally.bytes != b.tally.bytes) return a.tally.bytes > b.tally.bytes;
        return a.name < b.name;
    });
    return out;
}

// A key is split at its first tab into filter and reason; without a tab the reason is empty.
std::vector<RefusalCount> ranked_refusals(const std::unordered_map<std::string, uint64_t>& map) {
    std::vector<RefusalCount> out;
    for (const auto& [key, n] : map) {
        const size_t tab = key.find('\t');
        out.push_back({key.substr(0, tab), tab == std::string::npos ? "" : key.substr(tab + 1), n});
    }
    std::sort(out.begin(), out.end(), [](const RefusalCount& a, const RefusalCount& b) {
        if (a.count != b.count) return a.count > b.count;
        return a.filter != b.filter ? a.filter < b.filter : a.reason < b.reason;
    });
    return out;
}

}  // namespace

// A single day gives 24 hourly periods named "HH:00". A range gives one period per day, days
// without files included with a zero tally. Users and hosts are summed over the days without caps.
Report ReportIndex::report(const Day& from, const Day& to) {
    std::lock_guard<std::mutex> hold(lock_);
    Report out;
    out.from = from;
    out.to = to;
    std::unordered_map<std::string, Tally> users, hosts;
    std::unordered_map<std::string, uint64_t> categories, refusals;
    const long first = day_number(from), last = day_number(to);
    const bool one_day = first == last;
    bool any_users = false;
    for (long n = first; n <= last; ++n) {
        const Day day = day_from_number(n);
        Tally day_total;
        each_line(day_path(dir_, day, ".day"), [&](const std::vector<std::string_view>& f) {
            if (f[0] == "T") {
                day_total = tally_of(f, 1);
            } else if (f[0] == "H" && f.size() >= 5 && one_day) {
                out.periods.resize(24);
                // The modulo keeps the index inside the 24 periods whatever the stored hour is.
                out.periods[to_u64(f[1]) % 24].tally = tally_of(f, 2);
            } else if (f[0] == "h" && f.size() >= 5) {
                hosts[std::string(f[1])].add(tally_of(f, 2));
            } else if (f[0] == "c" && f.size() >= 3) {
                categories[std::string(f[1])] += to_u64(f[2]);
            } else if (f[0] == "r" && f.size() >= 4) {
                refusals[join(f[1], f[2])] += to_u64(f[3]);
            }
        });
        each_line(day_path(dir_, day, ".users"), [&](const std::vector<std::string_view>& f) {
            any_users = true;
            if (f[0] == "u" && f.size() >= 5) users[std::string(f[1])].add(tally_of(f, 2));
        });
        out.total.add(day_total);
        if (!one_day) out.periods.push_back({day, day_total});
    }
    if (one_day) {
        out.periods.resize(24);
        for (size_t h = 0; h < 24; ++h) {
            char name[8];
            std::snprintf(name, sizeof name, "%02zu:00", h);
            out.periods[h].name = name;
        }
    }
    out.users = ranked(users);
    out.hosts = ranked(hosts);
    for (const auto& [name, n] : categories) out.categories.push_back({name, n});
    std::sort(out.categories.begin(), out.categories.end(), [](const NamedCount& a, const NamedCount& b) {
        return a.count != b.count ? a.count > b.count : a.name < b.name;
    });
    out.refusals = ranked_refusals(refusals);
    // Per-user figures count as kept when any .users line was read, or when nothing was counted at
    // all.
    out.per_user = any_users || out.total.requests == 0;
    return out;
}

// `kept` turns true on any .users line in the range, whoever it belongs to, so false means the
// days hold no per-user files.
bool ReportIndex::user_report(const Day& from, const Day& to, const std::string& user, UserReport& out) {
    std::lock_guard<std::mutex> hold(lock_);
    out = UserReport{};
    out.from = from;
    out.to = to;
    out.user = user;
    std::unordered_map<std::string, Tally> hosts;
    std::unordered_map<std::string, uint64_t> refusals;
    std::map<std::string, std::vector<uint64_t>> places;  // by source
    Sources sources = load_sources(dir_);
    bool kept = false;
    for (long n = day_number(from); n <= day_number(to); ++n) {
        const Day day = day_from_number(n);
        each_line(day_path(dir_, day, ".users"), [&](const std::vector<std::string_view>& f) {
            kept = true;
            if (f.size() < 5 || f[1] != user) return;
            if (f[0] == "u") out.total.add(tally_of(f, 2));
            else if (f[0] == "ur" && f.size() >= 5) refusals[join(f[2], f[3])] += to_u64(f[4]);
        });
        each_line(day_path(dir_, day, ".visits"), [&](const std::vector<std::string_view>& f) {
            if (f.size() < 4 || f[1] != user) return;
            if (f[0] == "uh" && f.size() >= 6) hosts[std::string(f[2])].add(tally_of(f, 3));
            else if (f[0] == "up") places[std::string(f[2])].push_back(to_u64(f[3]));
        });
    }
    out.hosts = ranked(hosts);
    out.refusals = ranked_refusals(refusals);
    // The refused records themselves, read where the index points.
    for (auto& [signature, offsets] : places) {
        auto source = sources.find(signature);
        if (source == sources.end() || signature_of(source->second.name) != signature) continue;
        GzFile f = open_log(source->second.name);
        if (!f) continue;
        // Offsets are sorted so the seeks move forward through the file.
        std::sort(offsets.begin(), offsets.end());
        std::string line(65536, '\0');
        for (uint64_t offset : offsets) {
            if (gzseek(f.get(), static_cast<z_off_t>(offset), SEEK_SET) < 0) break;
            // gzgets reads one line of up to 65535 bytes. A failed seek or read stops this file.
            if (!gzgets(f.get(), line.data(), static_cast<int>(line.size()))) break;
            std::string_view text(line.c_str());
            if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
            AccessRecord r;
            // The record at the offset must parse and belong to the user; anything else is
            // skipped.
            if (!access_record_parse(text, r) || r.user != user) continue;
            out.refused.push_back({r.start, std::string(r.url), std::string(r.filter), std::string(r.reason), r.status});
        }
    }
    // The refused records come out in time order, whichever log file each came from.
    std::sort(out.refused.begin(), out.refused.end(),
              [](const UserReport::Refused& a, const UserReport::Refused& b) { return a.start < b.start; });
    return kept;
}
