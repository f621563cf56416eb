// The plug-in's statistics: category hit counters in "WebProfiles", the
// library and update status texts in "Gradix", and the names of the
// library's result codes.
#include "globals.h"
#include "gradix.h"
#include "stats.h"

GRADIX_STATS* gradix_stats = nullptr;

namespace {

constexpr const char* HITS_GROUP = "WebProfiles";

// Moves the counted hits into the statistics; the stats mutex is held.
void flush_hits_locked() {
    if (!global || !global->stats) return;
    for (int i = 0; i < GRADIX_CATEGORIES; ++i) {
        uint64_t& n = gradix_stats->hits[i];
        if (!n) continue;
        global->stats->Tally(HITS_GROUP, gradix_category_names[i], n);
        n = 0;
    }
}

}  // namespace

void gradix_stats_setup() {
    if (!global || !global->stats) return;
    global->stats->AddGroup(HITS_GROUP, STAT_TALLIES);
    global->stats->Limit(HITS_GROUP, STAT_LIMIT, STAT_PRUNE_STALEST);
    global->stats->AddGroup("Gradix", STAT_VALUES);
    global->stats->AddCounter("Gradix", "Library Status", get_gradix_library_status, STAT_TEXT | STAT_FUNCTION);
    global->stats->AddCounter("Gradix", "Update Status", get_gradix_update_status, STAT_TEXT | STAT_FUNCTION);
}

void gradix_count_hits(const uint8_t* statuses) {
    // Most pages fall into no category: they do not contend for the mutex.
    bool any = false;
    for (int i = 0; i < GRADIX_CATEGORIES && !any; ++i) any = statuses[i] != 0;
    if (!any) return;
    std::lock_guard hold(gradix_stats->lock);
    for (int i = 0; i < GRADIX_CATEGORIES; ++i)
        if (statuses[i]) ++gradix_stats->hits[i];
}

void gradix_set_library_status(const std::string& text) {
    std::lock_guard hold(gradix_stats->lock);
    gradix_stats->library_status = text;
}

void gradix_set_update_status(const std::string& text) {
    std::lock_guard hold(gradix_stats->lock);
    gradix_stats->update_status = text;
}

// Shown first on the page, so the hit counters are brought up to date here.
std::string get_gradix_library_status() {
    std::lock_guard hold(gradix_stats->lock);
    flush_hits_locked();
    return gradix_stats->library_status;
}

std::string get_gradix_update_status() {
    std::lock_guard hold(gradix_stats->lock);
    return gradix_stats->update_status;
}

const char* gradix_err_tostring(uint32_t result) {
    switch (result) {
    case 0: return "BD_WEB_FILTERING_SDK_STATUS_SUCCESS";
    case 0xC0000000: return "BD_WEB_FILTERING_SDK_ERROR_FAILED";
    case 0xC0000003: return "BD_WEB_FILTERING_SDK_ERROR_FAILED_LOADING_LIBRARY";
    case 0xC0000004: return "BD_WEB_FILTERING_SDK_ERROR_NO_MEMORY";
    case 0xC0000005: return "BD_WEB_FILTERING_SDK_ERROR_BUSY";
    case 0xC0000006: return "BD_WEB_FILTERING_SDK_ERROR_INVALIDPARAMETER";
    case 0xC0000007: return "BD_WEB_FILTERING_SDK_ERROR_CORE_ENGINE";
    case 0xC0000008: return "BD_WEB_FILTERING_SDK_ERROR_INIT_REQUIRED";
    case 0xC0000009: return "BD_WEB_FILTERING_SDK_ERROR_ALREADY_INITIALIZED";
    case 0xC000000A: return "BD_WEB_FILTERING_SDK_ERROR_BUFFERTOOSMALL";
    case 0xC000000B: return "BD_WEB_FILTERING_SDK_ERROR_FILE_ACCESS";
    case 0xC000000C: return "BD_WEB_FILTERING_SDK_ERROR_BLACKBOX_NO_ELEMENT";
    case 0xC000000D: return "BD_WEB_FILTERING_SDK_ERROR_UNEXPECTED";
    case 0xC000000E: return "BD_WEB_FILTERING_SDK_ERROR_INVALIDSIGPATH";
    default: return "unknown";
    }
}
