// Installing a downloaded database without putting the one in force at
// risk. The update is written into a copy of the database directory; a
// separate instance of the rating library (loaded from its own copy of the
// library file, as dlopen would hand back the instance in force for the
// same file) starts on that copy the way the plug-in starts the database,
// and rates a page with it; only then are the two directories exchanged,
// in one step. A database the library refuses never reaches the directory
// in force.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "general.h"
#include "gradix.h"
#include "misc.h"
#include "trusted_path.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t FILE_MAX = size_t{1} << 30;
constexpr const char* TEMP_PATH_KEY = "/http/general/GlobalTempPath";
// Rated once by the test instance: a database it cannot use fails here at
// the latest.
constexpr const char* PROBE_URL = "quillrook.invalid:80/";

std::string without_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string live_dir() { return without_slash(gradix_sig_dir()); }
std::string staged_dir() { return without_slash(gradix_staging_dir()); }
std::string test_library_dir() { return gradix_dir() + "/loadtest"; }

bool make_private_dir(const std::string& path, std::string& error) {
    if (mkdir(path.c_str(), 0750) == 0) return true;
    const int saved = errno;
    std::error_code ec;
    if (saved == EEXIST && fs::is_directory(path, ec)) return true;
    error = "cannot create " + path + ": " + strerror(saved);
    return false;
}

bool copy_synced(const std::string& from, const std::string& to, std::string& error) {
    std::optional<std::string> data = read_file(from, FILE_MAX);
    if (data && write_file_replacing(to, *data, 0640)) return true;
    error = "cannot copy " + from + " to " + to + ": " + strerror(errno);
    return false;
}

// A private instance of the rating library; unloaded and its file removed
// at the end.
class TestInstance {
public:
    TestInstance() = default;
    TestInstance(const TestInstance&) = delete;
    TestInstance& operator=(const TestInstance&) = delete;
    ~TestInstance() {
        if (handle) dlclose(handle);
        if (!file.empty()) unlink(file.c_str());
        rmdir(test_library_dir().c_str());
    }
    bool open(std::string& error);
    WebFilteringApi api;

private:
    std::string file;
    void* handle = nullptr;
};

bool TestInstance::open(std::string& error) {
    const std::string dir = test_library_dir();
    if (!make_private_dir(dir, error)) return false;
    const std::string copy = dir + "/" + GRADIX_LIBRARY_FILE;
    if (!copy_synced(gradix_dir() + "/" + GRADIX_LIBRARY_FILE, copy, error)) return false;
    file = copy;
    std::string untrusted;
    if (!trusted_for_loading(copy, untrusted)) {
        error = untrusted;
        return false;
    }
    // Local and bound at once: nothing of it mixes with the instance in force.
    handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error = why ? why : "cannot load the rating library";
        return false;
    }
    if (!gradix_resolve_api(handle, api)) {
        error = "faulty library: " + copy;
        return false;
    }
    return true;
}

// The start-up of the library in force, step by step, then one rating;
// `step` names the call that failed.
uint32_t start_and_rate(const WebFilteringApi& api, const std::string& sig_dir, std::string& step) {
    const std::string plugin_dir = gradix_dir(), temp_dir = general_section ? general_section->temp_dir_get() : "/tmp";
    WebFilteringParams params{};
    params.size = sizeof params;
    params.plugin_dir = plugin_dir.c_str();
    params.sig_dir = sig_dir.c_str();
    step = "Initialize";
    uint32_t result = api.Initialize(&params);
    if (result != 0) return result;
    void* session = nullptr;
    step = "CreateSession";
    result = api.CreateSession(&session);
    if (result == 0) {
        api.SetSessionSettings(nullptr, TEMP_PATH_KEY, temp_dir.c_str());
        step = "SetSessionSettings";
        result = api.SetSessionSettings(session, TEMP_PATH_KEY, temp_dir.c_str());
    }
    if (result == 0) {
        step = "ApplySessionSettings";
        result = api.ApplySessionSettings(nullptr);
        if (result == 0) result = api.ApplySessionSettings(session);
    }
    if (result == 0) {
        WebFilteringResults results{};
        results.version = 16;
        results.nrOfStatuses = GRADIX_CATEGORIES;
        step = "ScanBufferEx";
        result = api.ScanBufferEx(session, 0, nullptr, 0, PROBE_URL, &results);
    }
    if (session) api.DestroySession(session);
    api.Uninitialize();
    return result;
}

// Two directories trade places in one step; where the file system cannot
// do that, in three renames.
bool exchange(const std::string& a, const std::string& b, std::string& error) {
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS) {
        const std::string aside = b + ".old";
        fs::remove_all(aside);
        if (rename(b.c_str(), aside.c_str()) == 0) {
            if (rename(a.c_str(), b.c_str()) == 0 && rename(aside.c_str(), a.c_str()) == 0) return true;
            rename(aside.c_str(), b.c_str());
        }
    }
    error = "cannot exchange " + a + " and " + b + ": " + strerror(errno);
    return false;
}

}  // namespace

std::string gradix_staging_dir() { return gradix_dir() + "/parental_sig.new/"; }

bool gradix_stage_database(std::string& error) {
    const std::string live = live_dir(), staged = staged_dir();
    std::error_code ec;
    fs::remove_all(staged, ec);
    if (ec) {
        error = "cannot remove " + staged + ": " + ec.message();
        return false;
    }
    if (!make_private_dir(live, error) || !make_private_dir(staged, error)) return false;
    // Regular files only: the database directory holds nothing else.
    fs::directory_iterator it(live, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
        const std::string name = it->path().filename();
        if (!copy_synced(live + "/" + name, staged + "/" + name, error)) return false;
    }
    if (ec) {
        error = "cannot read " + live + ": " + ec.message();
        return false;
    }
    if (!sync_directory(staged)) {
        error = "cannot sync " + staged + ": " + strerror(errno);
        return false;
    }
    return true;
}

uint32_t gradix_load_test(const std::string& sig_dir, std::string& reason) {
    TestInstance instance;
    std::string error;
    if (!instance.open(error)) {
        reason = "the rating library could not be loaded to test it (" + error + ")";
        return WF_ERROR_FAILED_LOADING_LIBRARY;
    }
    std::string step;
    const uint32_t result = start_and_rate(instance.api, sig_dir, step);
    if (result != 0)
        reason = std::string("the rating library refused it (") + gradix_err_tostring(result) + " from " + step + ")";
    return result;
}

bool gradix_swap_database(std::string& error) {
    if (!exchange(staged_dir(), live_dir(), error)) return false;
    sync_directory(gradix_dir());
    return true;
}

void gradix_drop_staging() {
    std::error_code ec;
    fs::remove_all(staged_dir(), ec);
}
