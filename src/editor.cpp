// The configuration editor: every section is edited through one generic
// form driven by the section file. Changes act at once (the section's
// update() runs) and reach the disk only through the interface's save page.
//
// Every value put into a page goes through the escaping toolkit for its
// context; secret fields are never written into a page at all.
#include "editor.h"
#include "document_time.h"

#include <ctime>
#include <iterator>
#include <memory>

#include "cgimap.h"
#include "escape.h"
#include "field.h"
#include "general.h"
#include "globals.h"
#include "interface.h"
#include "log.h"
#include "misc.h"
#include "regexp.h"
#include "section.h"

namespace {

// Returned as the only error when a posted id is not a plain number or names no rule. editor_page
// then shows it in the dialog when a subsection was posted, otherwise on the section page.
const char* const kNoSuchEntry = "Entry ID doesn't exist";

// The collector sees the strings of every suggestion-backed list as the
// configuration loads.
[[maybe_unused]] const bool suggestion_sink_registered = (field_suggestion_sink_set(&add_magic_suggest), true);

// Form variable names are "F", then the field's position in its FieldVector, then an optional
// suffix. For example, index 3 with suffix "_2" gives "F3_2". dialog_display writes these names
// and read looks them up, so both must build them the same way.
std::string field_var(int index, const std::string& suffix = "") {
    return "F" + std::to_string(index) + suffix;
}

// onMouseOver/onMouseOut attributes of a pop-up help: the texts are script
// strings inside an HTML attribute, and the tooltip shows them as text.
std::string tooltip(std::string_view title, std::string_view text) {
    // The texts are script-escaped first, so quotes and backslashes cannot end the script string.
    // The result is then HTML-escaped, because the script sits inside a double-quoted attribute.
    // The browser undoes the HTML layer before running the script, so the order of the two calls
    // matters.
    return " onmouseover=\"EnterContent('" + html_escape(js_escape(title)) + "','" +
           html_escape(js_escape(text)) + "'); Activate();\" onmouseout=\"deActivate();\"";
}

std::string hidden_input(std::string_view name, std::string_view value) {
    return "<input type=\"hidden\" name=\"" + html_escape(name) + "\" value=\"" + html_escape(value) + "\">";
}

std::string error_list(const std::vector<std::string>& errors) {
    // Each error is escaped, since errors carry field comments and messages returned by a
    // section's validate.
    std::string out = "<span style=\"color: rgb(102, 0, 0)\"><ul>";
    for (const std::string& error : errors) out += "<li>" + html_escape(error) + "</li>";
    return out + "</ul></span>";
}

// A rule id as the forms send it: a plain decimal number.
bool id_parse(const std::string& text, int& id) {
    // Digits only, so empty text, signs, spaces and hex are refused before conversion. A
    // ConfigError thrown by the checked conversion also counts as "not an id" rather than escaping
    // to the caller.
    try {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
        id = string_to_int_checked(text);
        return true;
    } catch (const ConfigError&) {
        return false;
    }
}

// Rows alternate between these two classes; callers decide when to flip.
std::string row_class(bool odd) { return odd ? "entryfieldodd" : "entryfieldeven"; }

// ---- form controls ---------------------------------------------------------

void text_input(std::string& page, const std::string& name, const std::string& value, int size,
                const std::string& width) {
    // Only the value is escaped here. The name and width come from field_var and numbers built by
    // the callers.
    page += "<input type=\"text\" class=\"textfield\" name=\"" + name + "\" value=\"" + html_escape(value) +
            "\" size=\"" + std::to_string(size) + "\" style=\"width: " + width + "\">";
}

// One radio button or checkbox with its label, as the check lists show them.
void check_item(std::string& page, const std::string& type, const std::string& name, const std::string& id,
                const std::string& value, bool checked, const std::string& label, const std::string& help) {
    // The id ties the label to its input, so clicking the label toggles the control. The label
    // text is escaped both for the tooltip script and for the visible span.
    page += "<div class=\"fieldCont\"><div class=\"fieldunit\"><input type=\"" + type + "\" name=\"" +
            html_escape(name) + "\" id=\"" + html_escape(id) + "\" value=\"" + html_escape(value) + "\"" +
            (checked ? " checked" : "") + "><div class=\"fieldName\"><label for=\"" + html_escape(id) +
            "\"><span" + tooltip(label, help) + ">" + html_escape(label) + "</span></label></div></div></div>";
}

void bool_control(std::string& page, const Field& f, int index) {
    // Only "true" or "TRUE" shows Yes; any other stored text, including empty, preselects No. The
    // radio ids are the index plus "y" or "n", e.g. "4y".
    const bool on = f.string_value == "true" || f.string_value == "TRUE";
    const std::string n = std::to_string(index);
    page += "<div class=\"checklist\">";
    check_item(page, "radio", field_var(index), n + "y", "true", on, "Yes", "Enable");
    check_item(page, "radio", field_var(index), n + "n", "false", !on, "No", "Disable");
    page += "</div>";
}

// With many, each choice is a checkbox named F<index>_<choice name> with value "on", which
// read_select_many reads back. Otherwise all radios share F<index> and post the choice name, which
// read_select_one reads. Ids are "<index>_<choice position>", e.g. "2_0".
void choices_control(std::string& page, const Field& f, int index, bool many) {
    page += "<div class=\"checklist\">";
    for (size_t i = 0; i < f.choices.size(); ++i) {
        const StringSelect& c = f.choices[i];
        const std::string id = std::to_string(index) + "_" + std::to_string(i);
        if (many)
            check_item(page, "checkbox", field_var(index, "_" + c.name), id, "on", c.selected, c.comment, c.desc);
        else
            check_item(page, "radio", field_var(index), id, c.name, c.selected, c.comment, c.desc);
    }
    page += "</div>";
}

// chosen is compared with each position. A negative or too-large value marks no option, and the
// browser then shows the first one.
void select_control(std::string& page, const std::string& name, const StringSelectVector& choices, int chosen) {
    page += "<select name=\"" + name + "\">";
    for (size_t i = 0; i < choices.size(); ++i)
        page += "<option value=\"" + html_escape(choices[i].name) + "\"" +
                (static_cast<int>(i) == chosen ? " selected" : "") + ">" + html_escape(choices[i].comment) +
                "</option>";
    page += "</select>";
}

void int_range_control(std::string& page, const Field& f, int index) {
    // A stored "lo,hi" string is split on the comma and used only when it has exactly two parts.
    // For example, "10,20" shows 10 and 20. Any other shape falls back to int_value and
    // second_value.
    const StringList parts(f.string_value, ",");
    const std::string first = parts.size() == 2 ? parts[0] : std::to_string(f.int_value);
    const std::string second = parts.size() == 2 ? parts[1] : std::to_string(f.second_value);
    const std::string width = std::to_string(f.input_size) + "ex";
    text_input(page, field_var(index), first, f.input_size, width);
    page += " to ";
    text_input(page, field_var(index, "_2"), second, f.input_size, width);
}

// A list with suggestions: the widget takes the current strings through its
// value option and posts one input per string.
void suggest_control(std::string& page, const Field& f, int index) {
    const std::string var = field_var(index);
    const std::string n = std::to_string(index);
    // The suggestion list's name comes from the first default choice. The caller has checked it
    // with suggest_list_name_valid, so it can be written raw as a script identifier.
    const std::string& list = f.default_choices[0].name;
    page += "<input type=\"text\" id=\"" + var + "\" name=\"" + var + "\" size=\"100\">";
    page += "<script type=\"text/javascript\">\nvar value_of_" + n + " = [";
    for (size_t i = 0; i < f.string_list.size(); ++i) {
        if (i) page += ",";
        // Each current string becomes a double-quoted script string, escaped for that context.
        page += "\"" + js_escape(f.string_list[i]) + "\"";
    }
    // If print_magic_suggest did not define the list variable, it is declared here as an empty
    // array, so the widget always gets an array as its data.
    page += "];\nvar " + list + " = (typeof " + list + " === \"undefined\") ? [] : " + list + ";\n";
    // Both renderers pass a suggestion's name through jQuery's text() and read back html(). Names
    // therefore appear as text, never as markup.
    page += "$('#" + var + "').magicSuggest({data: " + list + ", value: value_of_" + n +
            ", resultAsString: true, expandOnFocus: true, hideTrigger: true, name: '" + var +
            "', renderer: function(d) { return $('<div/>').text(d.name).html(); }"
            ", selectionRenderer: function(d) { return $('<div/>').text(d.name).html(); }});\n";
    page += "</script><div style=\"clear: both;\"></div>";
}

void secret_control(std::string& page, const Field& f, int index) {
    // The value is always empty, so the stored secret never reaches the page. Field::read keeps
    // the stored value when the posted box is empty.
    page += "<input type=\"password\" class=\"textfield\" name=\"" + field_var(index) +
            "\" value=\"\" autocomplete=\"new-password\" size=\"" + std::to_string(f.input_size) +
            "\" style=\"width: " + std::to_string(f.input_size) + "ex\">";
    if (!f.string_value.empty()) page += " (stored; leave empty to keep it)";
}

// ---- reading a form --------------------------------------------------------

void read_select_many(Field& f, CGIMap& vars, int index) {
    // The field is rebuilt from the posted checkboxes alone. Every checked choice is appended, in
    // choice order, to both the comma string and the list. For example, choices a, b, c with a and
    // c checked give "a,c" and a mask of 5.
    f.string_list.clear();
    f.string_value.clear();
    int mask = 0;
    for (size_t i = 0; i < f.choices.size(); ++i) {
        StringSelect& c = f.choices[i];
        c.selected = vars[field_var(index, "_" + c.name)] == "on";
        if (!c.selected) continue;
        if (!f.string_list.empty()) f.string_value += ",";
        f.string_value += c.name;
        f.string_list.push_back(c.name);
        // Choice i sets bit i mod 32, so the shift stays within an unsigned int.
        mask |= static_cast<int>(1u << (i % 32));
    }
    f.int_value = mask;
}

void read_string_list(Field& f, const std::string& v) {
    // An empty post clears the list; otherwise suggest_to_string turns the widget's value into the
    // comma form that is then parsed. The new strings are also added to every suggestion list the
    // field names, so they are offered next time.
    f.string_value = v.empty() ? std::string() : suggest_to_string(v);
    f.string_list.parse(f.string_value, ",");
    for (const StringSelect& c : f.default_choices)
        if (!c.name.empty()) add_magic_suggest(c.name, f.string_list);
}

void read_select_one(Field& f, const std::string& v) {
    // The posted value must equal a choice name; with duplicate names, the last match wins. An
    // unknown value throws before anything is assigned, so the field keeps its old state.
    int chosen = -1;
    for (size_t i = 0; i < f.choices.size(); ++i)
        if (f.choices[i].name == v) chosen = static_cast<int>(i);
    if (chosen < 0) throw ConfigError();
    for (size_t i = 0; i < f.choices.size(); ++i) f.choices[i].selected = static_cast<int>(i) == chosen;
    f.string_value = v;
    f.int_value = chosen;
}

void read_string_range(Field& f, const std::string& v, const std::string& second) {
    // The first value is looked up among choices and the second among default_choices. These are
    // the same two lists the two selects were built from.
    const int first_index = static_cast<int>(f.choices.case_indexof(v));
    const int second_index = static_cast<int>(f.default_choices.case_indexof(second));
    f.choices.reset();
    f.choices[first_index].selected = true;
    f.int_value = first_index;
    f.second_value = second_index;
    f.string_value = v + "," + second;
}

void read_int_range(Field& f, const std::string& v, const std::string& second) {
    // Both numbers are converted and range-checked (inclusive) before any assignment, so a throw
    // leaves the field unchanged. For example, with range 0 to 100, "5" and "200" throws.
    const int first_value = string_to_int_checked(v);
    const int second_value = string_to_int_checked(second);
    for (int value : {first_value, second_value})
        if (value < f.range_min || value > f.range_max) throw ConfigError();
    f.int_value = first_value;
    f.second_value = second_value;
    f.string_value = v + "," + second;
}

// ---- actions -----------------------------------------------------------------

// Whether the section would accept the state it now holds, asked the way a
// load asks it. The rules are lent to the check and put back in place.
bool state_valid(Section& section, std::string& error) {
    // The stage mimics a load: reset is set, the globals are copied, and each subsection's rules
    // are moved, not copied, into stage.items by splice. The caller holds the section's write
    // lock, so nothing sees the emptied subsections meanwhile.
    SectionStage stage;
    stage.section = &section;
    stage.reset = 1;
    stage.globals = section.globals;
    stage.items.resize(section.subsections.size());
    for (size_t i = 0; i < section.subsections.size(); ++i)
        stage.items[i].splice(stage.items[i].end(), section.subsections[i].items);
    // The subsections' lists are empty after the move, so splicing back to their ends restores the
    // original order exactly.
    auto give_back = [&] {
        for (size_t i = 0; i < section.subsections.size(); ++i)
            section.subsections[i].items.splice(section.subsections[i].items.end(), stage.items[i]);
    };
    bool valid;
    try {
        valid = section.validate(stage, error);
    } catch (...) {
        // The rules are returned even when validate throws; otherwise the section would be left
        // with no rules.
        give_back();
        throw;
    }
    give_back();
    return valid;
}

std::vector<std::string> refused(const std::string& error) { return {error}; }

std::vector<std::string> action_globals(Section& section, CGIMap& vars) {
    // The form is read into a copy, so a field that fails to read leaves the live globals
    // untouched.
    FieldVector copy = section.globals;
    std::vector<std::string> errors = copy.read(vars);
    if (!errors.empty()) return errors;
    // state_valid copies section.globals into the stage, so the new values must be swapped in for
    // validate to judge them. The swap on refusal puts the old values back.
    std::swap(section.globals, copy);
    std::string error;
    if (state_valid(section, error)) return {};
    std::swap(section.globals, copy);
    return refused(error);
}

std::vector<std::string> action_add(Section& section, Subsection& sub, CGIMap& vars) {
    // The rule is built from the subsection and read from the form. Only then is it appended, so a
    // read error adds nothing. A validation refusal pops it off the end again.
    Item item(sub);
    std::vector<std::string> errors = item.read(vars);
    if (!errors.empty()) return errors;
    sub.items.push_back(std::move(item));
    std::string error;
    if (state_valid(section, error)) return {};
    sub.items.pop_back();
    return refused(error);
}

std::vector<std::string> action_edit(Section& section, Item& item, CGIMap& vars) {
    // Item::read is already all-or-nothing. The copy taken here undoes a read that succeeded but
    // that validate refuses.
    FieldVector before = item.fields;
    std::vector<std::string> errors = item.read(vars);
    if (!errors.empty()) return errors;
    std::string error;
    if (state_valid(section, error)) return {};
    item.fields = std::move(before);
    return refused(error);
}

// Moves a rule; the moved rule becomes a copy with a new id, the rule it
// passes keeps its own.
void action_shift(std::list<Item>& items, std::list<Item>::iterator rule, const std::string& direction) {
    // A copy is inserted before target, then the original is erased; list insert keeps rule valid
    // until then. For "down", target is the rule after the next one, so the copy lands just after
    // its neighbour (end() when that neighbour is last). For "up", the copy lands before the
    // previous rule. Moves past either end and unknown directions do nothing.
    std::list<Item>::iterator target;
    if (direction == "up") {
        if (rule == items.begin()) return;
        target = std::prev(rule);
    } else if (direction == "down") {
        auto next = std::next(rule);
        if (next == items.end()) return;
        target = std::next(next);
    } else if (direction == "top") {
        if (rule == items.begin()) return;
        target = items.begin();
    } else if (direction == "bottom") {
        if (std::next(rule) == items.end()) return;
        target = items.end();
    } else {
        return;
    }
    items.insert(target, Item(*rule));
    items.erase(rule);
}

// ---- the config page -----------------------------------------------------------

Section* section_find(const std::string& name) {
    // nullptr for an unknown or empty name; callers then show nothing for the section.
    auto found = Section::map.find(name);
    return found == Section::map.end() ? nullptr : found->second;
}

void section_selector(std::string& page, const std::string& current, const EditorView& view) {
    page += "<form action=\"config\" method=\"POST\">" + view.hidden();
    page += "<table id=\"SectionSelect\" class=\"SectionSelectdialog\"><caption>Select a Section to Configure</caption>"
            "<tr><td><select name=\"section\"><option value=\"\">Select a section</option>";
    // Sections appear in map order, labelled by their comment. Both the name and the label are
    // escaped, and the current one is preselected.
    for (const auto& [name, section] : Section::map)
        page += "<option value=\"" + html_escape(name) + "\"" + (name == current ? " selected" : "") + ">" +
                html_escape(section->comment_get()) + "</option>";
    page += "</select></td><td><input type=\"submit\" value=\"Submit\"></td></tr></table></form>";
}

void search_form(std::string& page, CGIMap& vars, const EditorView& view) {
    page += "<form action=\"config\" method=\"POST\">" + view.hidden();
    // The current search terms are echoed back escaped, and the section stays posted as a hidden
    // field.
    page += "<table id=\"SearchEntries\" class=\"SearchEntriesdialog\"><caption>Search entries</caption><tr><td>"
            "Option: <input type=\"text\" name=\"matchname\" size=\"20\" value=\"" +
            html_escape(vars["matchname"]) +
            "\"> Value: <input type=\"text\" name=\"matchvalue\" size=\"20\" value=\"" +
            html_escape(vars["matchvalue"]) + "\">" + hidden_input("section", vars["section"]) +
            "</td><td><input type=\"submit\" value=\"Submit\"></td></tr></table></form>";
}

// A search pattern as a matcher; a missing or uncompilable one matches
// everything (the empty matcher).
Item::Pattern search_pattern(const std::string& text) {
    if (text.empty()) return nullptr;
    // The compiled expression moves from its unique_ptr into a shared_ptr, so every copy of the
    // returned matcher shares one compiled pattern. It matches case-insensitively, counting a
    // reg_exec result of 0 as a match.
    std::shared_ptr<qr_regex_t> compiled(reg_compile(text, QR_REG_ICASE).release());
    if (!compiled) return nullptr;
    return [compiled](const std::string& s) { return reg_exec(compiled.get(), s) == 0; };
}

void action_link(std::string& page, const std::string& href, const std::string& span_class, const std::string& text,
          const std::string& help) {
    // Neither the href nor the text is escaped here. Callers pass URLs already built from escaped
    // parts, and fixed labels.
    page += "<a href=\"" + href + "\"><span class=\"" + span_class + "\"" + tooltip(text, help) + ">" + text +
            "</span></a>";
}

void editor_page(std::string& page, CGIMap& vars, const EditorView& view) {
    // Dispatch order: a dialog request shows the entry form; a named section first runs any posted
    // action and then shows its page. Errors go to the dialog when a subsection was posted,
    // otherwise to the section page. With no section but search terms, every section's page is
    // shown, filtered by those terms.
    const std::string section_name = vars["section"];
    page += "<table class=\"interface_page_config\"><tr><td><table class=\"topSelectors\"><tr><td>";
    section_selector(page, section_name, view);
    page += "</td><td>";
    search_form(page, vars, view);
    page += "</td></tr></table></td></tr><tr><td>";

    Section* section = section_find(section_name);
    if (!vars["dialog"].empty()) {
        if (section) section->interface_dialog(page, vars, view, {});
    } else if (!section_name.empty()) {
        if (section) {
            std::vector<std::string> errors;
            if (!vars["action"].empty()) errors = section->interface_action(vars);
            if (errors.empty()) section->interface(page, vars, view, {});
            else if (!vars["subsection"].empty()) section->interface_dialog(page, vars, view, errors);
            else section->interface(page, vars, view, errors);
        }
    } else if (!vars["matchname"].empty() || !vars["matchvalue"].empty()) {
        for (const auto& entry : Section::map) entry.second->interface(page, vars, view, {});
    }
    page += "</td></tr></table>";
}

}  // namespace

// ---- EditorView, MagicSuggest ---------------------------------------------------

std::string EditorView::hidden() const {
    // The guard pair is posted with every form; without a guard name, nothing is added.
    return guard_name.empty() ? std::string() : hidden_input(guard_name, guard_value);
}

std::string EditorView::query() const {
    if (guard_name.empty()) return "";
    // Each part is URL-encoded for the query string and then HTML-escaped, because the result goes
    // inside an href attribute; it starts with an escaped ampersand.
    return "&amp;" + html_escape(url_component(guard_name)) + "=" + html_escape(url_component(guard_value));
}

bool suggest_list_name_valid(const std::string& name) {
    // Accepts names shaped like script identifiers: non-empty, ASCII letters, digits and
    // underscore, not starting with a digit. For example, "my_list1" passes, but "1list" and "a-b"
    // do not. Such names are written into scripts without escaping.
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

void MagicSuggest::add_to_list(const std::string& name, const StringList& strings) {
    std::lock_guard<std::mutex> hold(lock);
    std::set<std::string>& list = lists[name];
    for (const std::string& s : strings) {
        std::string_view plain = s;
        // A leading '!' is dropped, so a negated string and its plain form share one entry. The
        // set removes duplicates, and empty strings are skipped. For example, "!foo" and "foo"
        // store one "foo".
        if (!plain.empty() && plain.front() == '!') plain.remove_prefix(1);
        if (!plain.empty()) list.emplace(plain);
    }
}

void MagicSuggest::print_lists(std::string& page) const {
    std::lock_guard<std::mutex> hold(lock);
    page += "<script type=\"text/javascript\">\n";
    for (const auto& [name, strings] : lists) {
        // Lists whose names could not be a script identifier are left out of the page entirely.
        if (!suggest_list_name_valid(name)) continue;
        page += "var " + name + " = [";
        bool first = true;
        for (const std::string& s : strings) {
            const std::string escaped = js_escape(s);
            // Each stored string is offered twice, plain and with a leading '!', so the widget
            // suggests both forms.
            page += (first ? "\"" : ",\"") + escaped + "\",\"!" + escaped + "\"";
            first = false;
        }
        page += "];\n";
    }
    page += "</script>\n";
}

MagicSuggest& magic_suggest() {
    // Function-local static: built on first call. The sink registered at static initialisation
    // therefore finds the collector ready whenever it is first used.
    static MagicSuggest collector;
    return collector;
}

void add_magic_suggest(const std::string& name, const StringList& strings) {
    magic_suggest().add_to_list(name, strings);
}

void print_magic_suggest(std::string& page) { magic_suggest().print_lists(page); }

// ---- Field, FieldVector ---------------------------------------------------------

void Field::dialog_display(std::string& page, int index, bool odd) const {
    // A disabled field still writes an empty row and keeps its index. The form names of later
    // fields therefore stay equal to their positions, which read relies on.
    if (!enabled) {
        page += "<tr></tr>";
        return;
    }
    page += "<tr class=\"" + row_class(odd) + "\"><td class=\"minwd\"><span" + tooltip(comment, desc) + ">" +
            html_escape(comment) + "</span></td><td>";
    // The "_active" checkbox is what Field::read consults before reading an optional field's
    // value.
    if (optional)
        page += "<input type=\"checkbox\" name=\"" + field_var(index, "_active") + "\" value=\"on\"" +
                (active ? " checked" : "") + ">active&nbsp;&nbsp;&nbsp;";
    const std::string var = field_var(index);
    // A secret field always gets a password box, whatever its type.
    if (secret) {
        secret_control(page, *this, index);
    } else {
        switch (type) {
        case FT_BOOL: bool_control(page, *this, index); break;
        case FT_STRING_SELECT_ONE: choices_control(page, *this, index, false); break;
        case FT_STRING_SELECT_MANY: choices_control(page, *this, index, true); break;
        // The two selects follow read_string_range: the first lists choices, the second lists
        // default_choices.
        case FT_STRING_RANGE:
            select_control(page, var, choices, int_value);
            page += "&nbsp;to ";
            select_control(page, field_var(index, "_2"), default_choices, second_value);
            break;
        case FT_INT_RANGE: int_range_control(page, *this, index); break;
        case FT_PORT_RANGE_LIST:
            text_input(page, var, string_value, input_size, std::to_string(input_size) + "%");
            break;
        case FT_MULTILINE_STRING:
            // The line break after the tag keeps a leading one of the value.
            page += "<textarea name=\"" + var + "\" cols=\"80\" rows=\"8\" wrap=\"virtual\">\n" +
                    html_escape(string_value) + "</textarea>";
            break;
        case FT_STRING_LIST:
            // The suggestion widget is used only when the list name can be a script identifier;
            // otherwise a plain text box holds the comma string.
            if (!default_choices.empty() && suggest_list_name_valid(default_choices[0].name))
                suggest_control(page, *this, index);
            else
                text_input(page, var, string_value, 100, std::to_string(input_size) + "%");
            break;
        default:
            text_input(page, var, string_value, input_size, std::to_string(input_size) + "ex");
        }
    }
    page += "</td></tr>\n";
}

void Field::read(CGIMap& vars, int index) {
    // Disabled fields are never changed by a form.
    if (!enabled) return;
    if (optional) {
        active = vars[field_var(index, "_active")] == "on";
        if (!active) return;  // switched off: the stored value stays
    }
    std::string v = vars[field_var(index)];
    if (secret && v.empty()) return;  // the form never shows a secret
    // The interface's log-in password is stored only as a crypt(3) hash.
    if (secret && name == "interface_password" && !interface_password_is_hash(v)) {
        v = interface_password_hash(v);
        // An empty hash is reported as this field's read error and stores nothing.
        if (v.empty()) throw ConfigError();
    }
    switch (type) {
    // Each numeric case converts before assigning, so a bad number throws and leaves both the
    // number and its text unchanged.
    case FT_INT: int_value = string_to_int_checked(v); string_value = v; break;
    case FT_UINT: uint_value = string_to_uint_checked(v); string_value = v; break;
    case FT_DOUBLE: double_value = string_to_double_checked(v); string_value = v; break;
    case FT_FILE_SIZE: uint_value = string_to_filesize_checked(v); string_value = v; break;
    case FT_LONG_FILE_SIZE: long_value = string_to_longfilesize_checked(v); string_value = v; break;
    case FT_BOOL:
        // Only lowercase "true" and "false" are accepted from the form, which the radio buttons
        // always send.
        if (v != "true" && v != "false") throw ConfigError();
        string_value = v;
        int_value = v == "true";
        break;
    case FT_STRING: string_value = v; break;
    case FT_MULTILINE_STRING:
        string_value = v;
        string_list.clear();
        break;
    case FT_STRING_SELECT_ONE: read_select_one(*this, v); break;
    case FT_STRING_SELECT_MANY: read_select_many(*this, vars, index); break;
    case FT_STRING_LIST: read_string_list(*this, v); break;
    case FT_IP_RANGE_LIST: {
        // The ranges are parsed into a local first, so if the constructor throws, the stored
        // ranges and text remain as they were.
        IpRangeList ranges(v);
        ip_ranges = std::move(ranges);
        string_value = v;
        break;
    }
    case FT_PORT_RANGE_LIST: {
        PortRangeList ranges(v);
        port_ranges = std::move(ranges);
        string_value = v;
        break;
    }
    case FT_STRING_RANGE: read_string_range(*this, v, vars[field_var(index, "_2")]); break;
    case FT_INT_RANGE: read_int_range(*this, v, vars[field_var(index, "_2")]); break;
    // Types not listed are left untouched by the form.
    default: break;
    }
}

bool Field::display(std::string& page, bool odd, int line_length) const {
    // A field is left out when disabled, when optional and switched off, or when not optional and
    // empty. The return value says whether a row was written, so the caller stripes only visible
    // rows. Secrets show as asterisks.
    if (!enabled || (optional && !active) || (!optional && string_value.empty())) return false;
    page += "<tr class=\"" + row_class(odd) + "\"><td class=\"minwd\">" + html_escape(comment) + "</td><td>" +
            (secret ? std::string("********") : html_escape_lines(string_value, line_length)) + "</td></tr>";
    return true;
}

void FieldVector::dialog_display(std::string& page) const {
    page += "<table class=\"entryeditdialog\"><tr class=\"entryeditdialoghead\"><th>Option</th><th>Value</th></tr>";
    bool odd = false;
    // At most 1000 fields; read uses the same bound, so the form names and the fields read agree.
    for (size_t i = 0; i < size() && i < 1000; ++i) {
        (*this)[i].dialog_display(page, static_cast<int>(i), odd);
        // Only enabled fields flip the stripe, matching the empty rows that disabled ones write.
        if ((*this)[i].enabled) odd = !odd;
    }
    page += "</table>";
}

std::vector<std::string> FieldVector::read(CGIMap& vars) {
    std::vector<std::string> errors;
    // Every field is tried and every failure is collected, rather than stopping at the first.
    // Fields before a failure are already changed in this vector, which is why callers read into
    // copies.
    for (size_t i = 0; i < size() && i < 1000; ++i) {
        Field& field = (*this)[i];
        try {
            field.read(vars, static_cast<int>(i));
        } catch (const ConfigError&) {
            errors.push_back(field.comment + " must be " + field.nature());
        }
    }
    return errors;
}

void FieldVector::display(std::string& page, int line_length) const {
    page += "<table class=\"entrydisplay\"><tr class=\"entrydialoghead\"><th>Option</th><th>Value</th></tr>";
    bool odd = false;
    for (const Field& field : *this)
        if (field.display(page, odd, line_length)) odd = !odd;
    page += "</table>";
}

// ---- Item ------------------------------------------------------------------------

std::vector<std::string> Item::read(CGIMap& vars) {
    // Read into a copy and kept only when every field read, so one bad field changes nothing.
    FieldVector copy = fields;
    std::vector<std::string> errors = copy.read(vars);
    if (errors.empty()) fields = std::move(copy);
    return errors;
}

void Item::display(std::string& page, bool with_moves, const EditorView& view) const {
    // The section and subsection names are URL-encoded, then escaped for the href; the id and the
    // guard query follow in every link.
    const std::string base = "config?section=" + html_escape(url_component(section_name)) +
                             "&amp;subsection=" + html_escape(url_component(subsection_name));
    const std::string rule = "&amp;id=" + std::to_string(id) + view.query();
    const std::string act = base + "&amp;action=";
    const std::string shift = act + "shift" + rule + "&amp;direction=";
    page += "<table class=\"entrylist\"><tr><td>";
    fields.display(page, view.line_length);
    page += "</td></tr><tr><td><table><tr class=\"entrydialogfoot\"><td>";
    action_link(page, base + "&amp;dialog=show" + rule, "editCont", "Edit", "Edit This Entry");
    page += " ";
    action_link(page, act + "delete" + rule, "deleteCont", "Delete", "Delete This Entry");
    page += " ";
    action_link(page, act + "clone" + rule, "cloneCont", "Clone", "Clone This Entry");
    page += "</td>";
    if (with_moves) {
        page += "<td>";
        action_link(page, shift + "up", "upCont", "Up", "Move Up This Entry");
        page += " ";
        action_link(page, shift + "down", "downCont", "Down", "Move Down This Entry");
        page += "</td><td>";
        action_link(page, shift + "top", "topCont", "Top", "Move This Entry to Top of List");
        page += " ";
        action_link(page, shift + "bottom", "bottomCont", "Bottom", "Move This Entry to Bottom of List");
        page += "</td>";
    }
    page += "</tr></table></td></tr></table>";
}

// ---- Section ---------------------------------------------------------------------

void Section::interface(std::string& page, CGIMap& vars, const EditorView& view,
                        const std::vector<std::string>& errors) {
    const std::string matchname = vars["matchname"];
    const std::string matchvalue = vars["matchvalue"];
    // The patterns are compiled before the read lock is taken; with no search terms, both are
    // empty and every rule shows.
    const Item::Pattern name_pattern = search_pattern(matchname);
    const Item::Pattern value_pattern = search_pattern(matchvalue);
    const bool searching = !matchname.empty() || !matchvalue.empty();

    // The read lock is held for the whole page build, so the rules cannot change between the loops
    // below.
    SectionReadLock hold(*this);
    page += "<table class=\"sectionInterface\"><tr><td><table class=\"sectiondesc\"><caption>" + html_escape(name) +
            " section</caption><tr><td>" + html_escape(desc) + "</td></tr></table></td></tr>";
    bool errors_shown = false;
    if (!globals.empty() && !searching) {
        page += "<tr><td><table class=\"sectionGlobals\"><caption>" + html_escape(name) +
                " section Global Settings</caption>";
        if (!errors.empty()) page += "<tr><td>" + error_list(errors) + "</td></tr>";
        errors_shown = true;
        page += "<tr><td><form action=\"config\" method=\"POST\">" + view.hidden() +
                "<table class=\"dialog\"><tr><td>";
        globals.dialog_display(page);
        page += "</td></tr><tr class=\"entryeditdialogfoot\"><td>" + hidden_input("section", name) +
                hidden_input("action", "global") +
                "<input type=\"submit\" value=\"Submit\"></td></tr></table></form></td></tr></table></td></tr>";
    }
    if (!errors.empty() && !errors_shown) page += "<tr><td>" + error_list(errors) + "</td></tr>";

    bool odd = true;
    // Disabled subsections are skipped without flipping the stripe.
    for (const Subsection& sub : subsections) {
        if (!sub.enabled) continue;
        page += std::string("<tr><td><table class=\"") + (odd ? "subsectionodd" : "subsectioneven") + "\">";
        odd = !odd;
        page += "<tr><td><table class=\"subsectionheader\"><caption>" + html_escape(sub.comment) +
                "</caption><tr><td>" + html_escape(sub.desc) + "</td><td>";
        action_link(page,
             "config?section=" + html_escape(url_component(name)) + "&amp;subsection=" +
                 html_escape(url_component(sub.name)) + "&amp;dialog=show" + view.query(),
             "addCont", "Add", "Create A New Entry");
        page += "</td></tr></table></td></tr>";
        for (const Item& item : sub.items) {
            if (!item.match(name_pattern, value_pattern)) continue;
            page += "<tr><td>";
            item.display(page, true, view);
            page += "</td></tr>";
        }
        page += "</table></td></tr>";
    }
    page += "</table>";
}

void Section::interface_dialog(std::string& page, CGIMap& vars, const EditorView& view,
                               const std::vector<std::string>& errors) {
    // The subsection must exist and be enabled. Posted errors are shown alone, whether or not the
    // rule still exists. A posted id must parse and match a rule of this subsection, or the
    // request is logged and only an empty table is written. With no id, the form starts from the
    // subsection's template for adding.
    const std::string id_text = vars["id"];
    SectionReadLock hold(*this);
    const Subsection* sub = subsection_get(vars["subsection"]);
    if (!sub || !sub->enabled) return;
    page += "<table class=\"entrydialog\">";
    // A refused change says why, whether or not its rule still exists.
    if (!errors.empty()) {
        page += "<tr><th>" + error_list(errors) + "</th></tr></table>";
        return;
    }
    const Item* item = nullptr;
    if (!id_text.empty()) {
        int id = 0;
        if (id_parse(id_text, id))
            for (const Item& candidate : sub->items)
                if (candidate.id == id) item = &candidate;
        if (!item) {
            putlog(QLOG_ERROR | QLOG_REQUEST, "interface: Bad Request");
            page += "</table>";
            return;
        }
    }
    page += "<tr><td><form action=\"config\" method=\"POST\">" + view.hidden() + hidden_input("section", name) +
            hidden_input("subsection", sub->name);
    if (item) page += hidden_input("id", std::to_string(item->id));
    page += "<table class=\"entryedit\"><caption><div class=\"extraHelp\"><span" + tooltip(comment, desc) + ">" +
            html_escape(comment) + "</span></div><div class=\"extraHelp\"><span" + tooltip(sub->comment, sub->desc) +
            ">" + html_escape(sub->comment) + "</span></div></caption><tr><td>";
    (item ? item->fields : sub->templ).dialog_display(page);
    // The clicked button's value becomes the posted action: "edit" with the rule's hidden id, or
    // "add" without one.
    page += std::string("</td></tr><tr class=\"entryeditdialogfoot\"><td><input type=\"submit\" name=\"action\" "
                        "value=\"") +
            (item ? "edit" : "add") +
            "\"> <input type=\"submit\" name=\"action\" value=\"cancel\"> <input type=\"reset\" value=\"Reset\">"
            "</td></tr></table></form></td></tr></table>";
}

std::vector<std::string> Section::interface_action(CGIMap& vars) {
    // The form values are copied out before the write lock is taken. The lock is then held through
    // the change, update() and document_changed().
    const std::string action = vars["action"];
    const std::string id_text = vars["id"];
    const std::string subsection_name = vars["subsection"];
    const std::string direction = vars["direction"];

    SectionWriteLock hold(*this);
    Subsection* sub = subsection_get(subsection_name);
    // A disabled subsection refuses every action. An unknown or missing subsection goes on, since
    // global and id-based actions do not need it.
    if (sub && !sub->enabled) return {};
    if (action.empty() || action == "cancel") return {};

    std::vector<std::string> errors;
    // "global" counts only when no id is posted; with an id, it falls through to the rule actions
    // and is ignored there.
    if (action == "global" && id_text.empty()) {
        errors = action_globals(*this, vars);
    } else if (action == "add") {
        if (!sub) return {};
        errors = action_add(*this, *sub, vars);
    } else {
        // Every other action names a rule; without one nothing is touched.
        int id = 0;
        if (!id_parse(id_text, id)) return {kNoSuchEntry};
        ItemPosition rule{};
        try {
            // The rule is found by id, and its own subsection from the result is used, not the
            // posted subsection name.
            rule = item_iterator_get(id);
        } catch (const ConfigError&) {
            return {kNoSuchEntry};
        }
        std::list<Item>& items = rule.subsection->items;
        // Delete, clone and shift are applied directly, without state_valid. Clone inserts the
        // copy just before the original.
        if (action == "delete") items.erase(rule.position);
        else if (action == "edit") errors = action_edit(*this, *rule.position, vars);
        else if (action == "clone") items.insert(rule.position, Item(*rule.position));
        else if (action == "shift") action_shift(items, rule.position, direction);
        else return {};
    }
    // A refused read or validation has already been undone. Only a change that stands runs
    // update(), so it takes effect at once, and document_changed(), so slaves see a newer
    // document.
    if (!errors.empty()) return errors;  // nothing changed
    update();
    document_changed();
    return {};
}

// ---- entry points ------------------------------------------------------------------

void config_editor_page(std::string& page, CGIMap& vars) { config_editor_page(page, vars, "", ""); }

void config_editor_page(std::string& page, CGIMap& vars, const std::string& guard_name,
                        const std::string& guard_value) {
    // The view carries the guard pair into every form and link, and the line length into every
    // rule's display.
    EditorView view;
    view.guard_name = guard_name;
    view.guard_value = guard_value;
    // Taken before any section lock: one section lock at a time.
    if (general_section) view.line_length = general_section->linelength_get();
    editor_page(page, vars, view);
}
