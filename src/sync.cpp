// Configuration from a master or a URL (see sync.h).
#include "sync.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "fetch.h"
#include "field.h"
#include "globals.h"
#include "log.h"
#include "misc.h"
#include "process.h"
#include "section.h"
#include "sync_key.h"
#include "sync_state.h"
#include "xml.h"

namespace {

constexpr int SYNC_FAILURE = QLOG_ERROR | QLOG_SYNC;

// An attempt is running; the timer starts no second one meanwhile.
std::atomic<bool> attempt_running{false};

bool listed(std::string_view name, std::string_view list) {
    for (const std::string& entry : StringList(list, ","))
        if (iequals(entry, name)) return true;
    return false;
}

// The master's interface log-in, "user:password" in the sync-login file.
void master_login(URL& url) {
    std::optional<std::string> text = read_file(sync_login_path(), 4096);
    if (!text) return;
    std::string_view line = *text;
    line = line.substr(0, line.find_first_of("\r\n"));
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        url.user = std::string(line.substr(0, colon));
        url.password = std::string(line.substr(colon + 1));
    } else {
        putlog(QLOG_ERROR | QLOG_SYNC, "%s: not user:password", sync_login_path().c_str());
    }
    OPENSSL_cleanse(text->data(), text->size());
}

URL master_url() {
    URL url;
    url.proto = "http";
    url.host = masterhost;
    url.port = masterport;
    url.file = "/quillrook.cfg/xml";
    master_login(url);
    return url;
}

std::string header_value(const HEADER& h, std::string_view name) {
    for (const HTTP_HEADER& line : h.headers)
        if (iequals(line.name, name)) return line.value;
    return {};
}

// A document from the master that may be loaded.
struct MasterDocument {
    std::unique_ptr<HTTPRESPONSE> response;
    time_t time = 0;
    // What orders it; nothing for an unsigned one (taken with the insecure
    // option), which proves nothing and is not ordered.
    std::optional<SyncMark> mark;
};

// What this slave took: the mark kept in the state directory (read at the
// first attempt), then the last document taken. Attempts run one at a time.
struct Taken {
    bool loaded = false;
    std::optional<SyncMark> mark;
    bool this_run = false;  // taken since the start: not loaded again
    bool kept = true;       // the mark is on disk
};
Taken taken;

// Whether the master's document may be used: signed with the shared key,
// or unsigned where the insecure option allows it (and no key file is
// there). Sets what orders a signed one.
bool document_authentic(MasterDocument& doc, const std::string& last_modified) {
    const char* host = masterhost.c_str();
    const HTTPRESPONSE& response = *doc.response;
    std::string error;
    std::optional<std::string> key = sync_key_read(error);
    if (!key) {
        const bool present = sync_key_present();
        if (syncinsecure && !present) {
            putlog(QLOG_WARNING | QLOG_SYNC, "synchronising without a key: the document of %s:%d is not authenticated",
                   host, masterport);
            return true;
        }
        if (present)
            putlog(SYNC_FAILURE | QLOG_SECURITY, "the key to check the document of %s:%d is not used: %s", host,
                   masterport, error.c_str());
        else
            putlog(SYNC_FAILURE, "no key to check the document of %s:%d: %s (copy the master's sync.key)", host,
                   masterport, error.c_str());
        return false;
    }
    // A serial is taken only under the signature that covers it.
    const std::string serial = header_value(*response.header, SYNC_SERIAL_HEADER);
    const std::string signature =
        header_value(*response.header, serial.empty() ? SYNC_SIGNATURE_HEADER : SYNC_SERIAL_SIGNATURE_HEADER);
    const std::string_view body = response.body.view();
    const std::optional<uint64_t> number = sync_serial_parse(serial);
    bool valid = false;
    if (serial.empty())
        valid = !signature.empty() && sync_signature_valid(*key, signature, last_modified, body);
    else
        valid = number && !signature.empty() && sync_serial_signature_valid(*key, signature, serial, last_modified, body);
    if (valid) {
        doc.mark = serial.empty() ? SyncMark{SyncMark::Kind::time, static_cast<uint64_t>(doc.time), sync_key_id(*key)}
                                  : SyncMark{SyncMark::Kind::serial, *number, sync_key_id(*key)};
    }
    OPENSSL_cleanse(key->data(), key->size());
    if (valid) return true;
    putlog(SYNC_FAILURE | QLOG_SECURITY, "%s document from %s:%d refused", signature.empty() ? "unsigned" : "wrongly signed",
           host, masterport);
    return false;
}

// The master's document when it is one to load; false after logging why
// not.
bool master_document(MasterDocument& doc) {
    const char* host = masterhost.c_str();
    doc.response = http_fetch(master_url());
    if (!doc.response) {
        putlog(SYNC_FAILURE, "No Response from %s:%d", host, masterport);
        return false;
    }
    if (doc.response->header->code != 200) {
        putlog(SYNC_FAILURE, "%s:%d responded with %d", host, masterport, doc.response->header->code);
        return false;
    }
    const std::string& last_modified = doc.response->header->last_modified;
    doc.time = http_date_parse(last_modified);
    if (doc.time < 0) {
        putlog(SYNC_FAILURE, "Cannot estimate last configuration update of %s", host);
        return false;
    }
    return document_authentic(doc, last_modified);
}

// Writes the mark of the document just taken. False (logged) when it could
// not be kept: the running slave still refuses older documents, but after
// a restart it would not.
bool mark_keep(const SyncMark& mark) {
    taken.mark = mark;
    taken.this_run = true;
    std::string error;
    taken.kept = sync_mark_write(mark, error);
    if (!taken.kept)
        putlog(SYNC_FAILURE | QLOG_SECURITY,
               "cannot keep the high-water mark of the configuration (%s): %s; after a restart an older document "
               "would be taken",
               sync_mark_describe(mark).c_str(), error.c_str());
    return taken.kept;
}

// What becomes of an authentic document from the master.
enum class Verdict {
    load,
    skip,  // the document taken already
    fail,  // refused, or its mark not kept (logged)
};

Verdict document_verdict(const MasterDocument& doc) {
    const char* host = masterhost.c_str();
    auto already = [&](Verdict verdict) {
        putlog(QLOG_DEBUG | QLOG_SYNC, "already syncronized with %s:%d at %d", host, masterport,
               static_cast<int>(doc.time));
        return verdict;
    };
    if (!doc.mark) return doc.time == documentsynctime.load() ? already(Verdict::skip) : Verdict::load;
    std::string error;
    if (!taken.loaded && !sync_mark_read(taken.mark, error)) {
        putlog(SYNC_FAILURE | QLOG_SECURITY, "%s (remove it to take the master's next document)", error.c_str());
        return Verdict::fail;
    }
    taken.loaded = true;
    switch (sync_order(*doc.mark, taken.mark)) {
        case SyncOrder::older:
            putlog(SYNC_FAILURE | QLOG_SECURITY, "document from %s:%d older than the one in force refused (%s, in force %s)",
                   host, masterport, sync_mark_describe(*doc.mark).c_str(), sync_mark_describe(*taken.mark).c_str());
            return Verdict::fail;
        case SyncOrder::unordered:
            putlog(SYNC_FAILURE | QLOG_SECURITY, "document from %s:%d without a serial refused: the one in force has %s",
                   host, masterport, sync_mark_describe(*taken.mark).c_str());
            return Verdict::fail;
        case SyncOrder::same:
            // Loaded once after a start all the same: the slave's own file
            // may hold other rules than the master's (-S and -E may differ).
            if (!taken.this_run) return Verdict::load;
            return already(taken.kept || mark_keep(*doc.mark) ? Verdict::skip : Verdict::fail);
        case SyncOrder::newer:
            return Verdict::load;
    }
    return Verdict::fail;
}

// Loads the selected sections of the master's document; false when the
// document was refused or a selected section was missing from it.
bool sections_take(std::unique_ptr<tinyxml2::XMLDocument> doc) {
    const char* host = masterhost.c_str();
    putlog(QLOG_SYNC, "syncronizing with %s:%d", host, masterport);
    std::vector<std::string> missing;
    std::string error;
    auto selected = [](const Section& section) {
        return sync_section_selected(section.name, syncsections, nosyncsections);
    };
    if (config_document_apply(std::move(doc), 1, error, selected, &missing) != 0) {
        putlog(SYNC_FAILURE, "invalid data recieved from %s:%d: %s", host, masterport, error.c_str());
        return false;
    }
    for (const auto& [name, section] : Section::map) {
        if (!selected(*section)) continue;
        if (std::find(missing.begin(), missing.end(), name) != missing.end())
            putlog(SYNC_FAILURE, "failed to syncronize section: %s ", name.c_str());
        else
            putlog(QLOG_SYNC, "syncronized section: %s", name.c_str());
    }
    return missing.empty();
}

// Writes what is now in force to the local configuration file.
bool local_file_write() {
    if (configfile.empty()) return true;
    std::string error;
    if (config_save(configfile, error) != 0) return false;
    putlog(QLOG_SYNC, "synchronized local configuration file %s", configfile.c_str());
    return true;
}

void* sync_thread(void*) {
    config_sync();
    attempt_running = false;
    return nullptr;
}

}  // namespace

bool sync_section_selected(std::string_view name, std::string_view only, std::string_view except) {
    return (only.empty() || listed(name, only)) && !listed(name, except);
}

int config_sync() {
    if (!slave) return 0;
    const char* host = masterhost.c_str();
    MasterDocument master;
    const Verdict verdict = master_document(master) ? document_verdict(master) : Verdict::fail;
    if (verdict == Verdict::fail) putlog(SYNC_FAILURE, "failed to syncronize with master");
    if (verdict != Verdict::load) return verdict == Verdict::skip ? 0 : -1;
    std::unique_ptr<tinyxml2::XMLDocument> doc = xml_document_new();
    std::string error;
    if (xml_document_parse(*doc, master.response->body.view(), error) != 0) {
        putlog(SYNC_FAILURE, "invalid data recieved from %s:%d", host, masterport);
        putlog(SYNC_FAILURE, "failed to syncronize with master");
        return -1;
    }
    if (!sections_take(std::move(doc)) || !local_file_write()) {
        putlog(SYNC_FAILURE, "failed to synchronize local configuration file %s", configfile.c_str());
        return -1;
    }
    // After the save, which set the time to now.
    documentsynctime.store(master.time);
    return !master.mark || mark_keep(*master.mark) ? 0 : -1;
}

void config_sync_timer(void*) {
    if (attempt_running.exchange(true)) return;
    if (thread_create_internal(sync_thread, nullptr) < 0) attempt_running = false;
}

std::unique_ptr<tinyxml2::XMLDocument> config_url_read(const std::string& url, std::string& error) {
    std::optional<URL> parsed = url_parse(url);
    if (!parsed) {
        error = "not a URL";
        return nullptr;
    }
    std::unique_ptr<HTTPRESPONSE> response = http_fetch(*parsed);
    const std::string where = parsed->host + ":" + std::to_string(parsed->port);
    if (!response) {
        error = "No Response from " + where;
        return nullptr;
    }
    if (response->header->code != 200) {
        error = where + " responded with " + std::to_string(response->header->code);
        return nullptr;
    }
    std::unique_ptr<tinyxml2::XMLDocument> doc = xml_document_new();
    std::string parse_error;
    if (xml_document_parse(*doc, response->body.view(), parse_error) != 0) {
        error = "invalid data recieved from " + where + ": " + parse_error;
        return nullptr;
    }
    return doc;
}
