// The configuration editor: every field type shown as form controls and read
// back, malformed and out-of-range values, secret fields, the actions on
// rules and globals, the search across sections, and escaping.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cgimap.h"
#include "editor.h"
#include "field.h"
#include "filter.h"
#include "interface.h"
#include "main.h"
#include "section.h"
#include "test_support.h"

namespace {

// Decodes the five entities the editor writes. "&amp;" is decoded last so that "&amp;lt;" becomes
// the text "&lt;" and not "<". Each search resumes one character after the replacement, so the
// inserted text is not scanned again for the same entity.
std::string html_unescape(std::string s) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, text] : entities)
        for (size_t at = s.find(entity); at != std::string::npos; at = s.find(entity, at + 1))
            s.replace(at, std::string_view(entity).size(), text);
    return s;
}

// The strings of a script array literal written with \uXXXX escapes.
std::vector<std::string> js_strings(const std::string& literal) {
    std::vector<std::string> out;
    // Matches a double-quoted string whose body may hold backslash escapes, so an escaped quote
    // does not end the string.
    static const std::regex string_re(R"re("((?:[^"\\]|\\.)*)")re");
    for (std::sregex_iterator m(literal.begin(), literal.end(), string_re), end; m != end; ++m) {
        const std::string body = (*m)[1];
        std::string s;
        for (size_t i = 0; i < body.size(); ++i) {
            if (body[i] == '\\' && i + 5 < body.size() && body[i + 1] == 'u') {
                s += static_cast<char>(std::stoi(body.substr(i + 2, 4), nullptr, 16));
                i += 5;
            } else {
                s += body[i];
            }
        }
        out.push_back(s);
    }
    return out;
}

// What a browser would post for the controls of `html`: text and hidden
// inputs, ticked boxes and radios, selected options, text areas, and the
// auto-complete widgets' initial values (one "F%d[]" input per value).
CGIMap form_post(const std::string& html) {
    // Regex scraping of the page HTML that stands in for a browser submitting the dialog. Later
    // matches for the same name overwrite earlier ones.
    CGIMap vars;
    static const std::regex input_re(R"re(<input ([^>]*)>)re");
    // Attribute name with an optional quoted value. Bare attributes such as `checked` are stored
    // with an empty value.
    static const std::regex attr_re(R"re(([\w-]+)(?:="([^"]*)")?)re");
    for (std::sregex_iterator m(html.begin(), html.end(), input_re), end; m != end; ++m) {
        const std::string attrs = (*m)[1];
        std::map<std::string, std::string> a;
        for (std::sregex_iterator t(attrs.begin(), attrs.end(), attr_re); t != end; ++t)
            a[(*t)[1]] = (*t)[2].matched ? html_unescape((*t)[2]) : "";
        // Unnamed inputs are never posted by a browser.
        if (!a.count("name")) continue;
        const std::string& type = a["type"];
        if (type == "radio" || type == "checkbox") {
            // Only ticked boxes and radios are posted. One with no value attribute posts "on", as
            // browsers do.
            if (a.count("checked")) vars[a["name"]] = a.count("value") ? a["value"] : "on";
        } else if (type != "submit" && type != "reset") {
            vars[a["name"]] = a["value"];
        }
    }
    // The optional newline after the opening tag is dropped, as HTML parsers do. A stored value
    // that itself begins with a newline survives only if the dialog writes an extra one first.
    static const std::regex area_re(R"re(<textarea name="([^"]*)"[^>]*>\n?([\s\S]*?)</textarea>)re");
    for (std::sregex_iterator m(html.begin(), html.end(), area_re), end; m != end; ++m)
        vars[(*m)[1]] = html_unescape((*m)[2]);
    static const std::regex select_re(R"re(<select name="([^"]*)">([\s\S]*?)</select>)re");
    // Only the first option marked selected is taken for a select.
    static const std::regex selected_re(R"re(<option value="([^"]*)" selected>)re");
    for (std::sregex_iterator m(html.begin(), html.end(), select_re), end; m != end; ++m) {
        const std::string options = (*m)[2];
        std::smatch chosen;
        if (std::regex_search(options, chosen, selected_re)) vars[(*m)[1]] = html_unescape(chosen[1]);
    }
    // Each widget's initial values are joined with commas into a single "F<N>" entry, the same
    // shape a plain list field posts.
    static const std::regex widget_re(R"re(var value_of_(\d+) = \[(.*)\];)re");
    for (std::sregex_iterator m(html.begin(), html.end(), widget_re), end; m != end; ++m) {
        std::string joined;
        for (const std::string& s : js_strings((*m)[2])) joined += (joined.empty() ? "" : ",") + s;
        vars["F" + std::string((*m)[1])] = joined;
    }
    return vars;
}

// Copies a StringList into a vector so EXPECT_EQ can compare and print it.
std::vector<std::string> strings(const StringList& list) { return {list.begin(), list.end()}; }

// Builds form variables from name/value pairs. A repeated name keeps its last value.
CGIMap post(const std::vector<std::pair<std::string, std::string>>& pairs) {
    CGIMap vars;
    for (const auto& [name, value] : pairs) vars[name] = value;
    return vars;
}

StringSelectVector choices(std::initializer_list<StringSelect> list) {
    StringSelectVector out;
    out.insert(out.end(), list);
    return out;
}

// Three choices a, b and c in that order. Their order decides the bit each one sets in int_value
// for multi-selects (a=1, b=2, c=4).
StringSelectVector choices_abc() {
    return choices({{"a", "Choice A", "first", false}, {"b", "Choice B", "second", false},
                    {"c", "Choice C", "third", true}});
}

// A field of every type, each once, as the section file would declare it.
struct TypeCase {
    const char* label;
    Field field;
    std::vector<std::pair<std::string, std::string>> posted;
    std::string text;  // the stored text after reading `posted`
};

// The order of these cases is relied on: TypedValuesOfTheReadForm reads them by index (0 INT, 1
// UINT, 2 BOOL, 5 STRING_SELECT_MANY, 7 suggested list, 9 PORT_RANGE_LIST, 10 STRING_RANGE, 12
// FILE_SIZE, 14 LONG_FILE_SIZE). Expected texts show the read rules. Ticks posted as c then a are
// stored in choice order "a,c". An empty list item is kept. The widget's JSON-like array is stored
// comma-joined. An INT_RANGE keeps its posted order "10,1". Markup in strings is stored raw.
std::vector<TypeCase> type_cases() {
    auto plain = [](int type, const std::string& def) { return Field(true, "f", "Label", "", def, type, false); };
    auto choice = [](int type) { return Field(true, "f", "Label", "", choices_abc(), type, false); };
    // A list field whose choice names the suggestion list "test_suggestions", so the dialog shows
    // the auto-complete widget instead of a text box.
    Field suggested(true, "f", "Label", "", choices({{"test_suggestions", "x", "", false}}), FT_STRING_LIST,
                    false);
    return {
        {"INT", plain(FT_INT, "0"), {{"F0", "-42"}}, "-42"},
        {"UINT", plain(FT_UINT, "0"), {{"F0", "4294967295"}}, "4294967295"},
        {"BOOL", plain(FT_BOOL, "true"), {{"F0", "false"}}, "false"},
        {"STRING", plain(FT_STRING, ""), {{"F0", "a \"quoted\" <b>text</b> & more"}}, "a \"quoted\" <b>text</b> & more"},
        {"STRING_SELECT_ONE", choice(FT_STRING_SELECT_ONE), {{"F0", "b"}}, "b"},
        {"STRING_SELECT_MANY", choice(FT_STRING_SELECT_MANY), {{"F0_c", "on"}, {"F0_a", "on"}}, "a,c"},
        {"STRING_LIST", plain(FT_STRING_LIST, ""), {{"F0", "x,y,,z"}}, "x,y,,z"},
        {"STRING_LIST suggested", suggested, {{"F0", "[\"guest\",\"!staff\"]"}}, "guest,!staff"},
        {"IP_RANGE_LIST", plain(FT_IP_RANGE_LIST, ""), {{"F0", "10.0.0.0-10.0.0.255,192.168.1.1"}},
         "10.0.0.0-10.0.0.255,192.168.1.1"},
        {"PORT_RANGE_LIST", plain(FT_PORT_RANGE_LIST, ""), {{"F0", "80,443,8000-8100"}}, "80,443,8000-8100"},
        {"STRING_RANGE", choice(FT_STRING_RANGE), {{"F0", "b"}, {"F0_2", "c"}}, "b,c"},
        {"INT_RANGE", plain(FT_INT_RANGE, "1,10"), {{"F0", "10"}, {"F0_2", "1"}}, "10,1"},
        {"FILE_SIZE", plain(FT_FILE_SIZE, "0"), {{"F0", "10 MB"}}, "10 MB"},
        {"MULTILINE_STRING", plain(FT_MULTILINE_STRING, ""), {{"F0", "\nline one\n</textarea><b>two"}},
         "\nline one\n</textarea><b>two"},
        {"LONG_FILE_SIZE", plain(FT_LONG_FILE_SIZE, "0"), {{"F0", "5g"}}, "5g"},
        {"DOUBLE", plain(FT_DOUBLE, "0"), {{"F0", "2.5"}}, "2.5"},
    };
}

// Compares every typed value. IP and port ranges are compared only by count.
void expect_same_value(const Field& a, const Field& b) {
    EXPECT_EQ(a.string_value, b.string_value);
    EXPECT_EQ(a.int_value, b.int_value);
    EXPECT_EQ(a.second_value, b.second_value);
    EXPECT_EQ(a.uint_value, b.uint_value);
    EXPECT_EQ(a.long_value, b.long_value);
    EXPECT_EQ(a.double_value, b.double_value);
    EXPECT_EQ(a.string_list, b.string_list);
    EXPECT_EQ(a.ip_ranges.size(), b.ip_ranges.size());
    EXPECT_EQ(a.port_ranges.size(), b.port_ranges.size());
}

}  // namespace

// Each type is read from a post, shown as controls, and the controls posted
// back as a browser would give the same value.
TEST(EditorFields, EveryTypeReadsShowsAndReadsBack) {
    // Each case makes two passes. The first reads the test's post. The second renders that result
    // as the dialog, lets form_post act as the browser, and reads the controls into a fresh field
    // with the same declaration. Both must give the same typed values.
    for (TypeCase& c : type_cases()) {
        SCOPED_TRACE(c.label);
        FieldVector fields;
        fields.push_back(c.field);
        CGIMap posted = post(c.posted);
        // read returns the error messages. An empty list means the whole post was accepted.
        ASSERT_TRUE(fields.read(posted).empty());
        EXPECT_EQ(fields[0].string_value, c.text);

        std::string page;
        fields.dialog_display(page);
        FieldVector again;
        again.push_back(c.field);
        CGIMap browser = form_post(page);
        // Printing the page shows which control failed to come back.
        ASSERT_TRUE(again.read(browser).empty()) << page;
        expect_same_value(again[0], fields[0]);
    }
}

TEST(EditorFields, TypedValuesOfTheReadForm) {
    auto cases = type_cases();
    auto read = [&](size_t i) {
        FieldVector fields;
        fields.push_back(cases[i].field);
        CGIMap posted = post(cases[i].posted);
        EXPECT_TRUE(fields.read(posted).empty());
        return fields[0];
    };
    EXPECT_EQ(read(0).int_value, -42);
    EXPECT_EQ(read(1).uint_value, 4294967295u);
    // BOOL "false" is held as int_value 0.
    EXPECT_EQ(read(2).int_value, 0);
    Field many = read(5);
    // Ticking a (bit 1) and c (bit 4) gives 1 | 4 = 5.
    EXPECT_EQ(many.int_value, 5);  // bits of a and c
    EXPECT_EQ(strings(many.string_list), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(strings(read(7).string_list), (std::vector<std::string>{"guest", "!staff"}));
    EXPECT_EQ(read(9).port_ranges.size(), 3u);
    Field range = read(10);
    // STRING_RANGE "b,c" is held as the choice positions 1 and 2.
    EXPECT_EQ(range.int_value, 1);
    EXPECT_EQ(range.second_value, 2);
    // "10 MB" is 10 * 1024 * 1024 = 10485760, so sizes use powers of 1024.
    EXPECT_EQ(read(12).uint_value, 10485760u);
    // "5g" is 5 * 2^30 = 5368709120, past 32 bits, so it fits only the long form.
    EXPECT_EQ(read(14).long_value, 5368709120ull);
}

TEST(EditorFields, SelectManyFromTickedBoxes) {
    FieldVector fields;
    fields.push_back(Field(true, "f", "Label", "", choices_abc(), FT_STRING_SELECT_MANY, false));
    CGIMap posted = post({{"F0_b", "on"}, {"F0_a", "on"}});
    ASSERT_TRUE(fields.read(posted).empty());
    // Ticks posted b then a come back in choice order, and the bits are 1 | 2 = 3.
    EXPECT_EQ(fields[0].string_value, "a,b");
    EXPECT_EQ(fields[0].int_value, 3);
}

// Malformed and out-of-range values give the field's message and change
// nothing; numbers are never wrapped into range.
TEST(EditorFields, BadValuesAreRefusedWithTheFieldsMessage) {
    // `nature` is the part of the message after "Label must be ".
    struct Case {
        Field field;
        std::vector<std::pair<std::string, std::string>> posted;
        std::string nature;
    };
    auto plain = [](int type, const std::string& def) { return Field(true, "f", "Label", "", def, type, false); };
    const Case cases[] = {
        {plain(FT_INT, "0"), {{"F0", "12x"}}, "an integer"},
        {plain(FT_INT, "0"), {{"F0", "4294967297"}}, "an integer"},
        {plain(FT_INT, "0"), {{"F0", "-2147483649"}}, "an integer"},
        {plain(FT_UINT, "0"), {{"F0", "-1"}}, "a positive integer"},
        {plain(FT_UINT, "0"), {{"F0", "4294967296"}}, "a positive integer"},
        {plain(FT_FILE_SIZE, "0"), {{"F0", "5g"}}, "a file size (for example 120, 10K, 1M)"},
        {plain(FT_FILE_SIZE, "0"), {{"F0", "10x"}}, "a file size (for example 120, 10K, 1M)"},
        {plain(FT_LONG_FILE_SIZE, "0"), {{"F0", "18446744073709551615k"}}, "a file size (for example 120, 10K, 1M)"},
        {plain(FT_DOUBLE, "0"), {{"F0", "1e999"}}, "a floating point number"},
        {plain(FT_BOOL, "true"), {{"F0", "maybe"}}, "true or false"},
        {plain(FT_IP_RANGE_LIST, ""), {{"F0", "1.2.3"}}, "an IP range list (see manual)"},
        {plain(FT_PORT_RANGE_LIST, ""), {{"F0", "80-"}}, "a port range list (see manual)"},
        {plain(FT_INT_RANGE, "1,10"), {{"F0", "0"}, {"F0_2", "5"}}, "a couple of integers between 1 and 10 inclusive"},
        {plain(FT_INT_RANGE, "1,10"), {{"F0", "4294967297"}, {"F0_2", "5"}},
         "a couple of integers between 1 and 10 inclusive"},
        {Field(true, "f", "Label", "", choices_abc(), FT_STRING_SELECT_ONE, false), {{"F0", "d"}},
         "a string among these values : a,b,c"},
    };
    // Each case puts the bad field before a valid string field. One message must come back and
    // neither field may change, so a read checks every field before storing any.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.posted[0].second);
        Item item(Subsection{});
        item.fields.push_back(c.field);
        item.fields.push_back(plain(FT_STRING, "before"));
        // Taken before the read so any partial change to the bad field shows.
        const std::string before = item.fields[0].string_value;
        auto posted_pairs = c.posted;
        posted_pairs.push_back({"F1", "after"});
        CGIMap posted = post(posted_pairs);
        EXPECT_EQ(item.read(posted), (std::vector<std::string>{"Label must be " + c.nature}));
        EXPECT_EQ(item.fields[0].string_value, before);
        EXPECT_EQ(item.fields[1].string_value, "before");  // all or nothing
    }
}

// An optional field is on only while "F0_active" is posted. A post without it switches the field
// off but ignores the posted numbers, so the stored "8,17" remains.
TEST(EditorFields, OptionalFieldSwitchedOffKeepsItsValue) {
    FieldVector fields;
    fields.push_back(Field(true, "hour", "Hours", "", "0,23", FT_INT_RANGE, true));
    CGIMap on = post({{"F0_active", "on"}, {"F0", "8"}, {"F0_2", "17"}});
    ASSERT_TRUE(fields.read(on).empty());
    ASSERT_TRUE(fields[0].active);
    CGIMap off = post({{"F0", "1"}, {"F0_2", "2"}});
    ASSERT_TRUE(fields.read(off).empty());
    EXPECT_FALSE(fields[0].active);
    EXPECT_EQ(fields[0].string_value, "8,17");

    std::string page;
    fields.dialog_display(page);
    // The dialog must not render the switch as ticked once the field is off.
    EXPECT_EQ(page.find("name=\"F0_active\" value=\"on\" checked"), std::string::npos) << page;
    std::string shown;
    fields.display(shown, 0);
    EXPECT_EQ(shown.find("8,17"), std::string::npos);  // inactive: not shown
}

// A secret's value appears in neither the dialog nor the display, and it is shown as a password
// input. Reading the empty box the browser posts back keeps the stored secret. Only a non-empty
// value replaces it.
TEST(EditorFields, SecretIsNeverShownAndKeptOnEmptyPost) {
    FieldVector fields;
    fields.push_back(Field(true, "password", "Password", "", "", FT_STRING, false));
    fields[0].secret = true;
    CGIMap set = post({{"F0", "s3cr3t\"><b>"}});
    ASSERT_TRUE(fields.read(set).empty());
    EXPECT_EQ(fields[0].string_value, "s3cr3t\"><b>");

    std::string page;
    fields.dialog_display(page);
    // Both renderings go into one page so a single search covers them.
    fields.display(page, 0);
    EXPECT_EQ(page.find("s3cr3t"), std::string::npos) << page;
    EXPECT_NE(page.find("type=\"password\""), std::string::npos);

    CGIMap empty = form_post(page);  // the browser posts the empty box
    ASSERT_TRUE(fields.read(empty).empty());
    EXPECT_EQ(fields[0].string_value, "s3cr3t\"><b>");
    CGIMap change = post({{"F0", "other"}});
    ASSERT_TRUE(fields.read(change).empty());
    EXPECT_EQ(fields[0].string_value, "other");
}

// For a field named interface_password, plain text is stored as a hash that
// interface_password_check accepts only for the exact text. The one-character-short check shows no
// prefix match. Text that is already a hash is stored unchanged.
TEST(EditorFields, InterfacePasswordIsStoredHashed) {
    FieldVector fields;
    fields.push_back(Field(true, "interface_password", "Interface password", "", "", FT_STRING, false));
    fields[0].secret = true;
    CGIMap clear = post({{"F0", "Adm1n pass"}});
    ASSERT_TRUE(fields.read(clear).empty());
    const std::string stored = fields[0].string_value;
    EXPECT_TRUE(interface_password_is_hash(stored)) << stored;
    EXPECT_TRUE(interface_password_check(stored, "Adm1n pass"));
    EXPECT_FALSE(interface_password_check(stored, "Adm1n pas"));
    // a hash from the password page is taken as it is
    const std::string pasted = interface_password_hash("other");
    CGIMap hashed = post({{"F0", pasted}});
    ASSERT_TRUE(fields.read(hashed).empty());
    EXPECT_EQ(fields[0].string_value, pasted);
}

// Lists come out sorted by name. The values are distinct and sorted, with "!a" folded into "a" and
// the empty item dropped. Every value is followed by its negation. A list whose name is not a
// plain identifier is left out of the script entirely.
TEST(EditorSuggestions, ListsAreSortedDistinctAndOfferedNegated) {
    MagicSuggest collector;
    collector.add_to_list("zeta_list", StringList("b,!a,a,,b", ","));
    collector.add_to_list("alpha_list", StringList("x", ","));
    collector.add_to_list("bad name;alert(1)", StringList("y", ","));
    std::string page;
    collector.print_lists(page);
    EXPECT_EQ(page,
              "<script type=\"text/javascript\">\n"
              "var alpha_list = [\"x\",\"!x\"];\n"
              "var zeta_list = [\"a\",\"!a\",\"b\",\"!b\"];\n"
              "</script>\n");
}

// ---- sections ----

namespace {

// The URL filter (which refuses patterns that do not compile), counting its
// rebuilds; the other sections are plain ones from the same section file.
class CountingFilter : public FilterSection {
public:
    // Counts rebuilds before delegating, so tests can tell which actions rebuilt the filter.
    void update() override {
        ++updates;
        FilterSection::update();
    }
    int updates = 0;
};

class EditorSectionTest : public SectionFixture<CountingFilter> {
protected:
    // Wraps the body in the root element before loading. It then resets the rebuild counter and
    // documentsynctime, so each test sees only what its own actions changed.
    void configure(const std::string& body) {
        std::string error;
        ASSERT_EQ(load_config("<quillrook>" + body + "</quillrook>", error), 0) << error;
        section->updates = 0;
        documentsynctime.store(0);
    }
    // Fields come in the order enabled, comment, profiles, ..., which is why comments() reads
    // fields[1] and the edit tests read fields[2] as the profiles.
    static std::string filter_rule(const std::string& list, const std::string& comment,
                                   const std::string& profiles = "") {
        return "<" + list + "><enabled>true</enabled><comment>" + comment + "</comment><profiles>" + profiles +
               "</profiles><host/><file/><addresses/><template/></" + list + ">";
    }
    // map.at throws for a section name that is not registered.
    Section& named(const std::string& name) { return *Section::map.at(name); }
    std::vector<std::string> comments(const std::string& name, size_t subsection) {
        std::vector<std::string> out;
        for (const Item& item : named(name).subsections[subsection].items) out.push_back(item.fields[1].string_value);
        return out;
    }
    // The item ids of a subsection of the filter, in rule order.
    std::vector<int> ids(size_t subsection) {
        std::vector<int> out;
        for (const Item& item : section->subsections[subsection].items) out.push_back(item.id_get());
        return out;
    }
    std::vector<std::string> act(std::vector<std::pair<std::string, std::string>> pairs) {
        CGIMap vars = post(pairs);
        return section->interface_action(vars);
    }
    std::string page(std::vector<std::pair<std::string, std::string>> pairs) {
        CGIMap vars = post(pairs);
        std::string out;
        config_editor_page(out, vars);
        return out;
    }
    // Index of the "deny" subsection among the filter's subsections.
    static constexpr size_t kDeny = 1;
};

}  // namespace

// Shifting the first rule up or the last one down is a no-op that still reports no error. A real
// move renews the moved rule's id and leaves the others' ids alone. All three shifts, the two
// no-ops included, count as rebuilds, and the document is marked for saving.
TEST_F(EditorSectionTest, ShiftMovesRulesAndRenewsTheMovedId) {
    configure("<url-filtering><enabled>true</enabled>" + filter_rule("deny", "r1") + filter_rule("deny", "r2") +
              filter_rule("deny", "r3") + "</url-filtering>");
    const std::vector<int> start = ids(kDeny);
    auto shift = [&](int id, const char* direction) {
        return act({{"section", "url-filtering"},
                    {"subsection", "deny"},
                    {"action", "shift"},
                    {"id", std::to_string(id)},
                    {"direction", direction}});
    };
    EXPECT_TRUE(shift(start[0], "up").empty());
    EXPECT_EQ(ids(kDeny), start);  // first place: nothing moves
    EXPECT_TRUE(shift(start[2], "down").empty());
    EXPECT_EQ(ids(kDeny), start);  // last place

    EXPECT_TRUE(shift(start[1], "up").empty());
    EXPECT_EQ(comments("url-filtering", kDeny), (std::vector<std::string>{"r2", "r1", "r3"}));
    const std::vector<int> swapped = ids(kDeny);
    EXPECT_NE(swapped[0], start[1]);  // the moved rule has a new id
    EXPECT_EQ(swapped[1], start[0]);  // the other keeps its own
    EXPECT_EQ(section->updates, 3);
    EXPECT_NE(documentsynctime.load(), 0);

    const int r1 = swapped[1];
    // "bottom" and "top" move across the whole list, not one place.
    EXPECT_TRUE(shift(swapped[0], "bottom").empty());
    EXPECT_EQ(comments("url-filtering", kDeny), (std::vector<std::string>{"r1", "r3", "r2"}));
    // After the move to the bottom, r2's id was renewed again, so it is read fresh from the list.
    EXPECT_TRUE(shift(ids(kDeny)[2], "top").empty());
    EXPECT_EQ(comments("url-filtering", kDeny), (std::vector<std::string>{"r2", "r1", "r3"}));
    // r1 never moved, so the id taken before is still valid.
    EXPECT_TRUE(shift(r1, "down").empty());
    EXPECT_EQ(comments("url-filtering", kDeny), (std::vector<std::string>{"r2", "r3", "r1"}));
}

// A clone goes just before its source with a new, larger id, and the source keeps its own id.
// Delete takes the rule whose id is given, here r1.
TEST_F(EditorSectionTest, CloneGoesBeforeWithANewIdAndDeleteRemoves) {
    configure("<url-filtering><enabled>true</enabled>" + filter_rule("deny", "r1") + filter_rule("deny", "r2") +
              "</url-filtering>");
    const std::vector<int> start = ids(kDeny);
    EXPECT_TRUE(act({{"section", "url-filtering"}, {"subsection", "deny"}, {"action", "clone"},
                     {"id", std::to_string(start[1])}})
                    .empty());
    const std::vector<int> cloned = ids(kDeny);
    ASSERT_EQ(cloned.size(), 3u);
    EXPECT_EQ(comments("url-filtering", kDeny), (std::vector<std::string>{"r1", "r2", "r2"}));
    EXPECT_EQ(cloned[0], start[0]);
    EXPECT_EQ(cloned[2], start[1]);
    EXPECT_GT(cloned[1], start[1]);

    EXPECT_TRUE(act({{"section", "url-filtering"}, {"subsection", "deny"}, {"action", "delete"},
                     {"id", std::to_string(start[0])}})
                    .empty());
    EXPECT_EQ(ids(kDeny), (std::vector<int>{cloned[1], cloned[2]}));
}

// An action that names no existing rule changes nothing at all: neither the
// rules nor the globals, and nothing is rebuilt.
TEST_F(EditorSectionTest, ActionsWithoutAValidIdChangeNothing) {
    configure("<url-filtering><enabled>true</enabled><mode>allow</mode>" + filter_rule("deny", "r1") +
              "</url-filtering>");
    const int missing = ids(kDeny)[0] + 1000;
    const std::vector<std::vector<std::pair<std::string, std::string>>> actions = {
        {{"action", "delete"}, {"id", std::to_string(missing)}},
        {{"action", "edit"}, {"id", std::to_string(missing)}, {"F0", "false"}},
        {{"action", "shift"}, {"id", std::to_string(missing)}, {"direction", "up"}},
        {{"action", "edit"}, {"F0", "false"}, {"F1", "deny"}},  // no id: not the globals either
        {{"action", "clone"}, {"id", "abc"}},
        {{"action", "global"}, {"id", "-1"}, {"F0", "false"}},
    };
    for (auto vars : actions) {
        vars.push_back({"section", "url-filtering"});
        vars.push_back({"subsection", "deny"});
        EXPECT_EQ(act(vars), (std::vector<std::string>{"Entry ID doesn't exist"}));
    }
    EXPECT_EQ(section->globals[0].string_value, "true");
    EXPECT_EQ(section->globals[1].string_value, "allow");
    EXPECT_EQ(comments("url-filtering", kDeny), (std::vector<std::string>{"r1"}));
    EXPECT_EQ(section->updates, 0);
    EXPECT_EQ(documentsynctime.load(), 0);

    // The message reaches the page.
    const std::string shown = page({{"section", "url-filtering"}, {"subsection", "deny"}, {"action", "delete"},
                                    {"id", std::to_string(missing)}});
    // The page escapes the apostrophe in the message as &#39;.
    EXPECT_NE(shown.find("Entry ID doesn&#39;t exist"), std::string::npos);
}

// The global action writes F0..F2 into the section's globals and rebuilds once. Adding a rule and
// editing it by id each rebuild again, for 3 in all, and the edit keeps the rule's id. Profiles
// typed into a rule join the suggestion lists at once.
TEST_F(EditorSectionTest, GlobalsAddAndEditTakeEffectAtOnce) {
    configure("<url-filtering><enabled>true</enabled><mode>allow</mode></url-filtering>");
    EXPECT_TRUE(act({{"section", "url-filtering"}, {"action", "global"}, {"F0", "false"}, {"F1", "deny"},
                     {"F2", "blocked"}})
                    .empty());
    EXPECT_EQ(section->globals[0].int_value, 0);
    EXPECT_EQ(section->globals[1].int_value, 1);
    EXPECT_EQ(section->updates, 1);

    EXPECT_TRUE(act({{"section", "url-filtering"}, {"subsection", "deny"}, {"action", "add"}, {"F0", "true"},
                     {"F1", "new rule"}, {"F2", "guest"}, {"F3", "^ads\\."}})
                    .empty());
    ASSERT_EQ(comments("url-filtering", kDeny), (std::vector<std::string>{"new rule"}));
    const int id = ids(kDeny)[0];
    EXPECT_TRUE(act({{"section", "url-filtering"}, {"subsection", "deny"}, {"action", "edit"},
                     {"id", std::to_string(id)}, {"F0", "true"}, {"F1", "edited"}, {"F2", "guest,staff"}})
                    .empty());
    EXPECT_EQ(ids(kDeny), (std::vector<int>{id}));  // editing keeps the id
    EXPECT_EQ(strings(section->subsections[kDeny].items.front().fields[2].string_list),
              (std::vector<std::string>{"guest", "staff"}));
    EXPECT_EQ(section->updates, 3);
    // Before this edit no rule had named "staff", so finding it shows the edit added it.
    std::string lists;  // the profiles typed in are offered from now on
    print_magic_suggest(lists);
    EXPECT_NE(lists.find("\"staff\",\"!staff\""), std::string::npos) << lists;

    // A pattern the section cannot compile is refused like a load would be.
    const auto refused = act({{"section", "url-filtering"}, {"subsection", "deny"}, {"action", "add"},
                              {"F0", "true"}, {"F1", "broken"}, {"F3", "(unclosed"}});
    EXPECT_EQ(refused.size(), 1u);
    EXPECT_EQ(comments("url-filtering", kDeny), (std::vector<std::string>{"edited"}));
}

TEST_F(EditorSectionTest, AddWithBadPortListShowsTheMessageAndAddsNothing) {
    configure("");
    Section& profiles = named("reqProfiles");
    // Field 7 of the request-profile template is the port range list. Its comment is the label the
    // message starts with.
    const Field& ports = profiles.subsections[0].templ[7];
    ASSERT_EQ(ports.type, FT_PORT_RANGE_LIST);
    const std::string shown = page({{"section", "reqProfiles"}, {"subsection", "reqProfile"}, {"action", "add"},
                                    {"F0", "true"}, {"F7", "80,90-"}});
    // The message reaches the page as a list item, and no profile is added.
    EXPECT_NE(shown.find("<li>" + ports.comment + " must be a port range list (see manual)</li>"),
              std::string::npos)
        << shown;
    EXPECT_TRUE(profiles.subsections[0].items.empty());
}

// The hour field loads as active. The dialog is scraped as a browser would post it, then the
// switch is cleared and the hour changed. The save must write the field with active="false" and
// its old text "8,17", not the posted "1".
TEST_F(EditorSectionTest, InactiveOptionalFieldIsSavedInactiveWithItsText) {
    configure("<timeProfiles><enabled>true</enabled><timeProfile><enabled>true</enabled><comment>work</comment>"
              "<hour active=\"true\">8,17</hour><time_match>each</time_match></timeProfile></timeProfiles>");
    Section& times = named("timeProfiles");
    ASSERT_EQ(times.subsections[0].items.size(), 1u);
    const int id = times.subsections[0].items.front().id_get();
    const Field& hour = times.subsections[0].templ[7];
    ASSERT_EQ(hour.name, "hour");

    CGIMap vars = post({{"section", "timeProfiles"}, {"subsection", "timeProfile"}, {"id", std::to_string(id)},
                        {"dialog", "show"}});
    std::string form;
    config_editor_page(form, vars);
    CGIMap browser = form_post(form);
    ASSERT_EQ(browser["F7_active"], "on") << form;
    CGIMap edit = browser;
    // An empty value posted for the switch counts as unticked.
    edit["F7_active"] = "";
    edit["F7"] = "1";
    edit["action"] = "edit";
    EXPECT_TRUE(times.interface_action(edit).empty());

    tinyxml2::XMLDocument doc;
    doc.InsertEndChild(doc.NewElement("quillrook"));
    times.save(&doc);
    const tinyxml2::XMLElement* saved =
        doc.FirstChildElement("quillrook")->FirstChildElement("timeProfiles")->FirstChildElement("timeProfile");
    ASSERT_NE(saved, nullptr);
    const tinyxml2::XMLElement* saved_hour = saved->FirstChildElement("hour");
    ASSERT_NE(saved_hour, nullptr);
    EXPECT_STREQ(saved_hour->Attribute("active"), "false");
    EXPECT_STREQ(saved_hour->GetText(), "8,17");
}

// matchname is a regular expression on field names, and matchvalue is tested against the values of
// those fields. Only rules whose profiles hold "guest" are listed, from both sections. "comment
// guest" has "guest" only in its comment, so it is not listed. Each section with matches gets its
// own caption, and globals are never searched.
TEST_F(EditorSectionTest, SearchListsMatchingRulesOfEverySectionWithoutGlobals) {
    configure("<url-filtering><enabled>true</enabled>" + filter_rule("deny", "filter-guest", "staff,guest") +
              filter_rule("deny", "filter-staff", "staff") + filter_rule("allow", "comment guest", "") +
              "</url-filtering><mime-filtering><enabled>true</enabled><deny><enabled>true</enabled>"
              "<comment>mime-guest</comment><profiles>guest</profiles></deny><deny><enabled>true</enabled>"
              "<comment>mime-all</comment><profiles/></deny></mime-filtering>");
    const std::string shown = page({{"matchname", "^profiles$"}, {"matchvalue", "guest"}});
    for (const char* listed : {"filter-guest", "mime-guest"}) EXPECT_NE(shown.find(listed), std::string::npos);
    for (const char* hidden : {"filter-staff", "comment guest", "mime-all"})
        EXPECT_EQ(shown.find(hidden), std::string::npos) << hidden;
    EXPECT_NE(shown.find("<caption>mime-filtering section</caption>"), std::string::npos);
    EXPECT_NE(shown.find("<caption>url-filtering section</caption>"), std::string::npos);
    EXPECT_EQ(shown.find("Global Settings"), std::string::npos);
}

TEST_F(EditorSectionTest, SecretsStayOffPagesAndOutOfSearches) {
    configure("<access><enabled>true</enabled><allow><enabled>true</enabled><comment>zq-rule</comment>"
              "<username>bob</username><password>Pa55word</password><interface_user>admin</interface_user>"
              "<interface_password>Adm1nPass</interface_password></allow></access>");
    Section& access = named("access");
    const Item& rule = access.subsections[0].items.front();
    const std::string id = std::to_string(rule.id_get());
    int secrets = 0;
    // The access rule has exactly two secret fields: the password and the interface password.
    for (const Field& f : rule.fields) secrets += f.secret;
    EXPECT_EQ(secrets, 2);

    const std::string pages = page({{"section", "access"}}) +
                              page({{"section", "access"}, {"subsection", "allow"}, {"dialog", "show"}, {"id", id}}) +
                              page({{"matchname", "password"}, {"matchvalue", "Pa55"}});
    // No secret appears on the section page, in the rule dialog, or in a search of the password
    // fields.
    for (const char* secret : {"Pa55word", "Adm1nPass"}) EXPECT_EQ(pages.find(secret), std::string::npos);
    // Searching every field for the secret's exact value must not find its rule.
    EXPECT_EQ(page({{"matchvalue", "^Pa55word$"}}).find("zq-rule"), std::string::npos);

    // The form posted back unchanged keeps both; a typed one replaces it.
    CGIMap form = form_post(page({{"section", "access"}, {"subsection", "allow"}, {"dialog", "show"}, {"id", id}}));
    form["action"] = "edit";
    form["F1"] = "zq-edited";
    EXPECT_TRUE(access.interface_action(form).empty());
    const Item& edited = access.subsections[0].items.front();
    EXPECT_EQ(edited.fields[1].string_value, "zq-edited");
    for (const Field& f : edited.fields) {
        if (f.name == "password") {
            EXPECT_EQ(f.string_value, "Pa55word");
        } else if (f.name == "interface_password") {
            EXPECT_EQ(f.string_value, "Adm1nPass");
        }
    }
}

// Asking for the dialog of an unknown id gives an empty entry table and no edit form to submit.
TEST_F(EditorSectionTest, RuleFormForAnUnknownIdIsEmpty) {
    configure("<url-filtering><enabled>true</enabled>" + filter_rule("deny", "r1") + "</url-filtering>");
    const std::string shown = page({{"section", "url-filtering"}, {"subsection", "deny"}, {"dialog", "show"},
                                    {"id", std::to_string(ids(kDeny)[0] + 1000)}});
    EXPECT_NE(shown.find("<table class=\"entrydialog\"></table>"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("<form action=\"config\" method=\"POST\"><input type=\"hidden\" name=\"section\""),
              std::string::npos);
}

// A value with markup shows as text wherever it appears: the section page,
// the rule form, the suggestion lists and the widget's own script.
TEST_F(EditorSectionTest, MarkupInValuesStaysText) {
    const std::string payload = "</script><script>alert(\"x\")</script>'\"&";
    configure("<url-filtering><enabled>true</enabled>" +
              filter_rule("deny", "&lt;/script&gt;&lt;script&gt;alert(\"x\")&lt;/script&gt;'\"&amp;",
                          "&lt;/script&gt;&lt;script&gt;alert(1)") +
              "</url-filtering>");
    const Item& rule = section->subsections[kDeny].items.front();
    ASSERT_EQ(rule.fields[1].string_value, payload);
    const std::string id = std::to_string(rule.id_get());
    std::string shown = page({{"section", "url-filtering"}}) +
                        page({{"section", "url-filtering"}, {"subsection", "deny"}, {"dialog", "show"}, {"id", id}}) +
                        page({{"matchvalue", "script"}});
    print_magic_suggest(shown);
    for (const char* raw : {"<script>alert", "</script><script>"})
        EXPECT_EQ(shown.find(raw), std::string::npos) << raw;
    EXPECT_NE(shown.find("&lt;/script&gt;&lt;script&gt;alert(&quot;x&quot;)"), std::string::npos);
    // What the browser posts back is the value itself.
    CGIMap form = form_post(
        page({{"section", "url-filtering"}, {"subsection", "deny"}, {"dialog", "show"}, {"id", id}}));
    EXPECT_EQ(form["F1"], payload);
    EXPECT_EQ(form["F2"], "</script><script>alert(1)");
}

// The section selector marks the current section. The globals form posts the "global" action. Each
// rule's links for the dialog, delete, clone and shift carry the section, subsection and id, with
// "&amp;" between parameters. The allow subsection has an add link with no id.
TEST_F(EditorSectionTest, PageHasTheSelectorsAndTheFormProtocol) {
    configure("<url-filtering><enabled>true</enabled>" + filter_rule("deny", "r1") + "</url-filtering>");
    const std::string id = std::to_string(ids(kDeny)[0]);
    const std::string shown = page({{"section", "url-filtering"}});
    EXPECT_NE(shown.find("<option value=\"url-filtering\" selected>"), std::string::npos);
    EXPECT_NE(shown.find("name=\"action\" value=\"global\""), std::string::npos);
    for (const std::string& link :
         {"config?section=url-filtering&amp;subsection=deny&amp;dialog=show&amp;id=" + id,
          "config?section=url-filtering&amp;subsection=deny&amp;action=delete&amp;id=" + id,
          "config?section=url-filtering&amp;subsection=deny&amp;action=clone&amp;id=" + id,
          "config?section=url-filtering&amp;subsection=deny&amp;action=shift&amp;id=" + id + "&amp;direction=up",
          "config?section=url-filtering&amp;subsection=deny&amp;action=shift&amp;id=" + id + "&amp;direction=bottom",
          std::string("config?section=url-filtering&amp;subsection=allow&amp;dialog=show")})
        EXPECT_NE(shown.find("href=\"" + link + "\""), std::string::npos) << link;

    // The interface's form token travels with every form and action link.
    CGIMap vars = post({{"section", "url-filtering"}});
    std::string guarded;
    // Given a token name and value, the page must add the token as a hidden input to every form,
    // so the counts match. It must also append it to every action link.
    config_editor_page(guarded, vars, "token", "t0k");
    size_t forms = 0, tokens = 0;
    for (size_t at = guarded.find("<form "); at != std::string::npos; at = guarded.find("<form ", at + 1)) ++forms;
    for (size_t at = guarded.find("name=\"token\" value=\"t0k\""); at != std::string::npos;
         at = guarded.find("name=\"token\" value=\"t0k\"", at + 1))
        ++tokens;
    EXPECT_EQ(tokens, forms);
    EXPECT_NE(guarded.find("action=delete&amp;id=" + id + "&amp;token=t0k\""), std::string::npos);
}
