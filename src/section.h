// Sections of the policy, their subsections and rules (Items), the section
// file that declares them and the configuration file that holds their
// values. Loading validates a whole document in a staging copy before any
// section changes, so a broken document is refused and never half-applied.
//
// Lock order: documentlock, then one section lock at a time, then the
// suggestion collector's lock. The document time (documentsynctime) is an
// atomic and needs no lock.
#pragma once

#include <pthread.h>
#include <tinyxml2.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "field.h"
#include "xml.h"

class CGIMap;
struct EditorView;
struct Subsection;

// One rule: a copy of its subsection's template with this rule's values.
class Item {
public:
    // A new rule from the subsection's template, loaded from the cursor's
    // current element when a cursor is given. A field whose optional
    // element or `active` attribute is broken keeps its template state;
    // a malformed value throws ConfigValueError.
    explicit Item(const Subsection& subsection, const XmlElement* cursor = nullptr);
    // A copy is a new rule with a new id.
    Item(const Item& other);
    // Moving keeps the rule (and its id).
    Item(Item&& other) noexcept = default;
    Item& operator=(const Item&) = delete;
    Item& operator=(Item&&) = delete;

    int id_get() const { return id; }

    using Pattern = std::function<bool(const std::string&)>;
    // Some field's name matches `name` and its text matches `value`; an
    // empty pattern matches everything.
    bool match(const Pattern& name, const Pattern& value) const;

    // The web editor (editor.cpp): reads the rule's fields from a form (all
    // or nothing; the messages of the malformed fields), and the rule's
    // read-only table with its edit links.
    std::vector<std::string> read(CGIMap& vars);
    void display(std::string& page, bool with_moves, const EditorView& view) const;

    std::string section_name, subsection_name;
    int id;
    FieldVector fields;

    // Ids are unique for the life of the process and never reused.
    static std::atomic<int> count;
};

struct Subsection {
    bool enabled = true;
    std::string section_name, name, comment, desc;
    std::list<Item> items;  // in evaluation order
    FieldVector templ;      // the fields of its Items, with their defaults
};

class Section;

// A section's new state read from a document, not yet in force.
struct SectionStage {
    Section* section = nullptr;
    int reset = 0;
    FieldVector globals;
    std::vector<std::list<Item>> items;  // new rules, one list per subsection
};

class Section {
public:
    enum LockKind : int { SECTION_LOCK_RW = 0, SECTION_LOCK_MUTEX = 1 };

    // Reads the section's declaration from the current section file and
    // enters the section in Section::map. Throws SectionFileError when the
    // declaration is missing or malformed (nothing is registered then).
    Section(const std::string& name, int lock_kind);
    virtual ~Section();
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    // Rebuilds the section's own rule records from its Items; called with
    // the write lock held.
    virtual void update() = 0;
    // Checks a staged state before anything changes; a false result refuses
    // the whole load with `error`. Classes whose update() can reject
    // values (patterns that do not compile, ...) check them here.
    virtual bool validate(const SectionStage& stage, std::string& error) const;

    // Every section by name; filled at start-up, read without a lock.
    static std::map<std::string, Section*> map;

    // Reads the section's element of `document` into a staged copy.
    // ConfigError: the element is missing (or an optional global field is
    // broken): the section is to be left as it is. ConfigValueError: a value
    // is malformed, or the document has no <quillrook> root; the message
    // says which.
    SectionStage stage(tinyxml2::XMLDocument* document, int reset);
    // Puts a staged state in force under the write lock and runs update().
    // With `reset` the rules are replaced, otherwise appended.
    void commit(SectionStage&& staged);
    // stage(), validate() and commit() for this section alone. Throws as
    // stage() does, and ConfigValueError when validate() refuses.
    void load(tinyxml2::XMLDocument* document, int reset);
    // Rewrites the section's element of `document` (created when missing).
    void save(tinyxml2::XMLDocument* document) const;

    void read_lock() const;
    void write_lock() const;
    // write_lock() waiting at most `seconds`; false when it was not had.
    bool timed_write_lock(int seconds) const;
    void unlock() const;
    // Mutex-kind sections only: their threads wait on conditions of their own.
    void mutex_lock() const;
    int cond_wait(pthread_cond_t* condition) const;
    int cond_timedwait(pthread_cond_t* condition, const struct timespec* deadline) const;
    int atomic_read(const int32_t* value) const;
    int atomic_read(const uint32_t* value) const;
    int atomic_read(const int64_t* value) const;
    int atomic_read(const uint64_t* value) const;

    std::string name_get() const;
    std::string comment_get() const;
    bool is_enabled() const;

    Subsection* subsection_get(std::string_view subsection_name);
    struct ItemPosition {
        Subsection* subsection;
        std::list<Item>::iterator position;
    };
    // The rule with that id in any subsection; ConfigError when none.
    ItemPosition item_iterator_get(int id);
    Item& item_get(int id);

    // The web editor (editor.cpp): the section page, the rule form (or the
    // messages of a refused change), and the actions on globals and rules.
    void interface(std::string& page, CGIMap& vars, const EditorView& view,
                   const std::vector<std::string>& errors);
    void interface_dialog(std::string& page, CGIMap& vars, const EditorView& view,
                          const std::vector<std::string>& errors);
    std::vector<std::string> interface_action(CGIMap& vars);

    const int lock_kind;
    bool enabled = true;
    std::string name;
    std::string comment;
    std::string desc;
    FieldVector globals;
    std::vector<Subsection> subsections;

private:
    mutable pthread_rwlock_t rwlock;
    mutable pthread_mutex_t mutex;
};

// Scoped section locks.
class SectionReadLock {
public:
    explicit SectionReadLock(const Section& section) : section_(section) { section_.read_lock(); }
    ~SectionReadLock() { section_.unlock(); }
    SectionReadLock(const SectionReadLock&) = delete;
    SectionReadLock& operator=(const SectionReadLock&) = delete;

private:
    const Section& section_;
};

class SectionWriteLock {
public:
    explicit SectionWriteLock(const Section& section) : section_(section) { section_.write_lock(); }
    ~SectionWriteLock() { section_.unlock(); }
    SectionWriteLock(const SectionWriteLock&) = delete;
    SectionWriteLock& operator=(const SectionWriteLock&) = delete;

private:
    const Section& section_;
};

// Stand-in for a section no class has been written for yet: it keeps its
// globals and rules, loads and saves them, and builds nothing from them.
class PlainSection : public Section {
public:
    explicit PlainSection(const std::string& name) : Section(name, SECTION_LOCK_RW) {}
    void update() override {}
};

// The section file in force: the main one, or a plug-in's own while its
// entry point constructs its sections.
extern tinyxml2::XMLDocument* sectionxml;
// The configuration document, guarded by documentlock.
extern std::unique_ptr<tinyxml2::XMLDocument> document;
extern pthread_mutex_t documentlock;

// Parses `document` as a section file and checks every section declared in
// it. 0 when it is sound, else -1 with the first fault in `error`.
int section_document_check(const tinyxml2::XMLDocument& section_document, std::string& error);
// Reads, checks and installs the main section file. 0 or -1 with the
// parser's or the check's message; the previous section file stays then.
int section_file_load(const std::string& path, std::string& error);
// Constructs a PlainSection for every section of the current section file
// that no class has registered yet; returns how many (SectionFileError when
// no section file is loaded). They live until
// sections_destroy_plain() (tests) or the end of the process.
int sections_create_plain();
void sections_destroy_plain();

// Loads the configuration file at `path` into every section (reset non-zero:
// rules replaced; 0: appended). The whole document is validated first; on
// any fault nothing changes and -1 is returned with the parser's or the
// field's message. 0 on success.
int config_load(int reset, const std::string& path, std::string& error);
// Whether a configuration path is a URL ("scheme://...").
bool config_path_is_url(std::string_view path);
// Reads a configuration document named by a URL; installed at start-up by
// the synchronisation module (null: URLs are refused).
extern std::unique_ptr<tinyxml2::XMLDocument> (*config_url_read_hook)(const std::string& url, std::string& error);
// The two halves of config_load: reading and parsing the file or URL (null
// with the reason), and loading the parsed document (a null one only
// reports the reason read gave).
std::unique_ptr<tinyxml2::XMLDocument> config_read(const std::string& path, std::string& error);
int config_load_document(int reset, const std::string& path, std::unique_ptr<tinyxml2::XMLDocument> doc,
                         std::string& error);
// Loads an already parsed document the same way and makes it the
// configuration document. `select` limits the sections taken (all when
// empty); sections the document lacks keep their state and, when `missing`
// is given, are listed there.
int config_document_apply(std::unique_ptr<tinyxml2::XMLDocument> new_document, int reset,
                          std::string& error,
                          const std::function<bool(const Section&)>& select = {},
                          std::vector<std::string>* missing = nullptr);
// Saves every section into the configuration document (elements of
// sections no object owns are kept) and writes it to `path`. 0 or -1 with
// the reason.
int config_save(const std::string& path, std::string& error);
// Saves every section into the document; the caller holds documentlock.
void config_xml_build();
// Saves every section into the document and returns the document's text,
// for callers that write the file themselves.
std::string config_text_build();
