// Extension registries and the plug-in loader.
#include "modules.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>

#include "globals.h"
#include "log.h"
#include "section.h"
#include "trusted_path.h"
#include "xml.h"

// The three registries that plug-in entry points fill. module_unload erases from each one the
// entries of a plug-in that did not report ready.
Processors processors;
Hooks hooks;
Protocols protocols;

namespace {

// Base address of the shared object that holds `code`, nullptr if unknown.
const void* object_base_of(const void* code) {
    // dladdr finds the loaded object that contains the address. dli_fbase is that object's load
    // base, so every function of one shared object yields the same base.
    Dl_info info{};
    if (dladdr(code, &info) == 0) return nullptr;
    return info.dli_fbase;
}

// A null base matches nothing, so RemoveObject(nullptr) erases no entry.
template <typename Fn>
bool lies_in(Fn fn, const void* object_base) {
    return object_base && object_base_of(reinterpret_cast<const void*>(fn)) == object_base;
}

// Only function pointers are compared: the same function under another stage, hook or scheme still
// counts as registered.
template <typename List, typename Fn>
bool registered(const List& list, Fn fn) {
    return std::any_of(list.begin(), list.end(), [fn](const auto& e) { return e.fn == fn; });
}

template <typename List, typename Fn>
int remove_first(List& list, Fn fn) {
    // Add refuses a function already present, so at most one entry can match and erasing the first
    // one removes it.
    auto it = std::find_if(list.begin(), list.end(), [fn](const auto& e) { return e.fn == fn; });
    if (it == list.end()) return 0;
    list.erase(it);
    return 1;
}

template <typename List>
int remove_object(List& list, const void* object_base) {
    // The count erased is the size before minus the size after.
    auto before = list.size();
    std::erase_if(list, [object_base](const auto& e) { return lies_in(e.fn, object_base); });
    return static_cast<int>(before - list.size());
}

}  // namespace

// ---- processors ----

bool Processors::stage_stops(int stage) {
    // Any stage not named here stops at the first 1, including values outside the enum. For
    // example, stage 3 gives false and stage 0 gives true.
    return stage != STAGE_RESPONSE_MODIFY && stage != STAGE_REQUEST_HEADER &&
           stage != STAGE_RESPONSE_HEADER;
}

int Processors::Add(processor_fn fn, int stage) {
    if (!fn || registered(list, fn)) return 0;
    list.push_back({stage, fn});
    return 1;
}

int Processors::Remove(processor_fn fn) { return remove_first(list, fn); }

// The result is that of the last processor called. In a non-stopping stage, results 1 then 0
// return 0.
int Processors::Execute(int stage, CONNECTION_T* connection, Filebuf* buffer) const {
    const bool stops = stage_stops(stage);
    int result = 0;
    for (const Entry& e : list) {
        if (e.stage != stage) continue;
        result = e.fn(connection, buffer);
        if (stops && result == 1) break;
    }
    return result;
}

bool Processors::Any(int stage) const {
    return std::any_of(list.begin(), list.end(), [stage](const Entry& e) { return e.stage == stage; });
}

int Processors::RemoveObject(const void* object_base) { return remove_object(list, object_base); }

// ---- hooks ----

int Hooks::Add(hook_fn fn, int hook) {
    if (!fn || registered(list, fn)) return 0;
    list.push_back({hook, fn});
    return 1;
}

int Hooks::Remove(hook_fn fn) { return remove_first(list, fn); }

int Hooks::Execute(int hook, void* a, void* b) const {
    int result = 0;
    for (const Entry& e : list) {
        if (e.hook != hook) continue;
        result = e.fn(a, b);
        // Hooks stop at 1 whatever the hook point, unlike processors.
        if (result == 1) break;
    }
    return result;
}

int Hooks::RemoveObject(const void* object_base) { return remove_object(list, object_base); }

// ---- scheme handlers ----

int Protocols::Add(protocol_fn fn, const std::string& scheme) {
    if (!fn || registered(list, fn)) return 0;
    list.push_back({scheme, fn});
    return 1;
}

int Protocols::Remove(protocol_fn fn) { return remove_first(list, fn); }

int Protocols::Execute(std::string_view scheme, CONNECTION_T* connection) const {
    // The list is searched in registration order, so the earliest handler registered for a scheme
    // takes it.
    for (const Entry& e : list)
        if (e.scheme == scheme) return e.fn(connection);
    return -1;
}

int Protocols::RemoveObject(const void* object_base) { return remove_object(list, object_base); }

// ---- module loader ----

std::optional<ModuleFiles> module_files(std::string_view directory, std::string_view file_name) {
    // The last dot decides. "libfoo.so.1" ends in "1" and is refused; "libfoo.so" gives stem
    // "libfoo".
    const size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || file_name.substr(dot + 1) != "so") return std::nullopt;
    std::string_view stem = file_name.substr(0, dot);
    // "libfoo" becomes "foo". "lib.so" leaves an empty name, which module_name_acceptable then
    // rejects.
    if (stem.starts_with("lib")) stem.remove_prefix(3);

    std::string dir(directory);
    // A slash is added only when one is missing. An empty directory leaves both paths relative.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    ModuleFiles files;
    files.name = std::string(stem);
    files.library = dir + std::string(file_name);
    files.section_file = dir + files.name + ".xml";
    return files;
}

bool module_name_acceptable(std::string_view name) {
    // ".." is refused anywhere in the name, so "a..b" is rejected as well.
    return !name.empty() && name.find('/') == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

namespace {

// Makes a plug-in's section file the current one and always puts the
// previous one back.
class CurrentSectionFile {
public:
    // Saves the global sectionxml so the destructor can restore it even when the scope is left
    // early.
    explicit CurrentSectionFile(tinyxml2::XMLDocument* document) : previous(sectionxml) {
        sectionxml = document;
    }
    ~CurrentSectionFile() { sectionxml = previous; }
    CurrentSectionFile(const CurrentSectionFile&) = delete;
    CurrentSectionFile& operator=(const CurrentSectionFile&) = delete;

private:
    tinyxml2::XMLDocument* previous;
};

// Unloads a plug-in that is not ready. Whatever it registered points into
// code and objects about to be unmapped, so it is forgotten first.
void module_unload(void* handle, const void* entry,
                   const std::map<std::string, Section*>& sections_before) {
    // The entry point's address identifies the plug-in's object. Registrations are erased by
    // membership in it, whichever registry they sit in.
    if (const void* base = object_base_of(entry)) {
        processors.RemoveObject(base);
        hooks.RemoveObject(base);
        protocols.RemoveObject(base);
    }
    // Restores the snapshot taken before dlopen, dropping any sections the plug-in added.
    Section::map = sections_before;
    dlclose(handle);
}

// Runs the entry point; an exception out of a plug-in counts as not ready.
bool module_entry_run(void* entry, const std::string& library) {
    using entry_fn = int (*)();
    try {
        // Only the low byte is the plug-in's truth value.
        return (reinterpret_cast<entry_fn>(entry)() & 0xff) != 0;
    } catch (const std::exception& e) {
        putlog(QLOG_ERROR | QLOG_MODULE, "%s: %s", library.c_str(), e.what());
    } catch (...) {
        putlog(QLOG_ERROR | QLOG_MODULE, "%s: unknown exception", library.c_str());
    }
    return false;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

bool module_load(const std::string& name, const std::string& library,
                 const std::string& section_file) {
    // The snapshot is taken first, so every later failure path can put Section::map back.
    const std::map<std::string, Section*> sections_before = Section::map;
    std::string untrusted;
    // The trust check comes before dlopen, because dlopen already runs a library's initialisers.
    if (!trusted_for_loading(library, untrusted)) {
        putlog(QLOG_ERROR | QLOG_MODULE | QLOG_SECURITY, "%s refused: %s", library.c_str(), untrusted.c_str());
        return false;
    }
    // RTLD_GLOBAL lets libraries loaded later resolve this one's symbols. RTLD_LAZY binds
    // functions on first call.
    void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (!handle) {
        putlog(QLOG_ERROR | QLOG_MODULE, "%s failed to load %s", dlerror(), library.c_str());
        return false;
    }
    const std::string symbol = name + "_load";
    // Clears any pending error, so the dlerror after dlsym reports only this lookup.
    dlerror();
    void* entry = dlsym(handle, symbol.c_str());
    if (!entry) {
        const char* error = dlerror();
        putlog(QLOG_ERROR | QLOG_MODULE, "%s loading %s ", error ? error : symbol.c_str(),
               library.c_str());
        return false;
    }

    std::unique_ptr<tinyxml2::XMLDocument> own_sections = xml_document_new();
    std::string error;
    // The plug-in's section file must load and pass the check before its entry point may run.
    if (xml_document_load(*own_sections, section_file, error) != 0 ||
        section_document_check(*own_sections, error) != 0) {
        putlog(QLOG_ERROR | QLOG_MODULE, "Error: %s when parsing %s", error.c_str(),
               section_file.c_str());
        module_unload(handle, entry, sections_before);
        return false;
    }

    bool ready;
    {
        // The braces end the scope, so the previous section file is current again before logging
        // or unloading.
        CurrentSectionFile current(own_sections.get());
        ready = module_entry_run(entry, library);
    }
    if (ready) {
        putlog(QLOG_MODULE, "loaded %s", library.c_str());
        return true;
    }
    putlog(QLOG_ERROR | QLOG_MODULE, "failed to load %s", library.c_str());
    // A plug-in that was not ready is unloaded only after its section file is no longer current.
    module_unload(handle, entry, sections_before);
    return false;
}

void modules_load() {
    // DirCloser closes the directory on every return.
    std::unique_ptr<DIR, DirCloser> dir(opendir(moduledir.c_str()));
    if (!dir) {
        // No plug-in installed and none asked for with -m: nothing to report.
        if (errno == ENOENT && moduledir == default_moduledir) {
            putlog(QLOG_DEBUG | QLOG_MODULE, "no module directory %s: no plug-ins loaded", moduledir.c_str());
            return;
        }
        putlog(QLOG_ERROR | QLOG_MODULE, "cannot read module directory %s: %s", moduledir.c_str(), strerror(errno));
        return;
    }
    std::string untrusted;
    // The directory as a whole is refused here. Each library is checked again in module_load.
    if (!trusted_directory(moduledir, untrusted)) {
        putlog(QLOG_ERROR | QLOG_MODULE | QLOG_SECURITY, "module directory %s refused: %s", moduledir.c_str(),
               untrusted.c_str());
        return;
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view file_name = entry->d_name;
        // Skipping "." and ".." here keeps them out of module_files.
        if (file_name == "." || file_name == "..") continue;
        std::optional<ModuleFiles> files = module_files(moduledir, file_name);
        if (!files) continue;
        if (!module_name_acceptable(files->name)) {
            putlog(QLOG_ERROR | QLOG_MODULE, "module %s skipped: a module name must not be empty "
                   "nor contain \"/\" or \"..\"", files->library.c_str());
            continue;
        }
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file is loaded. A directory named
        // "x.so" is skipped.
        if (stat(files->library.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // The result is ignored: a plug-in that fails does not stop the rest of the directory from
        // loading.
        module_load(files->name, files->library, files->section_file);
    }
}
