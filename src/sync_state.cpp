// Synchronisation state in the state directory (see sync_state.h).
#include "sync_state.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "http_header.h"
#include "misc.h"

namespace {

// The serial of the document in memory, and the highest one on disk.
std::atomic<uint64_t> serial_now{0};
// Held while comparing serial_now with serial_on_disk and while writing the serial file, so two
// answers served at once cannot both write the file or write it out of order.
std::mutex serial_file_lock;
// The highest serial known to be on disk; a serial at or below it is served without writing.
uint64_t serial_on_disk = 0;  // under serial_file_lock

std::string serial_path() { return sync_state_dir() + "/serial"; }

// Reads errno when called, so it has to come straight after the call that failed.
std::string file_error(const std::string& path) { return path + ": " + strerror(errno); }

bool replace_file(const std::string& path, const std::string& text, std::string& error) {
    if (write_file_replacing(path, text, 0600)) return true;
    error = file_error(path);
    return false;
}

// The file's text without its line end into `text` (nothing when there is
// no file). False with the reason when it cannot be read.
bool state_file_read(const std::string& path, std::optional<std::string>& text, std::string& error) {
    // Cleared first, so that an empty result with errno still zero can be told apart from a failed
    // read; that case is reported as too long.
    errno = 0;
    text = read_file(path, 256);
    if (!text) {
        // A missing file is no error: text stays empty and each caller takes its own default.
        if (errno == ENOENT) return true;
        error = errno != 0 ? file_error(path) : path + ": too long";
        return false;
    }
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    return true;
}

// Splits at each single space and keeps empty words: "a  b" gives "a", "", "b", and a trailing
// space adds an empty last word, so a mark with extra spaces fails the four-word check in
// sync_mark_parse.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t space = std::min(text.find(' ', start), text.size());
        out.push_back(text.substr(start, space - start));
        start = space + 1;
    }
    return out;
}

// Exactly 16 lowercase hex digits, the length of a sync_key_id.
bool is_key_id(std::string_view text) {
    return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string sync_state_dir() { return install_dir() + "/sync"; }

bool document_serial_load(std::string& error) {
    const std::string path = serial_path();
    std::optional<std::string> text;
    if (!state_file_read(path, text, error)) return false;
    // No file means nothing was served yet, so the serial starts at 0.
    std::optional<uint64_t> serial = text ? sync_serial_parse(*text) : std::optional<uint64_t>(0);
    if (!serial) {
        error = path + ": not a serial";
        return false;
    }
    std::lock_guard<std::mutex> lock(serial_file_lock);
    serial_on_disk = *serial;
    serial_now.store(*serial);
    return true;
}

void document_serial_advance() { serial_now.fetch_add(1); }

std::optional<uint64_t> document_serial_serve(std::string& error) {
    std::lock_guard<std::mutex> lock(serial_file_lock);
    const uint64_t serial = serial_now.load();
    // Example: on disk 4, now 5: "5\n" is written, serial_on_disk becomes 5, and later answers at
    // 5 return here without writing. When the write fails nothing is served and serial_on_disk is
    // kept, so the next call tries again.
    if (serial <= serial_on_disk) return serial;
    if (!replace_file(serial_path(), std::to_string(serial) + "\n", error)) return std::nullopt;
    serial_on_disk = serial;
    return serial;
}

SyncOrder sync_order(const SyncMark& offered, const std::optional<SyncMark>& held) {
    // With no mark, or a mark under another key, any document is taken.
    if (!held || held->key_id != offered.key_id) return SyncOrder::newer;
    if (offered.kind != held->kind)
        return offered.kind == SyncMark::Kind::serial ? SyncOrder::newer : SyncOrder::unordered;
    // Same kind, so the numbers compare: with serial 7 held, 6 is older and 8 is newer.
    if (offered.value == held->value) return SyncOrder::same;
    return offered.value > held->value ? SyncOrder::newer : SyncOrder::older;
}

std::optional<uint64_t> sync_serial_parse(std::string_view text) {
    // Empty text and anything but digits are refused before conversion; leading zeros pass, so
    // "007" is 7.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars refuses a value past 64 bits, such as 18446744073709551616.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string sync_mark_text(const SyncMark& mark) {
    return std::string(mark.kind == SyncMark::Kind::serial ? "serial " : "time ") + std::to_string(mark.value) +
           " key " + mark.key_id;
}

std::optional<SyncMark> sync_mark_parse(std::string_view text) {
    const std::vector<std::string_view> w = words(text);
    if (w.size() != 4 || (w[0] != "serial" && w[0] != "time") || w[2] != "key" || !is_key_id(w[3]))
        return std::nullopt;
    std::optional<uint64_t> value = sync_serial_parse(w[1]);
    if (!value) return std::nullopt;
    return SyncMark{w[0] == "serial" ? SyncMark::Kind::serial : SyncMark::Kind::time, *value, std::string(w[3])};
}

std::string sync_mark_describe(const SyncMark& mark) {
    if (mark.kind == SyncMark::Kind::serial) return "serial " + std::to_string(mark.value);
    return "time " + http_date_format(static_cast<time_t>(mark.value));
}

std::string sync_mark_path() { return sync_state_dir() + "/mark"; }

bool sync_mark_read(std::optional<SyncMark>& mark, std::string& error) {
    const std::string path = sync_mark_path();
    std::optional<std::string> text;
    // Cleared first, so a failed read leaves no stale mark with the caller.
    mark.reset();
    if (!state_file_read(path, text, error)) return false;
    if (!text) return true;
    mark = sync_mark_parse(*text);
    if (mark) return true;
    error = path + ": not a high-water mark";
    return false;
}

bool sync_mark_write(const SyncMark& mark, std::string& error) {
    // state_file_read strips the line end again when the mark is read back.
    return replace_file(sync_mark_path(), sync_mark_text(mark) + "\n", error);
}
