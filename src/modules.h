// Extension points of the request flow: processors by stage, hooks at fixed
// points and handlers for URL schemes, plus the loader of plug-in shared
// objects from the module directory. The registries are filled during
// start-up, before any worker thread exists, and read without locks after.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CONNECTION_T;
class Filebuf;

// Processor stages; the buffer each receives is the caller's.
enum ProcessorStage : int {
    STAGE_REQUEST_CHECK = 0,     // no buffer; 1: answered or blocked
    STAGE_REQUEST_MODIFY = 1,    // request body; 1: a response was produced
    STAGE_RESPONSE_CHECK = 2,    // response body; 1: blocked
    STAGE_RESPONSE_MODIFY = 3,   // response body; every processor runs
    STAGE_BUFFER_CHECK = 4,      // no buffer; 1: the response must be buffered
    STAGE_REQUEST_HEADER = 5,    // raw request header text; every processor runs
    STAGE_RESPONSE_HEADER = 6,   // raw response header text; every processor runs
    STAGE_AUTHENTICATION = 7,    // request body; 1: a response was produced
};

// Hook points; a hook that returns 1 ends the walk.
enum HookPoint : int {
    HOOK_CONFIG_LOADED = 0,       // NULL, NULL
    HOOK_RESPONSE_BODY = 1,       // connection, response body
    HOOK_RESPONSE_PROCESSED = 2,  // connection, response body
    HOOK_REQUEST_PARSED = 3,      // connection, NULL
};

using processor_fn = int (*)(CONNECTION_T*, Filebuf*);
using hook_fn = int (*)(void*, void*);
using protocol_fn = int (*)(CONNECTION_T*);

class Processors {
public:
    struct Entry {
        int stage;
        processor_fn fn;
    };
    // 1 added at the end; 0 when the function is already registered under
    // any stage (or is null).
    int Add(processor_fn fn, int stage);
    // 1 when the first entry with that function was erased, 0 when none.
    int Remove(processor_fn fn);
    // Calls the stage's processors in registration order; stages 0, 1, 2, 4
    // and 7 stop at the first result 1. The last called result, 0 if none.
    int Execute(int stage, CONNECTION_T* connection, Filebuf* buffer) const;
    // Whether any processor is registered for the stage.
    bool Any(int stage) const;
    static bool stage_stops(int stage);
    // Erases every entry whose function lies in the shared object loaded at
    // `object_base`; returns how many.
    int RemoveObject(const void* object_base);
    const std::vector<Entry>& entries() const { return list; }

private:
    std::vector<Entry> list;
};

class Hooks {
public:
    struct Entry {
        int hook;
        hook_fn fn;
    };
    int Add(hook_fn fn, int hook);
    int Remove(hook_fn fn);
    // Calls the hook's functions in registration order, stopping at the
    // first result 1. The last called result, 0 if none.
    int Execute(int hook, void* a, void* b) const;
    int RemoveObject(const void* object_base);
    const std::vector<Entry>& entries() const { return list; }

private:
    std::vector<Entry> list;
};

class Protocols {
public:
    struct Entry {
        std::string scheme;
        protocol_fn fn;
    };
    int Add(protocol_fn fn, const std::string& scheme);
    int Remove(protocol_fn fn);
    // The first handler whose scheme equals `scheme` exactly (case matters);
    // its result, or -1 when no handler takes the scheme.
    int Execute(std::string_view scheme, CONNECTION_T* connection) const;
    int RemoveObject(const void* object_base);
    const std::vector<Entry>& entries() const { return list; }

private:
    std::vector<Entry> list;
};

extern Processors processors;
extern Hooks hooks;
extern Protocols protocols;

// The files a module directory entry stands for: "libfoo.so" and "foo.so"
// are module "foo" with entry point "foo_load" and section file "foo.xml".
struct ModuleFiles {
    std::string name;
    std::string library;       // directory + file name
    std::string section_file;  // directory + name + ".xml"
};
// nullopt when the entry's text after its last '.' is not exactly "so".
std::optional<ModuleFiles> module_files(std::string_view directory, std::string_view file_name);
// A module name that stays inside the module directory: not empty, no '/'
// and no "..".
bool module_name_acceptable(std::string_view name);

// Loads every plug-in of `moduledir` in directory order (once, by config()).
void modules_load();
// Loads one plug-in and runs its entry point with its own section file
// current. True when the entry point reported the plug-in ready.
bool module_load(const std::string& name, const std::string& library,
                 const std::string& section_file);
