// What synchronisation keeps in the state directory (<install>/sync/):
//  - this proxy's document serial: every change of its configuration takes
//    the next number, and its /xml answer carries it under the signature.
//    A number is written to disk before it is first served, so that no
//    later start serves it again for another document. A counter, not the
//    clock: two changes within one second, or a clock set back, still give
//    a later number;
//  - on a slave, the high-water mark: the serial (or, from a master without
//    serials, the signed time) of the last document it took, and the key it
//    was signed with. A document older than the mark is refused, so that
//    an answer kept and replayed by someone on the path cannot bring back
//    an earlier policy, also after a restart.
// Files are written under a temporary name, synced and renamed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// <install>/sync (made by state_dir_prepare, mode 0700).
std::string sync_state_dir();

// ---- this proxy's document serial ----

// Reads the serial last served (0 when none was). False with the reason
// when the file cannot be read or holds no serial.
bool document_serial_load(std::string& error);
// A change of the document: the next serial.
void document_serial_advance();
// The serial of the document as it is now, written to disk first when it
// was not served before; nothing (with the reason) when it cannot be.
std::optional<uint64_t> document_serial_serve(std::string& error);

// ---- the slave's high-water mark ----

// What orders a document from the master, and under which key it was
// signed (sync_key_id).
struct SyncMark {
    enum class Kind { serial, time };  // time: a master without serials
    Kind kind = Kind::serial;
    uint64_t value = 0;  // the serial, or the signed time in seconds
    std::string key_id;
};

enum class SyncOrder {
    newer,      // take it
    same,       // the document in force
    older,      // refused: a replay, or a master whose state was reset
    unordered,  // refused: a time where a serial was taken before
};

// An offered document against the held mark. A mark made under another
// key means nothing: documents signed with that key no longer verify.
// A serial after a time is newer (the master was upgraded); a time after a
// serial is never taken, since it could be a serial answer stripped of it.
SyncOrder sync_order(const SyncMark& offered, const std::optional<SyncMark>& held);

// A serial as the master writes it: decimal digits only, within 64 bits.
std::optional<uint64_t> sync_serial_parse(std::string_view text);

// "serial 42 key 0123456789abcdef" / "time 1700000000 key ...", and back.
std::string sync_mark_text(const SyncMark& mark);
std::optional<SyncMark> sync_mark_parse(std::string_view text);
// What the mark says in a log line: "serial 42" / "time <HTTP date>".
std::string sync_mark_describe(const SyncMark& mark);

// <install>/sync/mark
std::string sync_mark_path();
// The kept mark into `mark` (nothing when there is no file yet). False
// with the reason when the file cannot be read or holds no mark.
bool sync_mark_read(std::optional<SyncMark>& mark, std::string& error);
// False with the reason when the mark could not be written.
bool sync_mark_write(const SyncMark& mark, std::string& error);
