// Stand-in rating library: the eight rating functions the plug-in loads,
// backed by the category database "categories.db" in the signature
// directory. Body ratings are remembered per URL, so the next request for
// a page rated by its text is rated at once by its URL.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include "../categories.h"
#include "catdb.h"
#include "sdk_abi.h"

#define WF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// When the map already holds this many URLs, remember_rating empties all of it before adding the
// new one, so it never holds more than 16384 entries; the next new URL starts a map holding only
// itself.
constexpr size_t REMEMBERED_MAX = 16384;

// One instance for the process. `lock` is taken shared by scans and session creation and exclusive
// by Initialize and Uninitialize; `remembered` has its own mutex because scans write to it while
// holding only the shared lock.
struct Library {
    std::shared_mutex lock;  // the database and the initialised flag
    bool initialised = false;
    CategoryDb db;
    std::mutex remembered_lock;
    std::unordered_map<std::string, CategoryMask> remembered;  // body ratings by URL
};
Library library;

// Settings are staged in `pending` under `pending_lock` and reach `wanted` only on
// ApplySessionSettings. Scans read `wanted` atomically without the mutex and so see the last
// applied mask. A new session wants nothing, so every scan reports no category until settings are
// applied.
struct Session {
    std::atomic<CategoryMask> wanted{0};  // categories the caller looks for
    CategoryMask pending = 0;             // set, not yet applied
    std::mutex pending_lock;
};

// False only when the file cannot be opened; an empty file gives empty text and true.
bool read_whole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

bool is_dir(const char* path) {
    struct stat st {};
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The category index of a setting key, -1 when it names none.
int category_of_key(std::string_view key) {
    if (!key.starts_with(GRADIX_SETTING_PREFIX) || !key.ends_with(GRADIX_SETTING_SUFFIX)) return -1;
    key.remove_prefix(GRADIX_SETTING_PREFIX.size());
    key.remove_suffix(GRADIX_SETTING_SUFFIX.size());
    // The filters entry is no category bit, so its key is treated as naming none.
    int index = gradix_category_index(key);
    return index == GRADIX_FILTERS_INDEX ? -1 : index;
}

CategoryMask remembered_rating(const std::string& url) {
    std::lock_guard hold(library.remembered_lock);
    auto it = library.remembered.find(url);
    return it == library.remembered.end() ? 0 : it->second;
}

void remember_rating(const std::string& url, CategoryMask mask) {
    std::lock_guard hold(library.remembered_lock);
    // Everything goes at once, even when only an existing URL's rating is being replaced.
    if (library.remembered.size() >= REMEMBERED_MAX) library.remembered.clear();
    library.remembered[url] = mask;
}

uint32_t scan(Session* session, const char* buffer, size_t length, const char* url, WebFilteringResults* results) {
    // The results must be of layout version 16 and have a slot for every category.
    if (!session || !results || results->version != 16 || results->nrOfStatuses < GRADIX_CATEGORIES)
        return WF_ERROR_INVALIDPARAMETER;
    std::shared_lock hold(library.lock);
    if (!library.initialised) return WF_ERROR_INIT_REQUIRED;
    const std::string where = url ? url : "";
    // The text is rated only when neither the URL nor a remembered body rating finds anything. The
    // rating is remembered before the session mask is applied, so every session shares it.
    CategoryMask found = where.empty() ? 0 : library.db.rate_url(where) | remembered_rating(where);
    if (!found && buffer && length) {
        found = library.db.rate_text({buffer, length});
        if (found && !where.empty()) remember_rating(where, found);
    }
    // Categories found but not asked for read as 0: found 0b101 with wanted 0b100 gives
    // statuses[0] = 0 and statuses[2] = 1.
    found &= session->wanted.load(std::memory_order_acquire);
    for (int i = 0; i < GRADIX_CATEGORIES; ++i) results->statuses[i] = (found >> i) & 1;
    return WF_SUCCESS;
}

}  // namespace

WF_EXPORT uint32_t BDWebFilteringSDK_Initialize(WebFilteringParams* params) {
    if (!params || params->size != sizeof(WebFilteringParams)) return WF_ERROR_INVALIDPARAMETER;
    if (!is_dir(params->sig_dir)) return WF_ERROR_INVALIDSIGPATH;
    std::unique_lock hold(library.lock);
    if (library.initialised) return WF_ERROR_ALREADY_INITIALIZED;
    std::string text, error;
    // A failed read or parse leaves `initialised` false, so Initialize can be called again.
    if (!read_whole(std::string(params->sig_dir) + "/categories.db", text)) return WF_ERROR_FILE_ACCESS;
    if (!library.db.parse(text, error)) return WF_ERROR_CORE_ENGINE;
    library.initialised = true;
    return WF_SUCCESS;
}

WF_EXPORT uint32_t BDWebFilteringSDK_Uninitialize() {
    std::unique_lock hold(library.lock);
    if (!library.initialised) return WF_ERROR_INIT_REQUIRED;
    library.initialised = false;
    library.db = CategoryDb{};
    // Taken after `lock`, the same order a scan follows when it reaches remembered_rating, so the
    // two cannot deadlock.
    std::lock_guard forget(library.remembered_lock);
    library.remembered.clear();
    return WF_SUCCESS;
}

WF_EXPORT uint32_t BDWebFilteringSDK_CreateSession(void** session) {
    if (!session) return WF_ERROR_INVALIDPARAMETER;
    std::shared_lock hold(library.lock);
    if (!library.initialised) return WF_ERROR_INIT_REQUIRED;
    *session = new Session;
    return WF_SUCCESS;
}

WF_EXPORT uint32_t BDWebFilteringSDK_DestroySession(void* session) {
    if (!session) return WF_ERROR_INVALIDPARAMETER;
    delete static_cast<Session*>(session);
    return WF_SUCCESS;
}

// A null session holds the global settings; the stand-in keeps only the
// temporary path, which it does not need.
WF_EXPORT uint32_t BDWebFilteringSDK_SetSessionSettings(void* session, const char* key, const char* value) {
    if (!key || !value) return WF_ERROR_INVALIDPARAMETER;
    const std::string_view k = key;
    // Accepted with or without a session, and only checked to be a directory.
    if (k == "/http/general/GlobalTempPath") return is_dir(value) ? WF_SUCCESS : WF_ERROR_INVALIDPARAMETER;
    if (!session) return WF_ERROR_INVALIDPARAMETER;
    const int index = category_of_key(k);
    if (index < 0) return WF_ERROR_INVALIDPARAMETER;
    auto* s = static_cast<Session*>(session);
    std::lock_guard hold(s->pending_lock);
    const CategoryMask bit = CategoryMask{1} << index;
    // Only the exact text "1" sets the bit; any other value, "true" included, clears it.
    s->pending = std::string_view(value) == "1" ? (s->pending | bit) : (s->pending & ~bit);
    return WF_SUCCESS;
}

WF_EXPORT uint32_t BDWebFilteringSDK_ApplySessionSettings(void* session) {
    // A null session means the global settings, which leave nothing to apply.
    if (!session) return WF_SUCCESS;
    auto* s = static_cast<Session*>(session);
    std::lock_guard hold(s->pending_lock);
    // `pending` is kept, so later settings build on the mask already applied.
    s->wanted.store(s->pending, std::memory_order_release);
    return WF_SUCCESS;
}

WF_EXPORT uint32_t BDWebFilteringSDK_ScanBufferEx(void* session, int, const char* buffer, size_t length,
                                                   const char* url, WebFilteringResults* results) {
    return scan(static_cast<Session*>(session), buffer, length, url, results);
}

WF_EXPORT uint32_t BDWebFilteringSDK_ScanPathEx(void* session, int, const char* path, const char* url,
                                                 WebFilteringResults* results) {
    std::string text;
    // With no path the text is empty and only the URL and remembered ratings count; an unreadable
    // path fails before the session or initialisation is checked.
    if (path && !read_whole(path, text)) return WF_ERROR_FILE_ACCESS;
    return scan(static_cast<Session*>(session), text.data(), text.size(), url, results);
}
