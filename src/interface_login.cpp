// Server-side log-in state of the web interface (see interface_login.h).
#include "interface_login.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "access.h"
#include "connection.h"
#include "escape.h"
#include "globals.h"
#include "interface.h"
#include "log.h"
#include "misc.h"

namespace {

std::string state_file(const char* name) { return install_dir() + "/" + name; }

// A small file of the state directory, never through a symbolic link.
std::optional<std::string> read_state_file(const char* name) {
    int fd = open(state_file(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Reading stops once 64 KiB are held, so the last read can add at most one more 4 KiB buffer.
    // A failed read gives nullopt even after some text came in. A missing file, or a symbolic link
    // in its place, also gives nullopt.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<size_t>(n));
    close(fd);
    if (n < 0) return std::nullopt;
    return text;
}

// ---- the made password ----

// Letters and digits that cannot be mistaken for one another when read off
// a terminal.
constexpr char PASSWORD_ALPHABET[] = "23456789abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr size_t PASSWORD_LENGTH = 16;

std::string random_password() {
    // With the 55 letters, 256 % 55 is 36, so bytes 220 to 255 are drawn again and each letter
    // keeps exactly four byte values.
    constexpr size_t size = sizeof PASSWORD_ALPHABET - 1;
    std::string out;
    while (out.size() < PASSWORD_LENGTH) {
        unsigned char byte;
        // A failing RAND_bytes returns an empty string, which interface_password_make takes as no
        // password.
        if (RAND_bytes(&byte, 1) != 1) return {};
        // rejection sampling keeps every letter equally likely
        if (byte < 256 - 256 % size) out += PASSWORD_ALPHABET[byte % size];
    }
    return out;
}

// Guards made_hash. It stays empty until a valid hash has been read from the file or stored, and
// while it is empty each reader looks at the file again.
std::mutex made_mutex;
std::string made_hash;  // cached once read or made

bool store_made_hash(const std::string& hash, uid_t owner, gid_t group) {
    const std::string path = state_file(INTERFACE_PASSWORD_FILE);
    // Written in place: a root start made the file empty for the account,
    // in a directory that may stay root's. A hash already there stays.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    // The open has neither O_TRUNC nor O_EXCL, so an existing empty file is taken and filled; this
    // size check is what refuses a file that already holds something.
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size != 0) {
        putlog(QLOG_ERROR | QLOG_SECURITY, "web interface: cannot store the password hash in %s: %s", path.c_str(),
               fd < 0 ? strerror(errno) : "it holds one already");
        if (fd >= 0) close(fd);
        return false;
    }
    const std::string line = hash + "\n";
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    // The file goes to owner:group only when the process runs as root and owner is not root. A
    // failed fchown counts as not stored.
    if (ok && geteuid() == 0 && owner != 0 && fchown(fd, owner, group) != 0) ok = false;
    // errno is kept before ftruncate and close can change it, so the log names the first failure.
    const int saved = errno;
    // A failed store empties the file again, so the size check of a later start lets a new hash
    // in.
    if (!ok && ftruncate(fd, 0) != 0) {}
    close(fd);
    if (!ok)
        putlog(QLOG_ERROR | QLOG_SECURITY, "web interface: cannot store the password hash in %s: %s", path.c_str(),
               strerror(saved));
    return ok;
}

// The interface user the made password is for (the first rule's).
std::string user_of_made_password() {
    SectionReadLock hold(*access_section);
    // Allow rules are searched before deny rules, each in list order, under the section's read
    // lock. The first enabled interface rule with a user and no password names the user.
    for (const auto* list : {&access_section->allow(), &access_section->deny()})
        for (const auto& rule : *list)
            if (rule->enabled && (rule->access & ACCESS_INTERFACE) && !rule->interface_user.empty() &&
                rule->interface_password.empty())
                return rule->interface_user;
    return {};
}

// Shown once: on the terminal (standard error reaches it also while a
// daemon starts) unless the activity log's echo on standard output does.
void show_made_password(const std::string& user, const std::string& password) {
    const std::string text = "web interface: log in as " + user + " with the password " + password +
                             " (shown only this once; its hash is kept in " +
                             state_file(INTERFACE_PASSWORD_FILE) +
                             ", delete that file and restart for a new password)";
    const int level = QLOG_SECURITY | QLOG_WARNING;
    putlog(level, "%s", text.c_str());
    // Standard error gets the line when running as a daemon, or when loglevel shares no bit with
    // QLOG_SECURITY | QLOG_WARNING, so the log would drop it.
    if (daemonize || !(level & loglevel)) fprintf(stderr, "%s\n", text.c_str());
}

// ---- sessions ----

std::mutex sessions_mutex;
// The epoch of each user name. The flag makes the file be read once per process, on first use,
// under sessions_mutex.
bool sessions_loaded = false;
std::map<std::string, uint64_t> epochs;

// Lines "epoch user" with the user percent-encoded.
void load_sessions_locked() {
    if (sessions_loaded) return;
    // Set before reading, so a missing or unreadable file is not tried again and every user starts
    // at epoch 0.
    sessions_loaded = true;
    auto text = read_state_file(INTERFACE_SESSIONS_FILE);
    if (!text) return;
    std::istringstream lines(*text);
    std::string epoch, user;
    // Tokens are taken in pairs. A pair is skipped when its epoch is not all digits or has 20
    // digits or more, which keeps stoull within 64 bits (nineteen nines is below 2^64). A later
    // line for the same user overrides an earlier one.
    while (lines >> epoch >> user)
        if (epoch.find_first_not_of("0123456789") == std::string::npos && epoch.size() < 20)
            epochs[url_decode(user)] = std::stoull(epoch);
}

bool store_sessions_locked() {
    std::string text;
    for (const auto& [user, epoch] : epochs) text += std::to_string(epoch) + " " + url_component(user) + "\n";
    // Rewritten in place: the directory itself may belong to root.
    int fd = open(state_file(INTERFACE_SESSIONS_FILE).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Writing from offset 0 and then truncating to the new length replaces the content without
    // O_TRUNC; e.g. a 40-byte file rewritten with 30 bytes loses its last 10. A short write, a
    // failed truncate or a failed sync returns false.
    bool ok = pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
              ftruncate(fd, static_cast<off_t>(text.size())) == 0 && fsync(fd) == 0;
    close(fd);
    return ok;
}

// ---- back-off ----

using Clock = std::chrono::steady_clock;
constexpr int FREE_FAILURES = 3;
constexpr std::chrono::seconds LONGEST_WAIT{300};
constexpr std::chrono::seconds FORGET_AFTER{900};
constexpr size_t RECORDS_KEPT = 4096;

// A new record's until is the clock's epoch, so it imposes no wait; last is the time of the latest
// failure.
struct Failures {
    int count = 0;
    Clock::time_point until;  // no password is checked before
    Clock::time_point last;
};

std::mutex backoff_mutex;
std::map<std::string, Failures> failures;

// Other names share one record: "*" cannot collide with "=" and a name.
std::string record_key(const LoginAttempt& attempt) {
    return attempt.client + "\n" + (attempt.named ? "=" + attempt.user : std::string("*"));
}

// First drops every record idle past FORGET_AFTER whose wait is over. Then, while the map is full,
// it removes the record with the oldest last failure, found by a linear scan. This leaves room
// below RECORDS_KEPT for the record about to be added.
void forget_old_locked(Clock::time_point now) {
    for (auto it = failures.begin(); it != failures.end();)
        it = it->second.last + FORGET_AFTER < now && it->second.until <= now ? failures.erase(it) : std::next(it);
    while (failures.size() >= RECORDS_KEPT) {
        auto oldest = failures.begin();
        for (auto it = failures.begin(); it != failures.end(); ++it)
            if (it->second.last < oldest->second.last) oldest = it;
        failures.erase(oldest);
    }
}

}  // namespace

// ---- the made password ----

bool interface_password_made_needed() { return access_section && !user_of_made_password().empty(); }

void interface_password_make(uid_t owner, gid_t group) {
    // The made hash is looked up in the file here, so a restart with a stored hash makes nothing
    // new. The check runs before made_mutex is taken, because interface_password_made_hash takes
    // that mutex too.
    if (!interface_password_made_needed() || !interface_password_made_hash().empty()) return;
    std::string password = random_password();
    std::string hash = password.empty() ? std::string() : interface_password_hash(password);
    if (hash.empty()) {
        putlog(QLOG_ERROR | QLOG_SECURITY, "web interface: no password could be made");
        return;
    }
    // made_hash is set, and the password shown, only after the file holds the hash.
    std::lock_guard<std::mutex> hold(made_mutex);
    if (store_made_hash(hash, owner, group)) {
        made_hash = hash;
        show_made_password(user_of_made_password(), password);
    }
    // The plain password is wiped whether or not it was stored and shown.
    OPENSSL_cleanse(password.data(), password.size());
}

std::string interface_password_made_hash() {
    std::lock_guard<std::mutex> hold(made_mutex);
    // Only a first line that interface_password_is_hash accepts is cached; from then on the file
    // is not read again.
    if (made_hash.empty()) {
        auto text = read_state_file(INTERFACE_PASSWORD_FILE);
        if (text) {
            std::string line = text->substr(0, text->find('\n'));
            if (interface_password_is_hash(line)) made_hash = line;
        }
    }
    return made_hash;
}

std::string interface_password_stored(const CONNECTION_T* c) {
    // The rule's own password wins. A connection with a user but no rule password falls back to
    // the made hash, and one without a user gets "".
    if (!c->interface_password.empty()) return c->interface_password;
    if (c->interface_user.empty()) return {};
    return interface_password_made_hash();
}

// ---- sessions ----

uint64_t interface_session_epoch(const std::string& user) {
    std::lock_guard<std::mutex> hold(sessions_mutex);
    load_sessions_locked();
    auto it = epochs.find(user);
    // A user with no recorded end has epoch 0.
    return it == epochs.end() ? 0 : it->second;
}

bool interface_session_end(const std::string& user) {
    std::lock_guard<std::mutex> hold(sessions_mutex);
    load_sessions_locked();
    // operator[] starts an unknown user at 0, so the first end gives 1. The epoch advances in
    // memory before the store and stays advanced if the store fails.
    ++epochs[user];
    if (store_sessions_locked()) return true;
    putlog(QLOG_ERROR | QLOG_SECURITY, "web interface: cannot store the end of a session in %s: %s",
           state_file(INTERFACE_SESSIONS_FILE).c_str(), strerror(errno));
    return false;
}

// ---- back-off ----

long login_backoff_remaining(const LoginAttempt& attempt) {
    std::lock_guard<std::mutex> hold(backoff_mutex);
    auto it = failures.find(record_key(attempt));
    const auto now = Clock::now();
    // No record, or a wait already over, means 0. Otherwise the wait is rounded up: e.g. 1.2 s
    // left gives 2, so a client that waits the answer is never early.
    if (it == failures.end() || it->second.until <= now) return 0;
    // whole seconds, rounded up
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(it->second.until - now).count());
}

void login_backoff_failed(const LoginAttempt& attempt) {
    std::lock_guard<std::mutex> hold(backoff_mutex);
    const auto now = Clock::now();
    const std::string key = record_key(attempt);
    // Old records are pruned only when a new key is about to be added, so operator[] never grows
    // the map past RECORDS_KEPT.
    if (!failures.count(key)) forget_old_locked(now);
    Failures& f = failures[key];
    // A record quiet for longer than FORGET_AFTER counts from zero again.
    if (f.last + FORGET_AFTER < now) f.count = 0;
    f.last = now;
    if (++f.count <= FREE_FAILURES) return;
    // The fourth failure waits 1 s, the fifth 2 s, the twelfth 256 s, and the thirteenth and later
    // 300 s. Capping the doublings at 16 keeps the shift small.
    const int doublings = std::min(f.count - FREE_FAILURES - 1, 16);
    f.until = now + std::min(LONGEST_WAIT, std::chrono::seconds(1L << doublings));
}

void login_backoff_cleared(const LoginAttempt& attempt) {
    std::lock_guard<std::mutex> hold(backoff_mutex);
    failures.erase(record_key(attempt));
}

size_t login_backoff_records() {
    std::lock_guard<std::mutex> hold(backoff_mutex);
    return failures.size();
}
