// Sections, items, the section file and loading and saving the
// configuration file.
#include "section.h"
#include "document_time.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "globals.h"
#include "lock_check.h"
#include "log.h"
#include "sync_state.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// This maps each section name to the section that registered it last. The constructor adds the
// entry and the destructor removes it.
std::map<std::string, Section*> Section::map;
// This is shared by every Item and copy, so ids start at 1 and are never reused while the process
// runs.
std::atomic<int> Item::count{0};

tinyxml2::XMLDocument* sectionxml = nullptr;
std::unique_ptr<tinyxml2::XMLDocument> document;
// This guards document and the apply/save paths that replace or rebuild it; DocumentLock is how
// this file takes it.
pthread_mutex_t documentlock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The main section file; sectionxml points at it except while a plug-in
// constructs its sections.
std::unique_ptr<XMLDocument> main_section_document;
// Stand-ins created by sections_create_plain().
std::vector<std::unique_ptr<PlainSection>> plain_sections;

// The lock count rises after the mutex is taken and falls before it is released, the same order
// the Section locks use.
struct DocumentLock {
    DocumentLock() {
        pthread_mutex_lock(&documentlock);
        lock_count_add(1);
    }
    ~DocumentLock() {
        lock_count_add(-1);
        pthread_mutex_unlock(&documentlock);
    }
    DocumentLock(const DocumentLock&) = delete;
    DocumentLock& operator=(const DocumentLock&) = delete;
};

struct SectionDefinition {
    std::string comment, desc;
    bool enabled = true;
    FieldVector globals;
    std::vector<Subsection> subsections;
};

// Each child of <select> is a named choice list and each of its children is one choice named after
// its element. A choice without <comment> shows its name, and one without "value" starts
// unselected. A repeated list name is cleared, so the last declaration wins; a null select gives
// no lists.
ChoiceLists choice_lists_read(const XMLElement* select) {
    ChoiceLists lists;
    if (!select) return lists;
    for (const XMLElement* list = select->FirstChildElement(); list;
         list = list->NextSiblingElement()) {
        StringSelectVector& choices = lists[list->Name()];
        choices.clear();
        for (const XMLElement* c = list->FirstChildElement(); c; c = c->NextSiblingElement()) {
            StringSelect choice;
            choice.name = c->Name();
            choice.comment = c->FirstChildElement("comment")
                                 ? xml_required_text(c, "comment", true)
                                 : choice.name;
            choice.selected = xml_optional_flag(c, "value", false);
            choice.desc = xml_child_text(c, "desc");
            choices.push_back(std::move(choice));
        }
    }
    return lists;
}

// Reads one section's declaration; SectionFileError on any fault.
SectionDefinition definition_read(const XMLElement* element) {
    SectionDefinition def;
    const std::string name = element->Name();
    def.comment = xml_required_text(element, "comment", true);
    def.desc = xml_required_text(element, "desc", true);
    def.enabled = xml_optional_flag(element, "enabled", true);
    // Choice lists are read before globals and templates, since those fields take their select
    // choices from them.
    const ChoiceLists lists = choice_lists_read(element->FirstChildElement("select"));
    const XMLElement* global = element->FirstChildElement("global");
    if (!global) throw SectionFileError(xml_element_path(element) + ": missing <global>");
    def.globals.parse(global, lists);

    std::map<std::string, FieldVector> templates;
    if (const XMLElement* t = element->FirstChildElement("template")) {
        for (const XMLElement* one = t->FirstChildElement(); one; one = one->NextSiblingElement())
            templates[one->Name()] = FieldVector(one, lists);
    }
    if (const XMLElement* s = element->FirstChildElement("subsection")) {
        for (const XMLElement* one = s->FirstChildElement(); one; one = one->NextSiblingElement()) {
            Subsection sub;
            sub.section_name = name;
            sub.name = one->Name();
            sub.comment = xml_required_text(one, "comment", true);
            const std::string template_name = xml_required_text(one, "template", true);
            sub.desc = xml_required_text(one, "desc", true);
            sub.enabled = xml_optional_flag(one, "enabled", true);
            auto found = templates.find(template_name);
            // A subsection whose template is not declared keeps an empty templ, so its Items carry
            // no fields.
            if (found != templates.end()) sub.templ = found->second;
            def.subsections.push_back(std::move(sub));
        }
    }
    return def;
}

const XMLElement* section_file_root(const XMLDocument* doc) {
    const XMLElement* root = doc ? doc->FirstChildElement("section") : nullptr;
    // A null document and a document without <section> both end here with the same error.
    if (!root) throw SectionFileError("no <section> root element");
    return root;
}

}  // namespace

// Fields start as copies of the subsection template and are then loaded from cursor. A field whose
// load throws ConfigError gets its template value back and is marked inactive, and the other
// fields still load. A null cursor leaves every field at its template value.
Item::Item(const Subsection& subsection, const XmlElement* cursor)
    : section_name(subsection.section_name), subsection_name(subsection.name),
      id(++count), fields(subsection.templ) {
    if (!cursor) return;
    for (Field& field : fields) {
        Field before = field;
        try {
            field.load(*cursor);
        } catch (const ConfigError&) {
            field = std::move(before);
            field.active = false;
        }
    }
}

// A copy takes a new id, so item_get can tell it apart from the original.
Item::Item(const Item& other)
    : section_name(other.section_name), subsection_name(other.subsection_name),
      id(++count), fields(other.fields) {}

// An empty Pattern accepts anything, so a name-only search returns true for the first field with a
// matching name. A secret field can still match by name alone.
bool Item::match(const Pattern& name, const Pattern& value) const {
    for (const Field& field : fields) {
        if (name && !name(field.name)) continue;
        // A secret's text is never matched: a search would reveal it.
        if (value && (field.secret || !value(field.string_value))) continue;
        return true;
    }
    return false;
}

Section::Section(const std::string& section_name, int kind) : lock_kind(kind), name(section_name) {
    putlog(QLOG_DEBUG | QLOG_MODULE, "Validating Section: %s", name.c_str());
    // sectionxml must already point at a loaded section file; section_file_root throws on null.
    const XMLElement* element = section_file_root(sectionxml)->FirstChildElement(name.c_str());
    if (!element) throw SectionFileError("section " + name + " is not declared in the section file");
    SectionDefinition def = definition_read(element);
    comment = std::move(def.comment);
    desc = std::move(def.desc);
    enabled = def.enabled;
    globals = std::move(def.globals);
    subsections = std::move(def.subsections);
    pthread_rwlock_init(&rwlock, nullptr);
    pthread_mutex_init(&mutex, nullptr);
    // Registration comes after the declaration has been read, so a constructor that throws leaves
    // map unchanged. A later section with the same name takes over the entry, and the destructor
    // then leaves that entry alone.
    map[name] = this;
}

Section::~Section() {
    auto it = map.find(name);
    if (it != map.end() && it->second == this) map.erase(it);
    pthread_rwlock_destroy(&rwlock);
    pthread_mutex_destroy(&mutex);
}

bool Section::validate(const SectionStage&, std::string&) const { return true; }

// Every section lock is counted for the running fiber (lock_count_add):
// none may be held where a fiber parks.
void Section::read_lock() const {
    // With the mutex kind, readers and writers take the same mutex, so readers also exclude one
    // another.
    if (lock_kind == SECTION_LOCK_MUTEX) pthread_mutex_lock(&mutex);
    else pthread_rwlock_rdlock(&rwlock);
    lock_count_add(1);
}

void Section::write_lock() const {
    if (lock_kind == SECTION_LOCK_MUTEX) pthread_mutex_lock(&mutex);
    else pthread_rwlock_wrlock(&rwlock);
    lock_count_add(1);
}

bool Section::timed_write_lock(int seconds) const {
    struct timespec deadline {};
    // pthread timed locks wait until an absolute CLOCK_REALTIME time, so the deadline is now plus
    // seconds. The lock is counted only when it was acquired.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    const bool had = lock_kind == SECTION_LOCK_MUTEX ? pthread_mutex_timedlock(&mutex, &deadline) == 0
                                                     : pthread_rwlock_timedwrlock(&rwlock, &deadline) == 0;
    if (had) lock_count_add(1);
    return had;
}

// The count falls before the release, mirroring read_lock and write_lock.
void Section::unlock() const {
    lock_count_add(-1);
    if (lock_kind == SECTION_LOCK_MUTEX) pthread_mutex_unlock(&mutex);
    else pthread_rwlock_unlock(&rwlock);
}

void Section::mutex_lock() const {
    QR_ASSERT(lock_kind == SECTION_LOCK_MUTEX);
    pthread_mutex_lock(&mutex);
    lock_count_add(1);
}

int Section::cond_wait(pthread_cond_t* condition) const {
    QR_ASSERT(lock_kind == SECTION_LOCK_MUTEX);
    // pthread_cond_wait releases the mutex while waiting and takes it back before returning, so
    // the lock count stays as it was.
    return pthread_cond_wait(condition, &mutex);
}

int Section::cond_timedwait(pthread_cond_t* condition, const struct timespec* deadline) const {
    QR_ASSERT(lock_kind == SECTION_LOCK_MUTEX);
    return pthread_cond_timedwait(condition, &mutex, deadline);
}

// Every overload narrows to int under the read lock; values outside int range do not keep their
// value, for example uint32_t 3000000000.
int Section::atomic_read(const int32_t* value) const {
    SectionReadLock lock(*this);
    return static_cast<int>(*value);
}

int Section::atomic_read(const uint32_t* value) const {
    SectionReadLock lock(*this);
    return static_cast<int>(*value);
}

int Section::atomic_read(const int64_t* value) const {
    SectionReadLock lock(*this);
    return static_cast<int>(*value);
}

int Section::atomic_read(const uint64_t* value) const {
    SectionReadLock lock(*this);
    return static_cast<int>(*value);
}

std::string Section::name_get() const {
    SectionReadLock lock(*this);
    return name;
}

std::string Section::comment_get() const {
    SectionReadLock lock(*this);
    return comment;
}

bool Section::is_enabled() const {
    SectionReadLock lock(*this);
    return enabled;
}

// This searches without a lock and returns a pointer into subsections.
Subsection* Section::subsection_get(std::string_view subsection_name) {
    for (Subsection& sub : subsections)
        if (sub.name == subsection_name) return &sub;
    return nullptr;
}

// This is a linear search through every subsection's items; an unknown id throws ConfigError.
Section::ItemPosition Section::item_iterator_get(int id) {
    for (Subsection& sub : subsections)
        for (auto it = sub.items.begin(); it != sub.items.end(); ++it)
            if (it->id == id) return {&sub, it};
    throw ConfigError();
}

Item& Section::item_get(int id) { return *item_iterator_get(id).position; }

SectionStage Section::stage(XMLDocument* doc, int reset) {
    XmlElement cursor(doc, name);  // ConfigError when the section is missing
    SectionStage staged;
    staged.section = this;
    staged.reset = reset;
    {
        // Only the copy of the current globals is taken under the lock. Loading the new values
        // onto it happens outside the lock, and the section is not changed until commit.
        SectionReadLock lock(*this);
        staged.globals = globals;
    }
    for (Field& field : staged.globals) field.load(cursor);
    staged.items.resize(subsections.size());
    for (size_t i = 0; i < subsections.size(); ++i) {
        // Templates are fixed after start-up: no lock needed to read them.
        for (XmlElement item(doc, name, subsections[i].name); item.full(); item.next())
            staged.items[i].emplace_back(subsections[i], &item);
    }
    return staged;
}

void Section::commit(SectionStage&& staged) {
    // Under the write lock, reset drops the old items; otherwise the staged items are appended
    // after them. splice moves the list nodes, leaving the staged lists empty. update() runs while
    // the write lock is still held.
    SectionWriteLock lock(*this);
    globals = std::move(staged.globals);
    for (size_t i = 0; i < subsections.size() && i < staged.items.size(); ++i) {
        if (staged.reset) subsections[i].items.clear();
        subsections[i].items.splice(subsections[i].items.end(), staged.items[i]);
    }
    update();
}

void Section::load(XMLDocument* doc, int reset) {
    // This is the stage, validate and commit order for one section; a refusal throws before
    // anything changes.
    SectionStage staged = stage(doc, reset);
    std::string error;
    if (!validate(staged, error)) throw ConfigValueError("section " + name + ": " + error);
    commit(std::move(staged));
}

// The document must have a <quillrook> root. The section's element is created if missing, then
// emptied and rewritten: globals first, then one child per item, named after its subsection.
void Section::save(XMLDocument* doc) const {
    XMLElement* root = doc ? doc->FirstChildElement("quillrook") : nullptr;
    QR_ASSERT(root != nullptr);
    SectionReadLock lock(*this);
    XMLElement* element = root->FirstChildElement(name.c_str());
    if (!element) element = root->InsertNewChildElement(name.c_str());
    element->DeleteChildren();
    globals.save(element);
    for (const Subsection& sub : subsections) {
        for (const Item& item : sub.items)
            item.fields.save(element->InsertNewChildElement(sub.name.c_str()));
    }
}

// The sync time never stays the same or goes back. Example: if before is 100, a clock reading of
// 100 gives 101 and a reading of 105 gives 105. A failed compare_exchange reloads before and
// retries.
void document_changed() {
    time_t before = documentsynctime.load();
    time_t after;
    do after = std::max(time(nullptr), before + 1);
    while (!documentsynctime.compare_exchange_weak(before, after));
    document_serial_advance();
}

// Each declaration is read only to find the first fault; the results are discarded.
int section_document_check(const XMLDocument& section_document, std::string& error) {
    try {
        const XMLElement* root = section_file_root(&section_document);
        for (const XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement())
            definition_read(e);
    } catch (const SectionFileError& e) {
        error = e.what();
        return -1;
    }
    return 0;
}

int section_file_load(const std::string& path, std::string& error) {
    std::unique_ptr<XMLDocument> doc = xml_document_new();
    // On failure main_section_document and sectionxml keep the previously loaded file.
    if (xml_document_load(*doc, path, error) != 0 || section_document_check(*doc, error) != 0) {
        putlog(QLOG_ERROR, "Error when parsing section.xml: %s", error.c_str());
        putlog(QLOG_WARNING, "Please correct errors in section.xml: %s", error.c_str());
        return -1;
    }
    main_section_document = std::move(doc);
    sectionxml = main_section_document.get();
    return 0;
}

int sections_create_plain() {
    int created = 0;
    const XMLElement* root = section_file_root(sectionxml);
    for (const XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        // Sections that already have a registered class are skipped; each remaining declaration
        // gets a PlainSection, and the count of those is returned.
        if (Section::map.count(e->Name())) continue;
        plain_sections.push_back(std::make_unique<PlainSection>(e->Name()));
        ++created;
    }
    return created;
}

void sections_destroy_plain() { plain_sections.clear(); }

std::unique_ptr<XMLDocument> (*config_url_read_hook)(const std::string& url, std::string& error) = nullptr;

bool config_path_is_url(std::string_view path) {
    const size_t scheme = path.find("://");
    return scheme != std::string_view::npos && scheme > 0 &&
           path.substr(0, scheme).find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") ==
               std::string_view::npos;
}

// Every selected section is staged and validated before any of them is committed, so a stage or
// validation error returns -1 with nothing changed. A section absent from the document throws
// ConfigError: it is skipped, listed in missing, and keeps its current settings. Sections are
// visited in map order, which is by name.
int config_document_apply(std::unique_ptr<XMLDocument> new_document, int reset,
                          std::string& error, const std::function<bool(const Section&)>& select,
                          std::vector<std::string>* missing) {
    if (!new_document || !new_document->FirstChildElement("quillrook")) {
        error = "no <quillrook> root element";
        return -1;
    }
    DocumentLock lock;
    std::vector<SectionStage> stages;
    for (auto& [section_name, section] : Section::map) {
        if (select && !select(*section)) continue;
        try {
            stages.push_back(section->stage(new_document.get(), reset));
        } catch (const ConfigError&) {
            if (missing) missing->push_back(section_name);
            continue;
        } catch (const ConfigValueError& e) {
            error = e.what();
            return -1;
        }
        std::string refused;
        if (!section->validate(stages.back(), refused)) {
            error = "section " + section_name + ": " + refused;
            return -1;
        }
    }
    // Whatever update() can refuse was checked by validate(); an exception
    // here is a fault of the section class, reported without stopping.
    int result = 0;
    // A commit that throws is logged, and the remaining sections are still committed. The document
    // is replaced even when the result is -1.
    for (SectionStage& staged : stages) {
        try {
            staged.section->commit(std::move(staged));
        } catch (const std::exception& e) {
            error = "section " + staged.section->name + ": " + e.what();
            putlog(QLOG_ERROR, "%s", error.c_str());
            result = -1;
        }
    }
    document = std::move(new_document);
    return result;
}

std::unique_ptr<XMLDocument> config_read(const std::string& path, std::string& error) {
    // Without a hook a URL yields null, with the reason in error.
    if (config_path_is_url(path)) {
        std::unique_ptr<XMLDocument> doc;
        if (config_url_read_hook) doc = config_url_read_hook(path, error);
        else error = "loading a configuration from a URL is not available";
        return doc;
    }
    struct stat st {};
    // Only a regular file is read; directories and missing paths fail here.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "couldn't stat " + path;
        return nullptr;
    }
    std::unique_ptr<XMLDocument> doc = xml_document_new();
    std::string parse_error;
    if (xml_document_load(*doc, path, parse_error) == 0) return doc;
    error = "Error when parsing " + path + ": " + parse_error;
    return nullptr;
}

int config_load_document(int reset, const std::string& path, std::unique_ptr<XMLDocument> doc, std::string& error) {
    bool in_force;
    {
        // The lock is released before config_document_apply, which takes documentlock itself.
        DocumentLock lock;
        in_force = document != nullptr;
    }
    if (doc && config_document_apply(std::move(doc), reset, error) == 0) {
        // Only a node that is not a slave advances the sync time and serial.
        if (!slave) document_changed();
        return 0;
    }
    // A null doc means config_read already set error, and that message is left without the path
    // prefix.
    if (doc) error = path + ": " + error;
    // At start-up nothing is in force: the caller refuses the start.
    if (in_force) putlog(QLOG_ERROR, "configuration not loaded, the one in force stays: %s", error.c_str());
    return -1;
}

int config_load(int reset, const std::string& path, std::string& error) {
    std::unique_ptr<XMLDocument> doc = config_read(path, error);
    return config_load_document(reset, path, std::move(doc), error);
}

// The caller must hold documentlock; both callers do. Without a document or a root, a fresh one is
// made with a declaration and an empty <quillrook> before every section saves into it.
void config_xml_build() {
    if (!document || !document->FirstChildElement("quillrook")) {
        document = xml_document_new();
        document->InsertEndChild(document->NewDeclaration());
        document->InsertEndChild(document->NewElement("quillrook"));
    }
    for (auto& entry : Section::map) entry.second->save(document.get());
}

std::string config_text_build() {
    DocumentLock lock;
    config_xml_build();
    return xml_document_print(*document);
}

int config_save(const std::string& path, std::string& error) {
    DocumentLock lock;
    config_xml_build();
    if (xml_document_save(*document, path, error) != 0) {
        putlog(QLOG_ERROR, "configuration not saved: %s", error.c_str());
        return -1;
    }
    // The sync time advances only after the file was written successfully.
    document_changed();
    return 0;
}
