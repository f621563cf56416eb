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

// Whether the master's document may be used: signed with the shared key,
// or unsigned where the insecure option allows it.
bool document_authentic(const HTTPRESPONSE& response, const std::string& last_modified) {
    const char* host = masterhost.c_str();
    std::string error;
    std::optional<std::string> key = sync_key_read(error);
    if (!key) {
        if (syncinsecure) {
            putlog(QLOG_WARNING | QLOG_SYNC, "synchronising without a key: the document of %s:%d is not authenticated",
                   host, masterport);
            return true;
        }
        putlog(SYNC_FAILURE, "no key to check the document of %s:%d: %s (copy the master's sync.key)", host,
               masterport, error.c_str());
        return false;
    }
    const std::string signature = header_value(*response.header, SYNC_SIGNATURE_HEADER);
    bool valid = !signature.empty() && sync_signature_valid(*key, signature, last_modified, response.body.view());
    OPENSSL_cleanse(key->data(), key->size());
    if (valid) return true;
    putlog(SYNC_FAILURE | QLOG_SECURITY, "%s document from %s:%d refused", signature.empty() ? "unsigned" : "wrongly signed",
           host, masterport);
    return false;
}

// The master's response when it is one to load, with its time; null after
// logging why not (or when this proxy already has that document).
std::unique_ptr<HTTPRESPONSE> master_document(time_t& master_time) {
    const char* host = masterhost.c_str();
    std::unique_ptr<HTTPRESPONSE> response = http_fetch(master_url());
    if (!response) {
        putlog(SYNC_FAILURE, "No Response from %s:%d", host, masterport);
        return nullptr;
    }
    if (response->header->code != 200) {
        putlog(SYNC_FAILURE, "%s:%d responded with %d", host, masterport, response->header->code);
        return nullptr;
    }
    const std::string& last_modified = response->header->last_modified;
    master_time = http_date_parse(last_modified);
    if (master_time < 0) {
        putlog(SYNC_FAILURE, "Cannot estimate last configuration update of %s", host);
        return nullptr;
    }
    if (!document_authentic(*response, last_modified)) return nullptr;
    return response;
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
    time_t master_time = 0;
    std::unique_ptr<HTTPRESPONSE> response = master_document(master_time);
    if (!response) {
        putlog(SYNC_FAILURE, "failed to syncronize with master");
        return -1;
    }
    if (master_time == documentsynctime.load()) {
        putlog(QLOG_DEBUG | QLOG_SYNC, "already syncronized with %s:%d at %d", host, masterport,
               static_cast<int>(master_time));
        return 0;
    }
    std::unique_ptr<tinyxml2::XMLDocument> doc = xml_document_new();
    std::string error;
    if (xml_document_parse(*doc, response->body.view(), error) != 0) {
        putlog(SYNC_FAILURE, "invalid data recieved from %s:%d", host, masterport);
        putlog(SYNC_FAILURE, "failed to syncronize with master");
        return -1;
    }
    if (!sections_take(std::move(doc)) || !local_file_write()) {
        putlog(SYNC_FAILURE, "failed to synchronize local configuration file %s", configfile.c_str());
        return -1;
    }
    // After the save, which set the time to now.
    documentsynctime.store(master_time);
    return 0;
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
