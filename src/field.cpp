// Typed configuration values: parsers, Field and FieldVector.
#include "field.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "log.h"
#include "xml.h"

namespace {

// One sink for the whole process. It is atomic because it is set through field_suggestion_sink_set
// and read by feed_suggestions.
std::atomic<SuggestionSink> suggestion_sink{nullptr};

bool iequals(std::string_view a, std::string_view b) {
    // The lengths are compared first, and strncasecmp is bounded by the length because string_view
    // data need not end in NUL.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A complete unsigned decimal number of digits only ("" is 0), at most `max`.
bool decimal_read(std::string_view text, unsigned max, unsigned& value) {
    // Each digit is checked against max at once, so the value cannot overflow. For example, "300"
    // with max 255 reads 3, then 30, then 300, and fails. An empty text reads as 0.
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > max) return false;
    }
    return true;
}

// Reads "%llu%10s": the number as strtoull reads it, then a unit word of at
// most ten characters; what follows the unit is not looked at.
uint64_t size_read(std::string_view text, uint64_t& multiplier) {
    // strtoull needs a NUL-terminated buffer, which a string_view does not promise.
    std::string copy(text);
    const char* start = copy.c_str();
    const char* p = start;
    while (is_space(*p)) ++p;
    // Text that is empty or all blank is an error, not zero.
    if (*p == '\0') throw ConfigError();
    char* end = nullptr;
    // errno is cleared so that callers (size_checked, beyond) can see an ERANGE that strtoull
    // sets; this function does not check it.
    errno = 0;
    uint64_t number = std::strtoull(p, &end, 10);
    if (end == p) throw ConfigError();
    p = end;
    while (is_space(*p)) ++p;
    std::string unit;
    while (*p && !is_space(*p) && unit.size() < 10) unit += *p++;
    // Units are matched without regard to case, and the "bit" forms scale the same as the byte
    // forms. For example, "10K" gives 10 with multiplier 1024, and "5 mb" gives 5 with 1048576.
    if (unit.empty()) multiplier = 1;
    else if (iequals(unit, "k") || iequals(unit, "kb") || iequals(unit, "kbit")) multiplier = 1024;
    else if (iequals(unit, "m") || iequals(unit, "mb") || iequals(unit, "mbit")) multiplier = 1048576;
    else if (iequals(unit, "g") || iequals(unit, "gb") || iequals(unit, "gbit")) multiplier = 1073741824;
    else throw ConfigError();
    // The multiplier is returned apart from the number; each caller multiplies in its own width.
    return number;
}

}  // namespace

// Empty text is 0. strtol skips leading blanks and takes a sign, but any trailing character
// throws: " 12" gives 12, while "12x" and "12 " throw.
int string_to_int(std::string_view text) {
    if (text.empty()) return 0;
    std::string copy(text);
    char* end = nullptr;
    long value = std::strtol(copy.c_str(), &end, 10);
    if (*end != '\0') throw ConfigError();
    return static_cast<int>(value);
}

uint32_t string_to_uint(std::string_view text) {
    if (text.empty()) return 0;
    std::string copy(text);
    char* end = nullptr;
    unsigned long value = std::strtoul(copy.c_str(), &end, 10);
    if (*end != '\0') throw ConfigError();
    return static_cast<uint32_t>(value);
}

double string_to_double(std::string_view text) {
    if (text.empty()) return 0;
    std::string copy(text);
    char* end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    if (*end != '\0') throw ConfigError();
    return value;
}

// For example, "10K" gives 10 × 1024 = 10240.
uint32_t string_to_filesize(std::string_view text) {
    uint64_t multiplier = 1;
    // The number is read as "%u" would store it, and the product wraps in 32 bits.
    uint32_t number = static_cast<uint32_t>(size_read(text, multiplier));
    return number * static_cast<uint32_t>(multiplier);
}

uint64_t string_to_longfilesize(std::string_view text) {
    uint64_t multiplier = 1;
    uint64_t number = size_read(text, multiplier);
    // The product is not checked here; string_to_longfilesize_checked compares it against the
    // maximum first.
    return number * multiplier;
}

namespace {

// The text after leading white space, which must start with a digit (or a
// sign when `sign` is allowed): the C conversions would take "-1" as a
// huge unsigned number.
std::string number_text(std::string_view text, bool sign) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    // Blank text comes back empty: the int and uint callers read it as 0, and size_checked rejects
    // it.
    if (text.empty()) return "";
    const char c = text.front();
    // For example, "-1" throws here when no sign is allowed, and "+5" passes when one is.
    if (!(c >= '0' && c <= '9') && !(sign && (c == '-' || c == '+'))) throw ConfigError();
    return std::string(text);
}

uint64_t size_checked(std::string_view text, uint64_t max) {
    const std::string copy = number_text(text, false);
    if (copy.empty()) throw ConfigError();
    uint64_t multiplier = 1;
    errno = 0;
    const uint64_t number = size_read(copy, multiplier);
    // number is compared with max / multiplier, so the product cannot exceed max. With the 32-bit
    // maximum, "4G" gives 4 > 4294967295 / 1073741824 = 3 and throws, while "3G" gives 3221225472.
    if (errno == ERANGE || number > max / multiplier) throw ConfigError();
    return number * multiplier;
}

}  // namespace

int string_to_int_checked(std::string_view text) {
    const std::string copy = number_text(text, true);
    if (copy.empty()) return 0;
    char* end = nullptr;
    errno = 0;
    // Read as long long and then range-checked, so a value beyond int throws instead of being
    // narrowed.
    const long long value = std::strtoll(copy.c_str(), &end, 10);
    if (*end != '\0' || end == copy.c_str() || errno == ERANGE ||
        value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw ConfigError();
    return static_cast<int>(value);
}

uint32_t string_to_uint_checked(std::string_view text) {
    const std::string copy = number_text(text, false);
    if (copy.empty()) return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(copy.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || value > std::numeric_limits<uint32_t>::max())
        throw ConfigError();
    return static_cast<uint32_t>(value);
}

double string_to_double_checked(std::string_view text) {
    const double value = string_to_double(text);
    // strtod reads "inf" and "nan"; neither is accepted as a setting.
    if (!std::isfinite(value)) throw ConfigError();
    return value;
}

uint32_t string_to_filesize_checked(std::string_view text) {
    // size_checked has already bounded the value by the uint32 maximum, so the cast keeps it
    // whole.
    return static_cast<uint32_t>(size_checked(text, std::numeric_limits<uint32_t>::max()));
}

uint64_t string_to_longfilesize_checked(std::string_view text) {
    return size_checked(text, std::numeric_limits<uint64_t>::max());
}

void StringList::parse(std::string_view text, std::string_view separator) {
    // The list is cleared first. Examples: "a,b" gives [a, b]; "a,,b" gives [a, "", b]; "a," gives
    // [a]; "" gives an empty list. An empty separator gives the whole text as one element.
    clear();
    if (text.empty()) return;
    for (;;) {
        size_t pos = separator.empty() ? std::string_view::npos : text.find(separator);
        if (pos == std::string_view::npos) {
            emplace_back(text);
            return;
        }
        emplace_back(text.substr(0, pos));
        text.remove_prefix(pos + separator.size());
        // A trailing separator ends the list without adding an empty element.
        if (text.empty()) return;
    }
}

bool StringList::has(std::string_view s) const {
    // An empty string is never reported as present, even when the list holds an empty element.
    if (s.empty()) return false;
    for (const std::string& element : *this)
        if (element == s) return true;
    return false;
}

int StringList::show_p(const char* message, const char* name, const std::string& element) {
    putlog(QLOG_PROFILE, "%s: %s Profile: %s", message, name, element.c_str());
    return 1;
}

Couple::Couple(std::string_view text) : StringList(text, ",") {
    // There must be exactly two parts: "a,b,c" and "a" throw, and so does "a,", which splits into
    // one part.
    if (size() != 2) throw ConfigError();
}

// Split as a "." list would be (a trailing dot ends the list), without
// building one: access rules compare every client address with it.
uint32_t address_to_int(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    // Only leading spaces are skipped; blanks anywhere else make decimal_read fail.
    if (text.empty()) throw ConfigError();
    uint32_t result = 0;
    int parts = 0;
    for (;;) {
        const size_t dot = text.find('.');
        unsigned octet = 0;
        // A fifth part, a non-digit, or a part above 255 throws. An empty part reads as 0.
        if (++parts > 4 || !decimal_read(text.substr(0, dot), 255, octet)) throw ConfigError();
        result = result * 256 + octet;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
        // A trailing dot ends the address, so "1.2.3.4." still has four parts.
        if (text.empty()) break;
    }
    // Fewer than four parts, as in "1.2.3", throw.
    if (parts != 4) throw ConfigError();
    return result;
}

IpRange::IpRange(std::string_view text) {
    // A colon or a slash marks the forms that ip_span_parse reads. Such a range is matched only
    // through span, and low and high stay unset.
    if (text.find_first_of(":/") != std::string_view::npos) {
        // leading blanks are allowed, as after the commas of a list
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        span = ip_span_parse(text);
        if (!span) throw ConfigError();
        low_text = high_text = text;
        return;
    }
    size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        // An empty element covers every IPv4 address.
        low_text = text.empty() ? std::string_view("0.0.0.0") : text;
        high_text = text.empty() ? std::string_view("255.255.255.255") : text;
    } else {
        low_text = text.substr(0, dash);
        high_text = text.substr(dash + 1);
        if (low_text.empty()) low_text = "0.0.0.0";
        if (high_text.empty()) high_text = "255.255.255.255";
    }
    low = address_to_int(low_text);
    high = address_to_int(high_text);
}

bool IpRange::has(std::string_view address) const {
    if (address.find(':') != std::string_view::npos) {
        std::optional<IpAddress> a = ip_parse(address);
        // An address that does not parse throws ConfigError, the same as a bad setting.
        if (!a) throw ConfigError();
        if (span) return span->has(*a);
        // The address is unmapped first so that it can be compared with a dotted range. An address
        // that is still IPv6 afterwards never falls in one.
        const IpAddress v4 = ip_unmapped(*a);
        if (v4.v6()) return false;
        // Packed high byte first, in the same order address_to_int builds its value.
        const uint32_t value = (uint32_t{v4.bytes[0]} << 24) | (uint32_t{v4.bytes[1]} << 16) |
                               (uint32_t{v4.bytes[2]} << 8) | v4.bytes[3];
        return low <= value && value <= high;
    }
    const uint32_t value = address_to_int(address);
    if (span) {
        IpAddress a;
        // The packed value is spread back into bytes, high byte first, so that span can test it.
        for (int i = 0; i < 4; ++i) a.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
        return span->has(a);
    }
    return low <= value && value <= high;
}

void IpRangeList::parse(std::string_view list_text) {
    clear();
    // The original text is kept alongside the parsed ranges.
    text = list_text;
    // Each element becomes an IpRange, and a bad element throws out of parse.
    for (const std::string& element : StringList(list_text, ",")) emplace_back(element);
}

bool IpRangeList::has(std::string_view address) const {
    // An empty list lets every address through.
    if (empty()) return true;
    for (const IpRange& range : *this)
        if (range.has(address)) return true;
    return false;
}

namespace {

int port_read(std::string_view text) {
    unsigned value = 0;
    // Only digits are accepted, and the value must be from 1 to 65535; empty text reads 0 and is
    // rejected.
    if (!decimal_read(text, 65535, value) || value < 1) throw ConfigError();
    return static_cast<int>(value);
}

}  // namespace

PortRange::PortRange(std::string_view text) {
    size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        // "8080" gives a range of the one port; "1000-2000" gives its two ends.
        low = high = port_read(text);
    } else {
        low = port_read(text.substr(0, dash));
        high = port_read(text.substr(dash + 1));
    }
}

void PortRangeList::parse(std::string_view text) {
    clear();
    for (const std::string& element : StringList(text, ",")) emplace_back(element);
}

bool PortRangeList::has(int port) const {
    // An empty list lets every port through.
    if (empty()) return true;
    for (const PortRange& range : *this)
        if (range.low <= port && port <= range.high) return true;
    return false;
}

size_t StringSelectVector::case_indexof(std::string_view name) const {
    for (size_t i = 0; i < size(); ++i)
        if (iequals((*this)[i].name, name)) return i;
    // An unknown name throws ConfigError, which parse_value reports as a bad value for the field.
    throw ConfigError();
}

void StringSelectVector::reset() {
    for (StringSelect& choice : *this) choice.selected = false;
}

void field_suggestion_sink_set(SuggestionSink sink) { suggestion_sink.store(sink); }

namespace {

struct TypeInfo {
    const char* name;
    int code;
    const char* description;
};

// type_get matches these names exactly, with case; nature finds the descriptions by code. The
// INT_RANGE text is not used as it stands, because nature writes the bounds itself.
constexpr TypeInfo type_table[] = {
    {"INT", FT_INT, "an integer"},
    {"UINT", FT_UINT, "a positive integer"},
    {"BOOL", FT_BOOL, "true or false"},
    {"STRING", FT_STRING, "a string"},
    {"STRING_SELECT_ONE", FT_STRING_SELECT_ONE, "a string among these values : "},
    {"STRING_SELECT_MANY", FT_STRING_SELECT_MANY, "a list of strings among these values : "},
    {"STRING_LIST", FT_STRING_LIST, "a string list"},
    {"IP_RANGE_LIST", FT_IP_RANGE_LIST, "an IP range list (see manual)"},
    {"PORT_RANGE_LIST", FT_PORT_RANGE_LIST, "a port range list (see manual)"},
    {"STRING_RANGE", FT_STRING_RANGE, "a couple of strings among these values : "},
    {"INT_RANGE", FT_INT_RANGE, "a couple of integers between %d and %d inclusive"},
    {"FILE_SIZE", FT_FILE_SIZE, "a file size (for example 120, 10K, 1M)"},
    {"MULTILINE_STRING", FT_MULTILINE_STRING, "a multi-line string"},
    {"LONG_FILE_SIZE", FT_LONG_FILE_SIZE, "a file size (for example 120, 10K, 1M)"},
    {"DOUBLE", FT_DOUBLE, "a floating point number"},
};

const TypeInfo* type_info(int code) {
    for (const TypeInfo& info : type_table)
        if (info.code == code) return &info;
    return nullptr;
}

// Text-like and size fields get 80 and the others 20; the choice constructor sets 0 instead.
int default_input_size(int type) {
    switch (type) {
    case FT_STRING:
    case FT_STRING_LIST:
    case FT_IP_RANGE_LIST:
    case FT_PORT_RANGE_LIST:
    case FT_FILE_SIZE:
    case FT_LONG_FILE_SIZE:
        return 80;
    default:
        return 20;
    }
}

}  // namespace

int Field::type_get(std::string_view type_name) {
    for (const TypeInfo& info : type_table)
        if (type_name == info.name) return info.code;
    // Thrown as a SectionFileError, which FieldVector::parse rethrows with the element's path in
    // front.
    throw SectionFileError("unknown field type \"" + std::string(type_name) + "\"");
}

Field::Field(bool enabled_, const std::string& name_, const std::string& comment_,
             const std::string& desc_, const std::string& default_text, int type_, bool optional_)
    : enabled(enabled_), name(name_), type(type_), comment(comment_), desc(desc_),
      input_size(default_input_size(type_)), optional(optional_), string_value(default_text) {
    // The default is read with the unchecked parsers; a default that does not parse throws
    // ConfigError out of the constructor.
    switch (type) {
    case FT_INT: int_value = string_to_int(default_text); break;
    case FT_UINT: uint_value = string_to_uint(default_text); break;
    // The default for BOOL is "true" in any case; everything else is false. parse_value, by
    // contrast, accepts only "true" and "TRUE".
    case FT_BOOL: int_value = iequals(default_text, "true") ? 1 : 0; break;
    case FT_INT_RANGE: {
        // For INT_RANGE the default holds the bounds, not a value: "0,100" sets range_min 0 and
        // range_max 100.
        Couple bounds(default_text);
        range_min = string_to_int(bounds.first());
        range_max = string_to_int(bounds.second());
        break;
    }
    case FT_FILE_SIZE: uint_value = string_to_filesize(default_text); break;
    case FT_LONG_FILE_SIZE: long_value = string_to_longfilesize(default_text); break;
    default: break;
    }
}

Field::Field(bool enabled_, const std::string& name_, const std::string& comment_,
             const std::string& desc_, const StringSelectVector& choices_, int type_, bool optional_)
    : enabled(enabled_), name(name_), type(type_), comment(comment_), desc(desc_),
      input_size(0), optional(optional_), choices(choices_), default_choices(choices_) {}

std::string Field::possible_values() const {
    if (choices.size() == 1) return choices[0].name;
    std::string values;
    for (size_t i = 0; i < choices.size(); ++i) {
        if (i) values += ",";
        values += choices[i].name;
    }
    return values;
}

std::string Field::nature() const {
    const TypeInfo* info = type_info(type);
    if (!info) return "";
    switch (type) {
    case FT_STRING_SELECT_ONE:
    case FT_STRING_SELECT_MANY:
    case FT_STRING_RANGE:
        // For example, a description followed by "a,b,c" lists the three allowed names.
        return info->description + possible_values();
    case FT_INT_RANGE:
        return "a couple of integers between " + std::to_string(range_min) + " and " +
               std::to_string(range_max) + " inclusive";
    default:
        return info->description;
    }
}

// The line is logged here and returned so that value_error can carry the same text in its
// exception.
std::string Field::error_log(const XmlElement& cursor, std::string_view why) const {
    std::string line = "flawed XML file, section " + cursor.section_get() + ", element " +
                       cursor.element_get() + ": " + name + " must be " + nature() +
                       ", but it is given value " + string_value;
    if (!why.empty()) line += " (" + std::string(why) + ")";
    putlog(QLOG_ERROR, "%s", line.c_str());
    return line;
}

void Field::value_error(const XmlElement& cursor, std::string_view why) const {
    throw ConfigValueError(error_log(cursor, why));
}

namespace {

// Whether a number text (a size with its unit for sizes) stands for more
// than `max`. Texts that do not parse are left to the parser; a leading
// minus keeps the C conversions' reading.
bool beyond(std::string_view text, uint64_t max, bool size) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return false;
    uint64_t multiplier = 1;
    uint64_t number = 0;
    errno = 0;
    if (size) {
        try {
            number = size_read(text, multiplier);
        } catch (const ConfigError&) {
            return false;
        }
    } else {
        const std::string copy(text);
        number = std::strtoull(copy.c_str(), nullptr, 10);
    }
    // For example, "5G" against the 32-bit maximum gives 5 > 3 and so counts as beyond. An ERANGE
    // from strtoull also counts.
    return errno == ERANGE || number > max / multiplier;
}

// The same for a signed 32-bit number, both ways.
bool beyond_int(std::string_view text) {
    const std::string copy(text);
    errno = 0;
    const long long value = std::strtoll(copy.c_str(), nullptr, 10);
    return errno == ERANGE || value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min();
}

}  // namespace

// This runs before parsing, because the unchecked parsers narrow or wrap a number that is too big.
// For example, "5000000000" for UINT is rejected here along with its bound.
void Field::check_fits(const XmlElement& cursor) const {
    constexpr uint64_t max32 = std::numeric_limits<uint32_t>::max();
    switch (type) {
    case FT_INT:
        if (beyond_int(string_value))
            value_error(cursor, "from " + std::to_string(std::numeric_limits<int>::min()) + " to " +
                                    std::to_string(std::numeric_limits<int>::max()));
        break;
    case FT_UINT:
        if (beyond(string_value, max32, false)) value_error(cursor, "at most " + std::to_string(max32));
        break;
    case FT_FILE_SIZE:
        if (beyond(string_value, max32, true)) value_error(cursor, "at most " + std::to_string(max32) + " bytes");
        break;
    case FT_LONG_FILE_SIZE:
        if (beyond(string_value, std::numeric_limits<uint64_t>::max(), true))
            value_error(cursor, "at most " + std::to_string(std::numeric_limits<uint64_t>::max()) + " bytes");
        break;
    default:
        break;
    }
}

// The parsed lists are always cleared. Only STRING_SELECT_MANY also loses its text, its mask and
// its selection; the other types keep string_value and their numbers.
void Field::zero() {
    active = false;
    string_list.clear();
    ip_ranges.clear();
    ip_ranges.text.clear();
    port_ranges.clear();
    if (type == FT_STRING_SELECT_MANY) {
        string_value.clear();
        int_value = 0;
        choices.reset();
    }
}

void Field::feed_suggestions() const {
    // With no sink set, nothing is passed on, but selected choices are still logged.
    SuggestionSink sink = suggestion_sink.load();
    for (const StringSelect& choice : default_choices) {
        // A choice with an empty name is skipped.
        if (choice.name.empty()) continue;
        if (sink) sink(choice.name, string_list);
        if (choice.selected) {
            putlog(QLOG_DEBUG | QLOG_SECURITY, "ssv->comment.c_str(): %s", choice.comment.c_str());
            if (sink) sink(choice.name, StringList(choice.comment, ","));
        }
    }
}

void Field::load(const XmlElement& cursor) {
    if (!enabled) return;
    // The text is read even when an optional field turns out inactive, so that save writes it back
    // unchanged.
    string_value = cursor.string_read(name);
    if (optional) {
        active = cursor.check_active(name);
        // An inactive optional field is not parsed, and its parsed values are left as they were.
        if (!active) return;
    }
    parse_value(cursor);
}

void Field::parse_value(const XmlElement& cursor) {
    // check_fits runs first, so an out-of-range number is reported together with its bound.
    check_fits(cursor);
    try {
        switch (type) {
        case FT_INT: int_value = string_to_int(string_value); break;
        case FT_UINT: uint_value = string_to_uint(string_value); break;
        case FT_DOUBLE: double_value = string_to_double(string_value); break;
        case FT_FILE_SIZE: uint_value = string_to_filesize(string_value); break;
        case FT_LONG_FILE_SIZE: long_value = string_to_longfilesize(string_value); break;
        case FT_IP_RANGE_LIST: {
            // The list is parsed into a local first, so a bad element leaves ip_ranges as it was.
            IpRangeList ranges(string_value);
            ip_ranges = std::move(ranges);
            break;
        }
        case FT_PORT_RANGE_LIST: {
            PortRangeList ranges(string_value);
            port_ranges = std::move(ranges);
            break;
        }
        case FT_BOOL:
            // Only these two spellings are true. Any other text other than "false" or "FALSE" (for
            // example "True") is logged as flawed but still reads as false, and loading goes on.
            if (string_value == "true" || string_value == "TRUE") {
                int_value = 1;
            } else {
                if (string_value != "false" && string_value != "FALSE") {
                    error_log(cursor);
                    putlog(QLOG_ERROR | QLOG_MODULE, "string_value: %s", string_value.c_str());
                }
                int_value = 0;
            }
            break;
        case FT_STRING_SELECT_ONE:
            for (size_t i = 0; i < choices.size(); ++i) {
                // When no choice matches, every choice ends up unselected and int_value keeps its
                // previous value.
                choices[i].selected = choices[i].name == string_value;
                if (choices[i].selected) int_value = static_cast<int>(i);
            }
            break;
        case FT_STRING_SELECT_MANY: {
            string_list.parse(string_value, ",");
            int mask = 0;
            for (size_t i = 0; i < choices.size(); ++i) {
                choices[i].selected = string_list.has(choices[i].name);
                // For example, with choices 0 and 2 selected the mask is 5.
                if (choices[i].selected) mask |= static_cast<int>(1u << (i % 32));
            }
            int_value = mask;
            break;
        }
        case FT_STRING_LIST:
            string_list.parse(string_value, ",");
            // Suggestions are passed on only for a list field that was built with choices.
            if (!default_choices.empty()) feed_suggestions();
            break;
        case FT_STRING_RANGE: {
            Couple couple(string_value);
            // int_value takes the index of the first name and second_value the index of the
            // second; an unknown name throws.
            int first = static_cast<int>(choices.case_indexof(couple.first()));
            int second = static_cast<int>(default_choices.case_indexof(couple.second()));
            int_value = first;
            second_value = second;
            break;
        }
        case FT_INT_RANGE: {
            Couple couple(string_value);
            int first = string_to_int(couple.first());
            int second = string_to_int(couple.second());
            // Both bounds are inclusive. For example, "5,200" with bounds 0 and 100 throws.
            if (first < range_min || first > range_max || second < range_min || second > range_max)
                throw ConfigError();
            int_value = first;
            second_value = second;
            break;
        }
        default:  // STRING, MULTILINE_STRING: the text is the value
            break;
        }
    } catch (const ConfigError&) {
        // Any ConfigError from above is logged and rethrown as a ConfigValueError that carries the
        // field's message.
        value_error(cursor);
    }
}

void Field::save(tinyxml2::XMLElement* parent) const {
    tinyxml2::XMLElement* element = parent->InsertNewChildElement(name.c_str());
    xml_text_set(element, string_value);
    // Only optional fields carry the active attribute.
    if (optional) element->SetAttribute("active", active ? "true" : "false");
}

void FieldVector::parse(const tinyxml2::XMLElement* definition, const ChoiceLists& lists) {
    clear();
    // A missing definition gives an empty vector.
    if (!definition) return;
    int index = 0;
    for (const tinyxml2::XMLElement* def = definition->FirstChildElement(); def;
         def = def->NextSiblingElement(), ++index) {
        const char* n = def->Attribute("n");
        // n must equal the child's position: the third child must carry n="2".
        if (!n || std::string_view(n) != std::to_string(index))
            throw SectionFileError(xml_element_path(def) + ": attribute n must be " +
                                   std::to_string(index));
        const std::string name = def->Name();
        const std::string comment = xml_required_text(def, "comment", true);
        const std::string value = xml_required_text(def, "value", false);
        const std::string type_name = xml_required_text(def, "type", true);
        const std::string desc = xml_required_text(def, "desc", false);
        const bool optional = xml_optional_flag(def, "optional", false);
        const bool enabled = xml_optional_flag(def, "enabled", true);
        const bool secret = xml_optional_flag(def, "secret", false);
        int type = 0;
        try {
            type = Field::type_get(type_name);
        } catch (const SectionFileError& e) {
            throw SectionFileError(xml_element_path(def) + ": " + e.what());
        }
        // The default text is also looked up as the name of a choice list.
        auto list = lists.find(value);
        const bool choice_type = type == FT_STRING_SELECT_ONE || type == FT_STRING_SELECT_MANY ||
                                 type == FT_STRING_RANGE;
        // Choice types always take the choice constructor, with an empty list when none is named.
        // STRING_LIST takes it only when its default names a list; every other field parses its
        // default as a value.
        if (choice_type || (type == FT_STRING_LIST && list != lists.end())) {
            emplace_back(enabled, name, comment, desc,
                         list != lists.end() ? list->second : StringSelectVector(), type, optional);
            back().secret = secret;
            continue;
        }
        try {
            emplace_back(enabled, name, comment, desc, value, type, optional);
            back().secret = secret;
        } catch (const ConfigError&) {
            // A default the type's parser rejects is reported with the element's path and the type
            // name.
            throw SectionFileError(xml_element_path(def) + ": default \"" + value +
                                   "\" is not a valid " + type_name);
        }
    }
}

void FieldVector::save(tinyxml2::XMLElement* parent) const {
    for (const Field& field : *this) field.save(parent);
}
