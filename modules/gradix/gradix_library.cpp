// Loading, initialising and tearing down the rating library, and fetching
// its files from the update server (every file checked against the signed
// manifest before it is written in place).
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "general.h"
#include "gradix.h"
#include "log.h"
#include "misc.h"
#include "signed_fetch.h"
#include "trusted_path.h"

namespace {

// In the order they are checked; the rating library itself is among them.
constexpr const char* VENDOR_FILES[] = {
    "libwfcore.so", "libotcore.so", "libasunicode.so", "libasregex.so", "ashttprbl.mdl", "ashttpph.mdl",
    "ashttpf.mdl",  "ashttpdsp.mdl", "ashttpbr.mdl",  "libWebFiltering.so", "libbdnc.so", "bdnc.ini"};
// A missing file gets up to this many manifest-and-file fetches. A verification failure ends the
// attempts at once.
constexpr int DOWNLOAD_ATTEMPTS = 3;
// RESULT_FAILED is returned for a failure that carries no code. RESULT_INIT_REQUIRED is returned
// when the temporary directory is missing. RESULT_ALREADY_INITIALIZED is the one failure that does
// not tear the library down.
constexpr uint32_t RESULT_FAILED = 0xC0000000;
constexpr uint32_t RESULT_INIT_REQUIRED = 0xC0000008;
constexpr uint32_t RESULT_ALREADY_INITIALIZED = 0xC0000009;

// Formats into a 1024-byte buffer. snprintf truncates longer text rather than overrunning.
std::string formatted(const char* format, const std::string& value) {
    char text[1024];
    snprintf(text, sizeof text, format, value.c_str());
    return text;
}

// The status text and an error line for a failure.
void library_failure(const char* format, const std::string& value) {
    // The same text becomes the library status on the statistics page and an error line in the
    // log.
    const std::string text = formatted(format, value);
    gradix_set_library_status(text);
    putlog(QLOG_MODULE | QLOG_ERROR, "gradix: %s", text.c_str());
}

// stat follows symbolic links, so a link to a regular file counts as present.
bool is_regular(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Casts the dlsym result to the field's function-pointer type. It returns false when the symbol is
// absent.
template <typename Fn>
bool resolve(void* library, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(dlsym(library, name));
    return fn != nullptr;
}

}  // namespace

bool gradix_resolve_api(void* library, WebFilteringApi& api) {
    // The && chain stops at the first missing symbol. Earlier fields stay filled and later ones
    // keep their previous values, which is why LoadSharedLibrary clears api on failure.
    return resolve(library, "BDWebFilteringSDK_Initialize", api.Initialize) &&
           resolve(library, "BDWebFilteringSDK_Uninitialize", api.Uninitialize) &&
           resolve(library, "BDWebFilteringSDK_CreateSession", api.CreateSession) &&
           resolve(library, "BDWebFilteringSDK_SetSessionSettings", api.SetSessionSettings) &&
           resolve(library, "BDWebFilteringSDK_ApplySessionSettings", api.ApplySessionSettings) &&
           resolve(library, "BDWebFilteringSDK_DestroySession", api.DestroySession) &&
           resolve(library, "BDWebFilteringSDK_ScanPathEx", api.ScanPathEx) &&
           resolve(library, "BDWebFilteringSDK_ScanBufferEx", api.ScanBufferEx);
}

// All vendor files and the database live under the installation directory. The update library
// directory and the public key sit beside them.
std::string gradix_dir() { return install_dir() + "/gradix"; }
std::string gradix_sig_dir() { return gradix_dir() + "/parental_sig/"; }
std::string gradix_update_libs_dir() { return install_dir() + "/updatelibs"; }
std::string gradix_public_key() { return install_dir() + "/gradix-update.pub"; }

// An existing directory is accepted. An existing non-directory, or any other mkdir error, becomes
// the library status and an error line.
bool gradix_make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0750) == 0) return true;
    if (errno == EEXIST && is_directory(path)) {
        putlog(QLOG_MODULE | QLOG_DEBUG, "%s exists", path.c_str());
        return true;
    }
    char text[1024];
    snprintf(text, sizeof text, "[system: %s mkdir:%s], failed to create directory %s", strerror(errno), path.c_str(),
             path.c_str());
    gradix_set_library_status(text);
    putlog(QLOG_MODULE | QLOG_ERROR, "gradix: %s", text);
    return false;
}

// The status callback receives each stage's text, so callers choose which status line shows the
// progress.
bool gradix_fetch_missing(const std::string& base_url, const std::string& dir, const std::string& name,
                          void (*status)(const std::string&)) {
    const std::string path = dir + "/" + name;
    // A regular file already at the path is accepted without being fetched or compared with the
    // manifest.
    if (is_regular(path)) return true;
    // A directory at the path cannot be replaced by the file, so this fails without downloading.
    if (is_directory(path)) {
        status(formatted("cannot create %s", name));
        putlog(QLOG_MODULE | QLOG_ERROR, "gradix: cannot create %s", path.c_str());
        return false;
    }
    if (base_url.empty()) {
        status(formatted("failed to download %s", name) + ": no update server");
        return false;
    }
    status(formatted("downloading %s", name));
    for (int attempt = 0; attempt < DOWNLOAD_ATTEMPTS; ++attempt) {
        putlog(QLOG_MODULE | QLOG_DEBUG, "downloading %s", name.c_str());
        SignedManifest manifest;
        std::string error, data;
        // Each attempt fetches the manifest again, checks it against the public key, and then
        // fetches the file as that manifest lists it.
        SignedFetch got = manifest_fetch(base_url, gradix_public_key(), manifest, error);
        if (got == SignedFetch::ok) got = signed_file_fetch(base_url, manifest, name, data);
        if (got == SignedFetch::not_verified) {
            // Tampered or unsigned: fetching again cannot help.
            status(formatted("failed to verify %s", name));
            putlog(QLOG_MODULE | QLOG_ERROR | QLOG_SECURITY, "gradix: failed to verify %s %s", name.c_str(),
                   error.c_str());
            return false;
        }
        // A verified file that cannot be written counts as a failed attempt and is fetched again.
        if (got == SignedFetch::ok) {
            if (write_file_replacing(path, data, 0640)) return true;
            putlog(QLOG_MODULE | QLOG_ERROR, "gradix: cannot write %s: %s", path.c_str(), strerror(errno));
        }
        putlog(QLOG_MODULE | QLOG_ERROR, "failed to download %s", name.c_str());
    }
    status(formatted("failed to download %s", name));
    return false;
}

// update_url takes the read lock itself. Files come from lib/ under the update URL, in
// VENDOR_FILES order, and the first file that cannot be had stops the run.
bool GradixSection::check_and_get_dependencies() {
    const std::string dir = gradix_dir();
    if (!gradix_make_dir(dir)) return false;
    const std::string base = update_url();
    for (const char* name : VENDOR_FILES)
        if (!gradix_fetch_missing(base.empty() ? "" : base + "lib/", dir, name, gradix_set_library_status))
            return false;
    return true;
}

// The files are fetched beforehand, outside the section lock
// (check_and_get_dependencies): here they only have to be there.
int GradixSection::LoadSharedLibrary() {
    // A library already loaded is kept, so repeated calls are harmless.
    if (library_loaded) return 0;
    for (const char* name : VENDOR_FILES) {
        // Files are checked in VENDOR_FILES order. The first missing one is named in the status
        // and nothing is opened.
        if (!is_regular(gradix_dir() + "/" + name)) {
            library_failure("failed to load library: missing %s", name);
            return -1;
        }
    }
    const std::string path = gradix_dir() + "/" + GRADIX_LIBRARY_FILE;
    std::string untrusted;
    // trusted_for_loading must accept the path before dlopen, and its text becomes the status
    // otherwise.
    if (!trusted_for_loading(path, untrusted)) {
        library_failure("failed to load library: %s", untrusted);
        return -1;
    }
    // RTLD_LAZY binds each function at its first call. RTLD_GLOBAL makes the library's symbols
    // visible to libraries loaded afterwards.
    library = dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (!library) {
        library_failure("failed to load library: %s", dlerror());
        return -1;
    }
    putlog(QLOG_MODULE, "gradix: loaded library: %s", path.c_str());
    // On a missing symbol the handle is closed and api cleared, so no partly resolved pointer
    // remains.
    if (!gradix_resolve_api(library, api)) {
        library_failure("faulty library: %s", path);
        dlclose(library);
        library = nullptr;
        api = {};
        return -1;
    }
    library_loaded = true;
    return 0;
}

// Runs once until webfilter_deinit_unlocked clears params_set. params holds pointers into the
// member strings, so those strings must not change while params is in use.
bool GradixSection::webfilter_set_params() {
    if (params_set) return true;
    if (LoadSharedLibrary() != 0) return false;
    plugin_dir = gradix_dir();
    sig_dir = gradix_sig_dir();
    if (!gradix_make_dir(sig_dir)) return false;
    // Without a general section, /tmp is the temporary directory.
    temp_dir = general_section ? general_section->temp_dir_get() : "/tmp";
    params = {};
    params.size = sizeof params;
    params.plugin_dir = plugin_dir.c_str();
    params.sig_dir = sig_dir.c_str();
    params_set = true;
    return true;
}

// Each step's result becomes the library status, so after a failure the status shows the step that
// failed.
uint32_t GradixSection::create_session() {
    putlog(QLOG_MODULE, "gradix: Creating Session");
    uint32_t result = api.CreateSession(&session);
    gradix_set_library_status(gradix_err_tostring(result));
    putlog(QLOG_MODULE | (result ? QLOG_ERROR : 0), "gradix: creating filtering session: %s",
           result ? "failed" : "successful");
    if (result != 0) return result;

    // The temporary path is set for the null (global) session too. Only the session's own result
    // is checked.
    api.SetSessionSettings(nullptr, "/http/general/GlobalTempPath", temp_dir.c_str());
    result = api.SetSessionSettings(session, "/http/general/GlobalTempPath", temp_dir.c_str());
    gradix_set_library_status(gradix_err_tostring(result));
    putlog(QLOG_MODULE | (result ? QLOG_ERROR : QLOG_DEBUG), "gradix: setting BD_WEB_FILTERING_SDK_SESSION_HttpGlobalTempPath %s",
           gradix_err_tostring(result));
    if (result != 0) return result;

    // Global settings are applied before the session's. A failure here stops before the session's
    // settings are applied.
    result = api.ApplySessionSettings(nullptr);
    if (result != 0) {
        putlog(QLOG_MODULE | QLOG_ERROR, "gradix: failed to set global settings %s", gradix_err_tostring(result));
        gradix_set_library_status(gradix_err_tostring(result));
        return result;
    }
    putlog(QLOG_MODULE, "gradix: set global settings");
    result = api.ApplySessionSettings(session);
    gradix_set_library_status(gradix_err_tostring(result));
    if (result != 0) {
        putlog(QLOG_MODULE | QLOG_ERROR, "gradix: failed to set session settings %s", gradix_err_tostring(result));
        return result;
    }
    putlog(QLOG_MODULE, "gradix: set session settings");
    return 0;
}

// The working directory is never changed: the temporary directory is
// handed to the library as a setting instead.
int GradixSection::webfilter_init() {
    // Loads the library and fills params on first use. A load failure returns -1 with the status
    // already set.
    if (!webfilter_set_params() || !library_loaded) return -1;
    uint32_t result = 0;
    // Initialize runs once per load. A later call after a session failure, with the library still
    // initialised, goes straight to creating a session.
    if (!library_initialised) {
        // A missing temporary directory fails before Initialize and leaves the loaded library in
        // place.
        if (!is_directory(temp_dir)) {
            library_failure("cannot set temp path to %s", temp_dir);
            return static_cast<int>(RESULT_INIT_REQUIRED);
        }
        putlog(QLOG_MODULE, "gradix: loading libraries and signature from %s", sig_dir.c_str());
        result = api.Initialize(&params);
        if (result != 0) {
            gradix_set_library_status(gradix_err_tostring(result));
            putlog(QLOG_MODULE | QLOG_ERROR, "gradix: library initialisation failed: %s",
                   gradix_err_tostring(result));
        } else {
            library_initialised = true;
        }
    }
    if (result == 0) result = create_session();
    if (result == 0) {
        // Set before reapplying, because reapply_settings_unlocked returns at once while
        // session_ready is false.
        session_ready = true;
        reapply_settings_unlocked();
        gradix_set_library_status("Loaded");
        return 0;
    }
    // Any other failure unloads everything, so the next call starts again from loading the
    // library.
    if (result != RESULT_ALREADY_INITIALIZED) webfilter_deinit_unlocked();
    return static_cast<int>(result ? result : RESULT_FAILED);
}

// Tears down in reverse order of start-up, skipping steps never reached. api is cleared so no
// stale function pointer can be called.
void GradixSection::webfilter_deinit_unlocked() {
    // Remembered so a teardown after a failed start keeps the failure text as the status.
    const bool was_ready = session_ready.load();
    session_ready = false;
    if (session && api.DestroySession) api.DestroySession(session);
    session = nullptr;
    if (library_initialised && api.Uninitialize) api.Uninitialize();
    if (library) dlclose(library);
    library = nullptr;
    api = {};
    library_loaded = params_set = library_initialised = false;
    // After a failed start the status keeps what failed.
    if (was_ready) gradix_set_library_status("Unloaded");
}

// Turns every category setting off, then on for each category checked by an enabled rule, and
// applies once. A category dropped from all rules is therefore switched off.
void GradixSection::reapply_settings_unlocked() {
    if (!session || !session_ready.load()) return;
    // Same condition as isHeuristicsEnabled, read here without taking the section lock.
    if (!(globals.size() > 1 && globals[0].int_value && globals[1].int_value)) return;
    // For example, index 4 gives /http/filter/parentalbwlist/GamblingEnabled.
    auto key_of = [](int index) {
        return std::string(GRADIX_SETTING_PREFIX) + std::string(gradix_category_names[index]) +
               std::string(GRADIX_SETTING_SUFFIX);
    };
    for (int i = 0; i < GRADIX_CATEGORIES; ++i) {
        // Filters has no library setting, so it is skipped.
        if (i == GRADIX_FILTERS_INDEX) continue;
        const std::string key = key_of(i);
        // A failed setting is logged, and the loop goes on with the next category.
        if (uint32_t r = api.SetSessionSettings(session, key.c_str(), "0"))
            putlog(QLOG_MODULE | QLOG_ERROR, "gradix: setting deinit[%d]: %s", i, gradix_err_tostring(r));
    }
    for (const Gradix& rule : rules) {
        if (!rule.enabled) continue;
        for (int i = 0; i < GRADIX_CATEGORIES; ++i) {
            if (!rule.check[i] || i == GRADIX_FILTERS_INDEX) continue;
            const std::string key = key_of(i);
            if (uint32_t r = api.SetSessionSettings(session, key.c_str(), "1"))
                putlog(QLOG_MODULE | QLOG_ERROR, "gradix: setting reinit[%d]: %s", i, gradix_err_tostring(r));
        }
    }
    // A single apply makes all the changed settings take effect together.
    if (uint32_t r = api.ApplySessionSettings(session))
        putlog(QLOG_MODULE | QLOG_ERROR, "gradix: applying reinit: %s", gradix_err_tostring(r));
}
