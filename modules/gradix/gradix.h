// The category-rating plug-in: rates requests by URL (and unrated text
// pages by their words) through the vendor's rating library, turns the
// categories into profile changes by rule, keeps the vendor's files and
// database current from a signed update server, and publishes its state in
// the statistics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "categories.h"
#include "field.h"
#include "section.h"
#include "standin/sdk_abi.h"

struct CONNECTION_T;
class Filebuf;

// One rule: categories that trigger it and the profiles it adds and removes.
struct Gradix {
    bool enabled = false;
    std::string comment;
    StringList categories, add_profiles, remove_profiles;
    std::array<bool, GRADIX_CATEGORIES> check{};  // by category index

    // Fills `check` from `categories`; unknown names are logged and skipped.
    void set_check_array();
};

// The rating library's eight functions, resolved from its handle.
struct WebFilteringApi {
    wf_initialize_fn Initialize = nullptr;
    wf_uninitialize_fn Uninitialize = nullptr;
    wf_create_session_fn CreateSession = nullptr;
    wf_set_session_settings_fn SetSessionSettings = nullptr;
    wf_apply_session_settings_fn ApplySessionSettings = nullptr;
    wf_destroy_session_fn DestroySession = nullptr;
    wf_scan_path_fn ScanPathEx = nullptr;
    wf_scan_buffer_fn ScanBufferEx = nullptr;
};

// Resolves the eight functions from a loaded rating library; false (and
// `api` partly filled) when one is missing.
bool gradix_resolve_api(void* library, WebFilteringApi& api);
inline constexpr const char* GRADIX_LIBRARY_FILE = "libWebFiltering.so";

class GradixSection : public Section {
public:
    GradixSection();
    ~GradixSection() override;
    void update() override;

    bool isEnabled() const;
    bool isHeuristicsEnabled() const;  // plug-in and rating both on
    bool ready() const { return session_ready.load(); }
    std::string update_url() const;

    // Rates the request (with `body` when given) and applies the rules.
    void rate_request(CONNECTION_T* connection, const Filebuf* body, const std::string& url);

    // Fetches missing library files; called without the section lock, as
    // a download may take long.
    bool check_and_get_dependencies();
    // Library life cycle, with the write lock held (the *_unlocked forms
    // and webfilter_init).
    int LoadSharedLibrary();
    int webfilter_init();
    void webfilter_deinit_unlocked();
    void reapply_settings_unlocked();

private:
    bool webfilter_set_params();
    uint32_t create_session();
    void apply_rule_profiles(CONNECTION_T* connection, const uint8_t* statuses) const;

    std::vector<Gradix> rules;
    // The library state, changed only under the write lock.
    void* library = nullptr;
    WebFilteringApi api;
    void* session = nullptr;
    WebFilteringParams params{};
    std::string plugin_dir, sig_dir, temp_dir;
    bool library_loaded = false, params_set = false, library_initialised = false;
    std::atomic<bool> session_ready{false};
};

extern GradixSection* gradix_section;

// Hit counters and status texts, shown on the statistics page.
struct GRADIX_STATS {
    std::mutex lock;
    std::array<uint64_t, GRADIX_CATEGORIES> hits{};
    std::string library_status = "Not Loaded";
    std::string update_status = "Starting";
};
extern GRADIX_STATS* gradix_stats;

void gradix_stats_setup();
void gradix_count_hits(const uint8_t* statuses);
void gradix_set_library_status(const std::string& text);
void gradix_set_update_status(const std::string& text);
std::string get_gradix_library_status();
std::string get_gradix_update_status();
const char* gradix_err_tostring(uint32_t result);

// Paths under the installation directory.
std::string gradix_dir();         // the vendor files
std::string gradix_sig_dir();     // the database ("parental_sig/")
std::string gradix_update_libs_dir();
std::string gradix_public_key();  // the key that signs every manifest
// Creates a directory 0750 unless it exists; false (logged, made the
// library status) when it cannot be had.
bool gradix_make_dir(const std::string& path);
// Downloads `name` from `base_url` into `dir` when missing, verified
// against the signed manifest there; false when it is not in place.
bool gradix_fetch_missing(const std::string& base_url, const std::string& dir, const std::string& name,
                          void (*status)(const std::string&));

// Installing a database update (gradix_install.cpp): the update is written
// into the staging directory, a copy of the database directory; tested
// there; and swapped in whole.
std::string gradix_staging_dir();
// A fresh staging directory holding copies of the database's files.
bool gradix_stage_database(std::string& error);
// Starts a separate instance of the rating library on `sig_dir` and rates
// one page with it, leaving the instance in force alone; 0 when the
// database is usable, else the library's result with `reason` for the
// status page.
uint32_t gradix_load_test(const std::string& sig_dir, std::string& reason);
// Exchanges the staging directory with the database directory; the
// staging directory then holds the previous database. Called with the
// section write-locked, as the files in force change.
bool gradix_swap_database(std::string& error);
void gradix_drop_staging();

void* gradix_update_thread(void*);
