// The update thread: loads the vendor's update library (fetched and
// verified when missing), has it download database updates on a fixed
// schedule, installs each one beside the database in force, load-tests it
// there and only then puts it in force (gradix_install.cpp). The update
// library reports its progress through the callback.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "gradix.h"
#include "log.h"
#include "misc.h"
#include "trusted_path.h"

namespace {

constexpr const char* UPDATE_LIBRARY = "libbdupdatesdk.so";
constexpr int CHECK_INTERVAL = 600;    // seconds between checks
constexpr int INSTALL_INTERVAL = 1200;  // after an install
constexpr int MAX_RETRIES = 3;
constexpr int DISABLED_POLL = 10;

// Progress shared between the update thread and the callback, which the
// update library calls on the update thread.
struct UpdateProgress {
    std::atomic<uint64_t> downloaded{0}, total{0};
    std::atomic<int> files_to_install{0};
    std::string current_file;
    int retries = 0;
    bool new_download = false;
    void reset() {
        downloaded = 0;
        total = 0;
        files_to_install = 0;
        current_file.clear();
        retries = 0;
        new_download = false;
    }
};
UpdateProgress progress;

// The last refusal or failed install reported. The periodic check would
// repeat the same one every interval: again, it is logged at debug level.
std::string last_notice;

int notice_level(const std::string& text, int loud) {
    if (text == last_notice) return QLOG_DEBUG;
    last_notice = text;
    return loud;
}

void install_failed(const std::string& reason) {
    const std::string text = "update not installed: " + reason + "; the database in force is kept";
    putlog(QLOG_MODULE | notice_level(text, QLOG_ERROR), "gradix: %s", text.c_str());
    gradix_set_update_status(text);
}

// A size in a readable unit: its number and unit text.
std::pair<double, const char*> readable(uint64_t bytes) {
    char unit = 0;
    double n = s_filesize(bytes, &unit);
    return {n, unit_to_string(unit)};
}

void progress_status() {
    char text[1024];
    snprintf(text, sizeof text, "downloaded %lu of %lu currently downloading: %s",
             static_cast<unsigned long>(progress.downloaded.load()), static_cast<unsigned long>(progress.total.load()),
             progress.current_file.c_str());
    gradix_set_update_status(text);
}

// A failed file: retried up to MAX_RETRIES times (result 1), then given up.
int download_failure(int event, const char* name) {
    if (progress.current_file.empty() || progress.current_file != name) {
        progress.current_file = name;
        progress.retries = 0;
    } else {
        ++progress.retries;
    }
    char text[1200];
    snprintf(text, sizeof text, "downloaded %lu of %lu currently downloading: %s error %d retries: %d",
             static_cast<unsigned long>(progress.downloaded.load()), static_cast<unsigned long>(progress.total.load()),
             name, event, progress.retries);
    // A file that does not match its signed digest says so in the status.
    gradix_set_update_status(event == UPD_EV_FAILED_VERIFY ? std::string("failed to verify ") + name : text);
    if (progress.retries >= MAX_RETRIES) {
        putlog(QLOG_MODULE | QLOG_ERROR, "gradix: Updates: %d - exit", event);
        return 0;
    }
    putlog(QLOG_MODULE | QLOG_ERROR, "gradix: Updates: %d - retry %d of 3", event, progress.retries + 1);
    return 1;
}

int ParentalUpdateCallback(int event, void* data) {
    switch (event) {
    case UPD_EV_STARTED: putlog(QLOG_MODULE, "gradix: Update started"); break;
    case UPD_EV_DONE: {
        auto [n, unit] = readable(progress.downloaded);
        putlog(QLOG_MODULE, "gradix: Updates done: downloaded %05.2f %s", n, unit);
        break;
    }
    case UPD_EV_NONE: putlog(QLOG_MODULE, "gradix: Updates none [%d]", event); break;
    case UPD_EV_DOWNLOADING:
        progress.current_file = data ? static_cast<const char*>(data) : "";
        putlog(QLOG_MODULE, "gradix: Updates Downloading %s", progress.current_file.c_str());
        progress.new_download = false;
        break;
    case UPD_EV_FILE_DOWNLOADED: {
        auto [n, unit] = readable(data ? *static_cast<const uint64_t*>(data) : 0);
        putlog(QLOG_MODULE, "gradix: Updates: File downloaded size %05.2f %s", n, unit);
        break;
    }
    case UPD_EV_TOTAL_SIZE: {
        progress.total = data ? *static_cast<const uint64_t*>(data) : 0;
        auto [n, unit] = readable(progress.total);
        putlog(QLOG_MODULE, "gradix: Total Updates Size to download %05.2f %s", n, unit);
        break;
    }
    case UPD_EV_PROGRESS:
        progress.downloaded = data ? *static_cast<const uint64_t*>(data) : 0;
        if (!progress.new_download) {
            auto [n, unit] = readable(progress.total - std::min(progress.total.load(), progress.downloaded.load()));
            putlog(QLOG_MODULE, "gradix: Updates: Remaining: %05.2f %s", n, unit);
            progress.new_download = true;
        }
        break;
    case UPD_EV_FAILED:
    case UPD_EV_FAILED_VERIFY:
    case UPD_EV_FAILED_WRITE: return download_failure(event, data ? static_cast<const char*>(data) : "");
    case UPD_EV_REFUSED: {
        const std::string text = std::string("update refused: ") + (data ? static_cast<const char*>(data) : "");
        putlog(QLOG_MODULE | notice_level(text, QLOG_WARNING | QLOG_SECURITY), "gradix: %s", text.c_str());
        gradix_set_update_status(text);
        return 0;
    }
    case UPD_EV_FILES_TO_INSTALL:
        progress.files_to_install = data ? *static_cast<const int32_t*>(data) : 0;
        putlog(QLOG_MODULE, "gradix: Updates: Files to install: %d", progress.files_to_install.load());
        break;
    default: break;
    }
    progress_status();
    return 0;
}

// The update client: the update library and its update object.
class GradixUpd {
public:
    ~GradixUpd() {
        if (object && destroy) destroy(object);
        if (library) dlclose(library);
    }
    bool setup();
    bool initialize();
    bool do_update();
    // Has the update library write the downloaded update into `dir`.
    bool install_into(const std::string& dir, std::string& reason);

private:
    bool load_library();
    bool option(int number, const void* value, const char* failure);

    std::string library_path, sig_path, location, plugin_dir;
    int option_logging = 1, connect_timeout = 30, io_timeout = 30, use_patches = 1, vid = 1;
    void* library = nullptr;
    void* object = nullptr;
    upd_create_fn create = nullptr;
    upd_destroy_fn destroy = nullptr;
    upd_set_option_fn set_option = nullptr;
    upd_perform_fn perform_update = nullptr, perform_install = nullptr;
    int last_result = -1;
};

bool GradixUpd::setup() {
    const std::string libs = gradix_update_libs_dir();
    library_path = libs + "/" + UPDATE_LIBRARY;
    plugin_dir = gradix_dir();
    sig_path = gradix_sig_dir();
    putlog(QLOG_MODULE, "gradix: updateLibrary: %s", library_path.c_str());
    putlog(QLOG_MODULE, "gradix: sig_path: %s", sig_path.c_str());
    if (!gradix_make_dir(libs) || !gradix_make_dir(plugin_dir) || !gradix_make_dir(sig_path)) return false;
    const std::string base = gradix_section->update_url();
    location = base.empty() ? "" : base + "update/";
    return load_library();
}

bool GradixUpd::load_library() {
    const std::string base = gradix_section->update_url();
    if (!gradix_fetch_missing(base.empty() ? "" : base + "lib/", gradix_update_libs_dir(), UPDATE_LIBRARY,
                              gradix_set_update_status))
        return false;
    std::string untrusted;
    if (!trusted_for_loading(library_path, untrusted)) {
        putlog(QLOG_MODULE | QLOG_ERROR | QLOG_SECURITY, "gradix: %s loaded updation library %s", untrusted.c_str(),
               library_path.c_str());
        gradix_set_update_status("failed to load " + library_path + ": " + untrusted);
        return false;
    }
    library = dlopen(library_path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (!library) {
        putlog(QLOG_MODULE | QLOG_ERROR, "gradix: %s loaded updation library %s", dlerror(), library_path.c_str());
        return false;
    }
    putlog(QLOG_MODULE, "gradix: loaded updation library %s", library_path.c_str());
    bool ok = true;
    auto need = [&](const char* name, auto& fn) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(library, name));
        if (!fn) {
            putlog(QLOG_MODULE | QLOG_ERROR, "gradix: Function %s was not succesfully instantiated.", name);
            ok = false;
        }
    };
    need("BDUpdSdkCreate", create);
    if (create && create(&object) != 0) object = nullptr;
    need("BDUpdSdkDestroy", destroy);
    need("BDUpdSdkSetOption", set_option);
    need("BDUpdSdkPerformUpdate", perform_update);
    need("BDUpdSdkPerformInstall", perform_install);
    if (!object) {
        putlog(QLOG_MODULE | QLOG_ERROR, "gradix: Update object was not created.");
        ok = false;
    }
    return ok;
}

bool GradixUpd::option(int number, const void* value, const char* failure) {
    if (set_option(object, number, value) == 0) return true;
    putlog(QLOG_MODULE | QLOG_ERROR, "%s", failure);
    return false;
}

bool GradixUpd::initialize() {
    if (!object || !set_option) return false;
    const std::string key = gradix_public_key();
    if (!option(UPD_OPT_LOCATION, location.c_str(), "gradix: Server option was not set properly. locationName is improper.\n") ||
        !option(UPD_OPT_SIG_PATH, sig_path.c_str(), "gradix: Local path option was not set properly.\n") ||
        !option(UPD_OPT_LOCAL_PATH, plugin_dir.c_str(), "gradix: Local path option was not set properly.\n"))
        return false;
    set_option(object, UPD_OPT_LOGGING, &option_logging);
    return option(UPD_OPT_CONNECT_TIMEOUT, &connect_timeout, "gradix: Connection timeout value is not correct.") &&
           option(UPD_OPT_IO_TIMEOUT, &io_timeout, "gradix: IO timeout value is not correct.") &&
           option(UPD_OPT_VID, &vid, "gradix: set vId value failed.") &&
           option(UPD_OPT_USE_PATCHES, &use_patches, "gradix: set use patches value failed.") &&
           option(UPD_OPT_CALLBACK, reinterpret_cast<const void*>(ParentalUpdateCallback),
                  "gradix: Callback function was not set properly.") &&
           option(UPD_OPT_TRUSTED_KEY, key.c_str(), "gradix: Trusted key option was not set properly.");
}

bool GradixUpd::do_update() {
    gradix_set_update_status("starting updates");
    putlog(QLOG_MODULE, "gradix: %s", "starting updates");
    last_result = perform_update ? perform_update(object) : -1;
    // A refusal was reported by the callback, with its reason.
    if (last_result == UPD_REFUSED) return false;
    if (last_result != 0) {
        putlog(QLOG_MODULE | QLOG_ERROR, "gradix: Update: failed with error %d", last_result);
        return false;
    }
    putlog(QLOG_MODULE | QLOG_DEBUG, "gradix: Updates: nrFilesToInstall %d guDownloaded %llu",
           progress.files_to_install.load(), static_cast<unsigned long long>(progress.downloaded.load()));
    return true;
}

// The update library installs into its signature directory: pointed at
// `dir` for the install, then back at the database in force.
bool GradixUpd::install_into(const std::string& dir, std::string& reason) {
    if (last_result != 0) return false;
    putlog(QLOG_MODULE, "gradix: installing updates");
    int r = set_option(object, UPD_OPT_SIG_PATH, dir.c_str());
    if (r == 0) r = perform_install(object);
    set_option(object, UPD_OPT_SIG_PATH, sig_path.c_str());
    if (r == 0) return true;
    putlog(QLOG_MODULE | QLOG_ERROR, "gradix: Update: Install failed with error %d", r);
    reason = "the update library could not write it (error " + std::to_string(r) + ")";
    return false;
}

std::string now_text() {
    char text[64];
    time_t now = time(nullptr);
    struct tm parts {};
    localtime_r(&now, &parts);
    strftime(text, sizeof text, "%d/%B/%Y %H:%M:%S", &parts);
    return text;
}

// Re-initialisation starts from nothing: the previous session and library
// state are destroyed first, so the new database is the one in force. The
// write lock is held.
void reinitialise_unlocked() {
    gradix_section->webfilter_deinit_unlocked();
    gradix_section->webfilter_init();
}

// Writes the downloaded update into the staging directory and load-tests
// it there, outside the section lock: rating goes on meanwhile. False,
// with the reason in the status, when it is not fit to be put in force.
bool stage_and_test(GradixUpd& client) {
    std::string reason;
    if (gradix_stage_database(reason) && client.install_into(gradix_staging_dir(), reason) &&
        gradix_load_test(gradix_staging_dir(), reason) == 0)
        return true;
    install_failed(reason);
    return false;
}

// Puts the tested update in force, with the write lock held. Should the
// library in force still not start on it, the previous database goes back.
bool put_in_force_unlocked() {
    std::string error;
    if (!gradix_swap_database(error)) {
        install_failed(error);
        return false;
    }
    reinitialise_unlocked();
    if (gradix_section->ready()) return true;
    const std::string why = get_gradix_library_status();
    if (gradix_swap_database(error)) reinitialise_unlocked();
    install_failed("the rating library failed to start it (" + why + ")");
    return false;
}

}  // namespace

void* gradix_update_thread(void*) {
    progress.reset();
    GradixUpd client;
    bool started = false, usable = false;
    for (;;) {
        // A plug-in switched off downloads nothing; it starts once switched on.
        if (!gradix_section->isEnabled()) {
            sleep(DISABLED_POLL);
            continue;
        }
        if (!started) {
            started = true;
            if (gradix_section->check_and_get_dependencies()) {
                gradix_section->write_lock();
                gradix_section->webfilter_init();
                gradix_section->unlock();
            }
            usable = client.setup() && client.initialize();
            if (!usable && get_gradix_update_status() == "Starting")
                gradix_set_update_status("Update library not available");
        }
        int wait = CHECK_INTERVAL;
        if (usable) {
            const std::string noted = now_text();
            gradix_set_update_status("Checking");
            const bool updated = client.do_update();
            const bool install = updated && (progress.files_to_install > 0 || progress.downloaded > 0);
            bool installed = false;
            // An install, or a library that failed to start (its files may
            // have arrived since), is followed by a fresh start.
            if (install || !gradix_section->ready()) {
                // Downloads and the test happen before the lock: rating
                // waits only for the restart.
                const bool files = gradix_section->check_and_get_dependencies();
                if (install && !files) install_failed("the files of the rating library are not all in place");
                const bool tested = install && files && stage_and_test(client);
                gradix_section->write_lock();
                if (tested)
                    installed = put_in_force_unlocked();
                else if (files && !gradix_section->ready())
                    reinitialise_unlocked();
                gradix_section->unlock();
                gradix_drop_staging();
            }
            if (install) wait = INSTALL_INTERVAL;
            // A failed check or install keeps its reason in the status.
            if (updated && (installed || !install)) {
                gradix_set_update_status("Using updates released until: " + noted);
                last_notice.clear();
            }
            progress.reset();
        }
        sleep(wait);
    }
    return nullptr;
}
