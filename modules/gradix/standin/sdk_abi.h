// The records and result codes the rating library and the plug-in pass
// between them: the initialisation parameters and the scan result.
#pragma once

#include <cstddef>
#include <cstdint>

// Initialisation parameters: 48 bytes, zeroed, then these members.
struct WebFilteringParams {
    uint32_t size;           // 48
    uint32_t reserved0;
    const char* plugin_dir;  // the vendor files
    const char* sig_dir;     // the signature (database) directory
    uint8_t reserved[24];
};
static_assert(sizeof(WebFilteringParams) == 48);

// Scan result: 64 bytes, zeroed; 16 at offset 0, the status count (50) at
// offset 60, one status byte per category from offset 8.
struct WebFilteringResults {
    uint32_t version;  // 16
    uint32_t reserved0;
    uint8_t statuses[52];
    uint32_t nrOfStatuses;
};
static_assert(sizeof(WebFilteringResults) == 64);
static_assert(offsetof(WebFilteringResults, statuses) == 8);
static_assert(offsetof(WebFilteringResults, nrOfStatuses) == 60);

enum : uint32_t {
    WF_SUCCESS = 0,
    WF_ERROR_FAILED = 0xC0000000,
    WF_ERROR_FAILED_LOADING_LIBRARY = 0xC0000003,
    WF_ERROR_NO_MEMORY = 0xC0000004,
    WF_ERROR_BUSY = 0xC0000005,
    WF_ERROR_INVALIDPARAMETER = 0xC0000006,
    WF_ERROR_CORE_ENGINE = 0xC0000007,
    WF_ERROR_INIT_REQUIRED = 0xC0000008,
    WF_ERROR_ALREADY_INITIALIZED = 0xC0000009,
    WF_ERROR_BUFFERTOOSMALL = 0xC000000A,
    WF_ERROR_FILE_ACCESS = 0xC000000B,
    WF_ERROR_BLACKBOX_NO_ELEMENT = 0xC000000C,
    WF_ERROR_UNEXPECTED = 0xC000000D,
    WF_ERROR_INVALIDSIGPATH = 0xC000000E,
};

// Signatures of the eight rating functions.
using wf_initialize_fn = uint32_t (*)(WebFilteringParams*);
using wf_uninitialize_fn = uint32_t (*)();
using wf_create_session_fn = uint32_t (*)(void** session);
using wf_set_session_settings_fn = uint32_t (*)(void* session, const char* key, const char* value);
using wf_apply_session_settings_fn = uint32_t (*)(void* session);
using wf_destroy_session_fn = uint32_t (*)(void* session);
using wf_scan_path_fn = uint32_t (*)(void* session, int flags, const char* path, const char* url,
                                     WebFilteringResults* results);
using wf_scan_buffer_fn = uint32_t (*)(void* session, int flags, const char* buffer, size_t length,
                                       const char* url, WebFilteringResults* results);

// The update library's functions and its progress callback.
using upd_callback_fn = int (*)(int event, void* data);
using upd_create_fn = int (*)(void** object);
using upd_destroy_fn = int (*)(void* object);
using upd_set_option_fn = int (*)(void* object, int option, const void* value);
using upd_perform_fn = int (*)(void* object);

// Results of the update functions.
enum UpdResult : int {
    UPD_OK = 0,
    UPD_NO_MANIFEST = 1,
    UPD_MANIFEST_NOT_VERIFIED = 2,
    UPD_FILE_NOT_FETCHED = 3,
    UPD_FILE_NOT_VERIFIED = 4,
    UPD_WRITE_FAILED = 5,
    UPD_BAD_OPTION = 6,
    // The offered update is not newer than the installed one (reported
    // with UPD_EV_REFUSED first).
    UPD_REFUSED = 7,
};

// Update options the plug-in sets.
enum UpdOption : int {
    UPD_OPT_LOGGING = 0,
    UPD_OPT_CONNECT_TIMEOUT = 13,
    UPD_OPT_IO_TIMEOUT = 14,
    UPD_OPT_LOCATION = 600,
    UPD_OPT_CALLBACK = 602,
    UPD_OPT_VID = 605,
    UPD_OPT_LOCAL_PATH = 606,
    UPD_OPT_USE_PATCHES = 615,
    // The key that signs the update manifest (a PEM file).
    UPD_OPT_TRUSTED_KEY = 620,
    UPD_OPT_SIG_PATH = 699,
};

// Progress events of the update callback.
enum UpdEvent : int {
    UPD_EV_STARTED = 0,
    UPD_EV_DONE = 10,
    UPD_EV_NONE = 30,
    UPD_EV_DOWNLOADING = 40,
    UPD_EV_FILE_DOWNLOADED = 50,
    UPD_EV_TOTAL_SIZE = 60,
    UPD_EV_PROGRESS = 70,
    UPD_EV_FAILED = 80,
    UPD_EV_FAILED_VERIFY = 81,
    UPD_EV_FAILED_WRITE = 82,
    UPD_EV_FILES_TO_INSTALL = 90,
    // The offered update was refused; the data is the reason (text).
    UPD_EV_REFUSED = 100,
};
