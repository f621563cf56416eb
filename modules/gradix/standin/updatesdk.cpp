// Stand-in update library: the five update functions the plug-in loads.
// An update is the set of files that the signed manifest under the update
// location lists with digests other than those of the local files; they are
// downloaded and checked on PerformUpdate and written into the signature
// directory set at the time on PerformInstall. An update must be newer than the one installed: the
// manifest's version is compared with that of the copy of the manifest
// kept beside the installed files ("MANIFEST"), which is written, last and
// atomically, when an update is installed. It runs inside the proxy and
// borrows its HTTP client and manifest check.
#include <cstdint>
#include <map>
#include <string>

#include "misc.h"
#include "sdk_abi.h"
#include "signed_fetch.h"

#define UPD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* INSTALLED_RECORD = "MANIFEST";
constexpr size_t FILE_MAX = size_t{1} << 30;

struct Updater {
    std::string location, sig_path, local_path, key_file;
    upd_callback_fn callback = nullptr;
    std::map<std::string, std::string> staged;  // verified, not yet installed
    std::string offered;                        // the manifest of the staged files

    int tell(int event, void* data = nullptr) const { return callback ? callback(event, data) : 0; }
    std::string local_file(const std::string& name) const {
        return sig_path + (sig_path.ends_with('/') ? "" : "/") + name;
    }
    bool current(const std::string& name, const std::string& digest) const {
        std::optional<std::string> data = read_file(local_file(name), FILE_MAX);
        return data && sha256_hex(*data) == digest;
    }
    int download(const SignedManifest& manifest, const std::string& name, uint64_t& downloaded);
    // Why `manifest` may not replace what is installed; empty when it may.
    std::string refusal(const SignedManifest& manifest) const;
    bool write_record(const std::string& text) const;
};

std::string Updater::refusal(const SignedManifest& manifest) const {
    SignedManifest installed;
    std::string error;
    std::optional<std::string> record = read_file(local_file(INSTALLED_RECORD), FILE_MAX);
    // A record that cannot be read counts as none: the files it described
    // are replaced by the next versioned update.
    const bool known = record && installed.parse(*record, error);
    switch (manifest_order(manifest, known ? &installed : nullptr)) {
    case ManifestOrder::same:
    case ManifestOrder::newer: return "";
    case ManifestOrder::unversioned: return "the manifest has no version";
    case ManifestOrder::not_newer: break;
    }
    return "version " + std::to_string(*manifest.version()) + " is not newer than the installed version " +
           std::to_string(installed.version().value_or(0));
}

// Written after the files it describes, so that a crash in between leaves
// the older record and the update is taken again.
bool Updater::write_record(const std::string& text) const {
    const std::string path = local_file(INSTALLED_RECORD);
    if (read_file(path, FILE_MAX) == text) return true;
    return write_file_replacing(path, text, 0640) && sync_directory(sig_path);
}

// One file, retried while the callback asks for it.
int Updater::download(const SignedManifest& manifest, const std::string& name, uint64_t& downloaded) {
    std::string event_name = name;
    tell(UPD_EV_DOWNLOADING, event_name.data());
    for (;;) {
        std::string data;
        const SignedFetch got = signed_file_fetch(location, manifest, name, data);
        if (got == SignedFetch::ok) {
            uint64_t size = data.size();
            downloaded += size;
            tell(UPD_EV_PROGRESS, &downloaded);
            tell(UPD_EV_FILE_DOWNLOADED, &size);
            staged[name] = std::move(data);
            return UPD_OK;
        }
        const bool fetched = got != SignedFetch::not_fetched;
        if (tell(fetched ? UPD_EV_FAILED_VERIFY : UPD_EV_FAILED, event_name.data()) != 1)
            return fetched ? UPD_FILE_NOT_VERIFIED : UPD_FILE_NOT_FETCHED;
    }
}

const char* text_value(const void* value) { return value ? static_cast<const char*>(value) : ""; }

}  // namespace

UPD_EXPORT int BDUpdSdkCreate(void** object) {
    if (!object) return UPD_BAD_OPTION;
    *object = new Updater;
    return UPD_OK;
}

UPD_EXPORT int BDUpdSdkDestroy(void* object) {
    delete static_cast<Updater*>(object);
    return UPD_OK;
}

UPD_EXPORT int BDUpdSdkSetOption(void* object, int option, const void* value) {
    auto* u = static_cast<Updater*>(object);
    if (!u) return UPD_BAD_OPTION;
    switch (option) {
    case UPD_OPT_LOCATION:
        u->location = text_value(value);
        if (!u->location.starts_with("http://")) return UPD_BAD_OPTION;
        if (!u->location.ends_with('/')) u->location += '/';
        return UPD_OK;
    case UPD_OPT_SIG_PATH: u->sig_path = text_value(value); return u->sig_path.empty() ? UPD_BAD_OPTION : UPD_OK;
    case UPD_OPT_LOCAL_PATH: u->local_path = text_value(value); return u->local_path.empty() ? UPD_BAD_OPTION : UPD_OK;
    case UPD_OPT_TRUSTED_KEY: u->key_file = text_value(value); return u->key_file.empty() ? UPD_BAD_OPTION : UPD_OK;
    case UPD_OPT_CALLBACK: u->callback = reinterpret_cast<upd_callback_fn>(const_cast<void*>(value)); return UPD_OK;
    case UPD_OPT_LOGGING:
    case UPD_OPT_CONNECT_TIMEOUT:
    case UPD_OPT_IO_TIMEOUT:
    case UPD_OPT_VID:
    case UPD_OPT_USE_PATCHES: return value && *static_cast<const int*>(value) >= 0 ? UPD_OK : UPD_BAD_OPTION;
    default: return UPD_BAD_OPTION;
    }
}

UPD_EXPORT int BDUpdSdkPerformUpdate(void* object) {
    auto* u = static_cast<Updater*>(object);
    if (!u || u->location.empty() || u->sig_path.empty() || u->key_file.empty()) return UPD_BAD_OPTION;
    u->staged.clear();
    u->offered.clear();
    u->tell(UPD_EV_STARTED);
    SignedManifest manifest;
    std::string error;
    const SignedFetch got = manifest_fetch(u->location, u->key_file, manifest, error);
    if (got != SignedFetch::ok) {
        std::string name = "MANIFEST";
        if (got == SignedFetch::not_verified) u->tell(UPD_EV_FAILED_VERIFY, name.data());
        return got == SignedFetch::not_verified ? UPD_MANIFEST_NOT_VERIFIED : UPD_NO_MANIFEST;
    }
    if (std::string reason = u->refusal(manifest); !reason.empty()) {
        u->tell(UPD_EV_REFUSED, reason.data());
        return UPD_REFUSED;
    }
    uint64_t downloaded = 0;
    for (const auto& [name, digest] : manifest.files()) {
        if (u->current(name, digest)) continue;
        if (int r = u->download(manifest, name, downloaded)) {
            u->staged.clear();
            return r;
        }
    }
    if (u->staged.empty()) {
        // The installed files are this manifest's already (the first check
        // after an upgrade): only the record is new.
        if (!u->write_record(manifest.text())) return UPD_WRITE_FAILED;
        u->tell(UPD_EV_NONE);
        return UPD_OK;
    }
    u->offered = manifest.text();
    u->tell(UPD_EV_TOTAL_SIZE, &downloaded);
    int32_t files = static_cast<int32_t>(u->staged.size());
    u->tell(UPD_EV_FILES_TO_INSTALL, &files);
    u->tell(UPD_EV_DONE);
    return UPD_OK;
}

UPD_EXPORT int BDUpdSdkPerformInstall(void* object) {
    auto* u = static_cast<Updater*>(object);
    if (!u) return UPD_BAD_OPTION;
    if (u->staged.empty()) return UPD_OK;
    int result = UPD_OK;
    for (const auto& [name, data] : u->staged)
        if (!write_file_replacing(u->local_file(name), data, 0640)) result = UPD_WRITE_FAILED;
    if (result == UPD_OK && !u->write_record(u->offered)) result = UPD_WRITE_FAILED;
    u->staged.clear();
    u->offered.clear();
    return result;
}
