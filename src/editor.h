// The configuration editor of the web interface: section pages, rule forms,
// the actions on rules, and the auto-complete suggestion lists.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

class CGIMap;
class StringList;

// What the editor's pages need besides the request variables.
struct EditorView {
    // A hidden variable the interface requires on every form post and
    // action link (its per-session token); an empty name adds nothing.
    std::string guard_name, guard_value;
    // Runs of this many characters without a space are broken in rule
    // displays; 0 breaks nothing.
    int line_length = 0;

    // The hidden input for a form.
    std::string hidden() const;
    // "&amp;name=value" for a link.
    std::string query() const;
};

// Appends the editor for the request's variables to `page`.
void config_editor_page(std::string& page, CGIMap& vars);
// The same with the interface's form token carried by every form and link.
void config_editor_page(std::string& page, CGIMap& vars, const std::string& guard_name,
                        const std::string& guard_value);

// Appends the script element that declares every suggestion list.
void print_magic_suggest(std::string& page);

// The auto-complete lists: list name -> sorted distinct strings. Fed while
// a configuration loads and when a form's string list is read; never shrunk.
// Its lock is taken innermost, after any section lock.
class MagicSuggest {
public:
    // Adds the strings (one leading "!" removed; empty ones skipped).
    void add_to_list(const std::string& name, const StringList& strings);
    // A script element declaring each list, every string offered plainly
    // and negated.
    void print_lists(std::string& page) const;

private:
    mutable std::mutex lock;
    std::map<std::string, std::set<std::string>> lists;
};

// The process-wide collector.
MagicSuggest& magic_suggest();
void add_magic_suggest(const std::string& name, const StringList& strings);

// A list name usable as a script variable name.
bool suggest_list_name_valid(const std::string& name);
