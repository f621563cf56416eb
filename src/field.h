// Typed configuration values: the value types the section file can name,
// their text grammars and parsers, the Field that holds one value with its
// definition, and FieldVector, the ordered fields of a section or a rule.
#pragma once

#include <tinyxml2.h>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ipaddr.h"

class CGIMap;
class XmlElement;

// Malformed text or a failed look-up; the caller decides what it means.
struct ConfigError : std::exception {
    const char* what() const noexcept override { return "configuration error"; }
};

// A value in a configuration document that cannot be used; the whole load
// is refused with this message and the running configuration stays.
struct ConfigValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The section file does not have the structure the program relies on.
struct SectionFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Type codes (code 9 is not assigned).
enum FieldType : int {
    FT_INT = 0,
    FT_UINT = 1,
    FT_BOOL = 2,
    FT_STRING = 3,
    FT_STRING_SELECT_ONE = 4,
    FT_STRING_SELECT_MANY = 5,
    FT_STRING_LIST = 6,
    FT_IP_RANGE_LIST = 7,
    FT_PORT_RANGE_LIST = 8,
    FT_STRING_RANGE = 10,
    FT_INT_RANGE = 11,
    FT_FILE_SIZE = 12,
    FT_MULTILINE_STRING = 13,
    FT_LONG_FILE_SIZE = 14,
    FT_DOUBLE = 15,
};

// Whole-text conversions as the C library reads numbers; leftovers throw
// ConfigError, an empty text is 0.
int string_to_int(std::string_view text);
uint32_t string_to_uint(std::string_view text);
double string_to_double(std::string_view text);
// "<number> [unit]" with the units k/kb/kbit, m/mb/mbit, g/gb/gbit (any
// case); products wrap in the width of the result.
uint32_t string_to_filesize(std::string_view text);
uint64_t string_to_longfilesize(std::string_view text);
// The same grammars for values typed into the web editor: a number that
// does not fit its type (or a negative one for the unsigned types) throws
// ConfigError instead of wrapping.
int string_to_int_checked(std::string_view text);
uint32_t string_to_uint_checked(std::string_view text);
double string_to_double_checked(std::string_view text);
uint32_t string_to_filesize_checked(std::string_view text);
uint64_t string_to_longfilesize_checked(std::string_view text);

class StringList : public std::vector<std::string> {
public:
    StringList() = default;
    StringList(std::string_view text, std::string_view separator) { parse(text, separator); }
    // Replaces the contents. Nothing is trimmed; empty elements between two
    // separators are kept; one trailing separator adds nothing.
    void parse(std::string_view text, std::string_view separator);
    // `s` is not empty and equals an element exactly.
    bool has(std::string_view s) const;
    // Element callback for plug-ins: logs "<message>: <name> Profile: <element>".
    static int show_p(const char* message, const char* name, const std::string& element);
};

// Exactly two strings separated by ",".
class Couple : public StringList {
public:
    explicit Couple(std::string_view text);
    const std::string& first() const { return (*this)[0]; }
    const std::string& second() const { return (*this)[1]; }
};

// Dotted-quad IPv4 text to its number, first octet most significant.
uint32_t address_to_int(std::string_view text);

// "low-high" of dotted quads (an open end reaches the end of IPv4), or an
// address or prefix of either family ("10.0.0.0/8", "2001:db8::/32",
// "2001:db8::1-2001:db8::ff"). IPv4 forms match IPv4-mapped IPv6 clients.
struct IpRange {
    std::string low_text, high_text;
    uint32_t low = 0, high = 0;
    std::optional<IpSpan> span;  // set for the prefix and IPv6 forms

    IpRange() = default;
    explicit IpRange(std::string_view text);
    bool has(std::string_view address) const;
};

class IpRangeList : public std::vector<IpRange> {
public:
    IpRangeList() = default;
    explicit IpRangeList(std::string_view text) { parse(text); }
    void parse(std::string_view text);
    // An empty list contains every address. Throws ConfigError for a text
    // that is no address.
    bool has(std::string_view address) const;

    std::string text;
};

struct PortRange {
    int low = 0, high = 0;

    PortRange() = default;
    explicit PortRange(std::string_view text);
};

class PortRangeList : public std::vector<PortRange> {
public:
    PortRangeList() = default;
    explicit PortRangeList(std::string_view text) { parse(text); }
    void parse(std::string_view text);
    // An empty list contains every port.
    bool has(int port) const;
};

struct StringSelect {
    std::string name, comment, desc;
    bool selected = false;
};

class StringSelectVector : public std::vector<StringSelect> {
public:
    // Index of the first choice named `name` ignoring case; ConfigError if none.
    size_t case_indexof(std::string_view name) const;
    void reset();
};

// Choice lists of a section by list name.
using ChoiceLists = std::map<std::string, StringSelectVector>;

class Field {
public:
    // A field built from a default text (every type but the choice types).
    // Throws ConfigError when the default is malformed.
    Field(bool enabled, const std::string& name, const std::string& comment,
          const std::string& desc, const std::string& default_text, int type, bool optional);
    // A field built from a choice list.
    Field(bool enabled, const std::string& name, const std::string& comment,
          const std::string& desc, const StringSelectVector& choices, int type, bool optional);

    // Type code of a type name; SectionFileError when unknown.
    static int type_get(std::string_view type_name);

    // Reads the value from the element the cursor stands on. ConfigError:
    // an optional field's element or its `active` attribute is missing or
    // malformed. ConfigValueError: the value is malformed for its type.
    void load(const XmlElement& cursor);
    void save(tinyxml2::XMLElement* parent) const;
    std::string nature() const;
    std::string possible_values() const;
    void zero();
    // Logs (errors) and returns the "flawed XML file" line for this field;
    // `why`, when given, follows in parentheses.
    std::string error_log(const XmlElement& cursor, std::string_view why = {}) const;

    // The web editor (editor.cpp). The form controls of field `index` as
    // one table row; reading them back (ConfigError on a malformed value);
    // the read-only row, false when the field shows nothing.
    void dialog_display(std::string& page, int index, bool odd) const;
    void read(CGIMap& vars, int index);
    bool display(std::string& page, bool odd, int line_length) const;

    bool enabled = true;
    std::string name;
    int type = FT_STRING;
    std::string comment;
    std::string desc;
    int input_size = 0;
    int range_min = 0, range_max = 0;
    bool optional = false;
    bool active = false;
    int int_value = 0;
    int second_value = 0;
    uint32_t uint_value = 0;
    uint64_t long_value = 0;
    double double_value = 0;
    std::string string_value;
    StringList string_list;
    IpRangeList ip_ranges;
    PortRangeList port_ranges;
    StringSelectVector choices;
    StringSelectVector default_choices;
    // A password or passphrase: never written into a page, and an empty
    // form value keeps the stored one.
    bool secret = false;

private:
    void parse_value(const XmlElement& cursor);
    void feed_suggestions() const;
    [[noreturn]] void value_error(const XmlElement& cursor, std::string_view why = {}) const;
    // A number too large for the typed slot is refused, not wrapped.
    void check_fits(const XmlElement& cursor) const;
};

class FieldVector : public std::vector<Field> {
public:
    FieldVector() = default;
    FieldVector(const tinyxml2::XMLElement* definition, const ChoiceLists& lists) {
        parse(definition, lists);
    }
    // The definition element's children in document order, the i-th with
    // attribute n="i". SectionFileError on any violation of that format.
    void parse(const tinyxml2::XMLElement* definition, const ChoiceLists& lists);
    void save(tinyxml2::XMLElement* parent) const;

    // The web editor (editor.cpp): the form controls, reading them back
    // (one " must be " message per malformed field), the read-only table.
    void dialog_display(std::string& page) const;
    std::vector<std::string> read(CGIMap& vars);
    void display(std::string& page, int line_length) const;
};

// Receives the strings of a STRING_LIST field with a choice list while a
// configuration loads (the web editor's auto-complete lists). Set once at
// start-up by the web editor; no sink means the strings are not collected.
using SuggestionSink = void (*)(const std::string& list, const StringList& strings);
void field_suggestion_sink_set(SuggestionSink sink);
