// Value grammars, parsers and Field load/save.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "field.h"
#include "xml.h"

namespace {

// string_to_int skips leading white space, takes a sign and reads empty text as 0, but refuses any
// trailing character, a space included, and hex. Values past 32 bits wrap: 4294967297 is 2^32 + 1
// and comes back as 1; likewise string_to_uint turns -1 into 4294967295 and 4294967296 into 0.
TEST(Numbers, IntegerTexts) {
    struct Case {
        const char* text;
        std::optional<int> value;  // nullopt: ConfigError
    };
    const Case cases[] = {
        {"", 0},          {"42", 42},           {" -7", -7},      {"+3", 3},
        {"12x", {}},      {"1 ", {}},           {" ", {}},        {"abc", {}},
        {"0x10", {}},     {"4294967297", 1},    {"-", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.value) EXPECT_EQ(string_to_int(c.text), *c.value);
        else EXPECT_THROW(string_to_int(c.text), ConfigError);
    }
    EXPECT_EQ(string_to_uint("-1"), 4294967295u);
    EXPECT_EQ(string_to_uint("4294967296"), 0u);
    EXPECT_THROW(string_to_uint("7 apples"), ConfigError);
    EXPECT_DOUBLE_EQ(string_to_double("2.5"), 2.5);
    EXPECT_DOUBLE_EQ(string_to_double(""), 0);
    EXPECT_THROW(string_to_double("2.5.1"), ConfigError);
}

// Sizes take an optional K, M or G unit in either case, with or without a space and a trailing B
// or bit, each a power of 1024: 10 MB is 10 x 1048576 = 10485760, and bit counts the same as byte.
// Spaces before and after are allowed here. The 32-bit form wraps: 5g is 5368709120, less 2^32,
// giving 1073741824; the 64-bit form keeps 5368709120 and knows no T unit.
TEST(Numbers, FileSizes) {
    struct Case {
        const char* text;
        std::optional<uint32_t> value;
    };
    const Case cases[] = {
        {"120", 120u},           {"10 MB", 10485760u},    {"10mb", 10485760u},
        {"10Mbit", 10485760u},   {"10 KB ", 10240u},      {"1k", 1024u},
        {"2 GB", 2147483648u},   {"5g", 1073741824u},     {"  7 kbit", 7168u},
        {"10x", {}},             {"", {}},                {"k", {}},
        {"10 kilobytes", {}},    {"   ", {}},             {"10 mbitmbitmbit", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.value) EXPECT_EQ(string_to_filesize(c.text), *c.value);
        else EXPECT_THROW(string_to_filesize(c.text), ConfigError);
    }
    EXPECT_EQ(string_to_longfilesize("5g"), 5368709120ull);
    EXPECT_EQ(string_to_longfilesize("3 m"), 3145728ull);
    EXPECT_THROW(string_to_longfilesize("3 tb"), ConfigError);
}

// Splitting keeps white space and empty elements, except that one trailing empty element is
// dropped: "a," gives one element, "a,," gives two and "," a single empty one.
TEST(StringListTest, SplitsWithoutTrimming) {
    struct Case {
        const char* text;
        std::vector<std::string> elements;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a"}},
        {",a", {"", "a"}},
        {",", {""}},
        {"a,,", {"a", ""}},
        {" a , b", {" a ", " b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StringList list(c.text, ",");
        EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), c.elements);
    }
    StringList list("Staff,guest,", ",");
    EXPECT_TRUE(list.has("guest"));
    EXPECT_FALSE(list.has("staff"));  // case-sensitive
    // has("") is false even though this list holds an empty element.
    EXPECT_FALSE(StringList("a,,b", ",").has(""));
    list.parse("x", ",");  // parse replaces
    EXPECT_EQ(list.size(), 1u);
}

TEST(CoupleTest, ExactlyTwo) {
    Couple couple("low,high");
    EXPECT_EQ(couple.first(), "low");
    EXPECT_EQ(couple.second(), "high");
    // Too few or too many elements are refused, and so are "a," and ",".
    for (const char* bad : {"", "a", "a,", ",", "a,b,c"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Couple{bad}, ConfigError);
    }
}

TEST(Addresses, DottedQuad) {
    struct Case {
        const char* text;
        std::optional<uint32_t> value;
    };
    // Leading spaces are skipped but trailing ones refused; an empty octet reads as 0, so "1..2.3"
    // is 1, 0, 2, 3, or 0x01000203. A dot after four octets is accepted and ignored, while a fifth
    // octet, one above 255, a sign or a host name is refused.
    const Case cases[] = {
        {"10.0.0.1", 0x0A000001u},   {"  10.0.0.1", 0x0A000001u}, {"255.255.255.255", 0xFFFFFFFFu},
        {"1..2.3", 0x01000203u},     {"0.0.0.0", 0u},             {"10.0.0.1 ", {}},
        {"1.2.3", {}},               {"1.2.3.256", {}},           {"1.2.3.4.5", {}},
        {"::1", {}},                 {"localhost", {}},           {"1.2.3.-4", {}},
        {"", {}},                    {"1.2.3.4444444444", {}},    {"1.2.3.4.", 0x01020304u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.value) EXPECT_EQ(address_to_int(c.text), *c.value);
        else EXPECT_THROW(address_to_int(c.text), ConfigError);
    }
}

TEST(IpRanges, MembershipAndOpenEnds) {
    EXPECT_TRUE(IpRangeList("").has("1.2.3.4"));
    IpRangeList net("10.0.0.0-10.0.0.255");
    EXPECT_TRUE(net.has("10.0.0.7"));
    EXPECT_FALSE(net.has("10.0.1.0"));
    EXPECT_EQ(net.text, "10.0.0.0-10.0.0.255");
    EXPECT_TRUE(IpRangeList("10.0.0.1-").has("255.255.255.255"));
    EXPECT_FALSE(IpRangeList("10.0.0.1-").has("10.0.0.0"));
    EXPECT_TRUE(IpRangeList("-10.0.0.5").has("0.0.0.0"));
    EXPECT_FALSE(IpRangeList("-10.0.0.5").has("10.0.0.6"));
    EXPECT_FALSE(IpRangeList("10.0.0.9-10.0.0.1").has("10.0.0.5"));  // reversed: empty
    IpRangeList two("192.168.1.1, 172.16.0.0-172.16.255.255");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_TRUE(two.has("192.168.1.1"));
    EXPECT_TRUE(two.has("172.16.9.9"));
    EXPECT_FALSE(two.has("192.168.1.2"));
    // A malformed client address throws instead of counting as a miss.
    EXPECT_THROW(two.has("not-an-address"), ConfigError);
    IpRange whole("");
    EXPECT_EQ(whole.low, 0u);
    EXPECT_EQ(whole.high, 0xFFFFFFFFu);
    for (const char* bad : {"10.0.0.1 ", "1.2.3", "1.2.3.256", "10.0.0.1-10.0.0", "a,b"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(IpRangeList{bad}, ConfigError);
    }
}

// Prefixes of both families; an IPv4 form also takes the IPv4-mapped IPv6
// form of its addresses, and an IPv6 client never falls in an IPv4 range
// by accident.
TEST(IpRanges, PrefixesOfBothFamiliesAndMappedClients) {
    struct Case {
        const char* ranges;
        const char* address;
        bool in;
    } cases[] = {
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:DB8::/32", "2001:db8::", true},
        {"::1", "::1", true},
        {"::1", "::2", false},
        {"::/0", "2001:db8::1", true},
        {"fe80::1-fe80::ff", "fe80::80", true},
        {"fe80::1-fe80::ff", "fe80::100", false},
        {"10.0.0.0/8", "10.200.1.1", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.0.0.0/8", "::ffff:10.0.0.1", true},
        {"10.0.0.1", "::ffff:10.0.0.1", true},
        {"10.0.0.0-10.0.0.255", "::ffff:10.0.0.9", true},
        {"10.0.0.0-10.0.0.255", "::ffff:10.0.1.9", false},
        {"0.0.0.0-255.255.255.255", "2001:db8::1", false},
        {"::ffff:10.0.0.0/104", "10.1.2.3", true},
        {"::ffff:10.0.0.0/104", "11.1.2.3", false},
        {"2001:db8::/32, 10.0.0.1", "10.0.0.1", true},
        {"0.0.0.0/0", "::1", false},
        {"::/0", "10.0.0.1", true},  // holds the mapped form of every IPv4 address
        {"10.0.0.1, 2001:db8::/32", "2001:db8::9", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ranges) + " " + c.address);
        EXPECT_EQ(IpRangeList(c.ranges).has(c.address), c.in);
    }
    // Refused: a prefix length above 128 or 32 or left empty, a range whose ends belong to two
    // families, bad hex digits and text after the length.
    for (const char* bad : {"2001:db8::/129", "2001:db8::/", "10.0.0.0/33", "::1-10.0.0.1", "2001:zz::/16",
                            "10.0.0.0/8x"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(IpRangeList{bad}, ConfigError);
    }
    EXPECT_THROW(IpRangeList("::1").has("::g"), ConfigError);
}

// Unlike IP ranges, ports allow no open end, no empty element and no leading space, and 0 and
// 65536 are out of range. A reversed range such as 100-90 is still accepted and holds nothing; an
// empty list holds every port.
TEST(PortRanges, MembershipAndRejects) {
    EXPECT_TRUE(PortRangeList("").has(12345));
    PortRangeList list("80,443,8000-8100");
    EXPECT_TRUE(list.has(8080));
    EXPECT_TRUE(list.has(443));
    EXPECT_FALSE(list.has(81));
    EXPECT_FALSE(PortRangeList("100-90").has(95));  // order not checked: empty
    EXPECT_TRUE(PortRangeList("65535").has(65535));
    for (const char* bad : {"0", "65536", "80-", "-80", "8a", "80,,81", " 80", "1-2-3"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(PortRangeList{bad}, ConfigError);
    }
}

// case_indexof compares without case and throws for a value not in the vector; reset clears every
// selected flag.
TEST(Choices, CaseInsensitiveIndexAndReset) {
    StringSelectVector choices;
    choices.push_back({"Fast", "", "", true});
    choices.push_back({"safe", "", "", true});
    EXPECT_EQ(choices.case_indexof("SAFE"), 1u);
    EXPECT_EQ(choices.case_indexof("fast"), 0u);
    EXPECT_THROW(choices.case_indexof("slow"), ConfigError);
    choices.reset();
    EXPECT_FALSE(choices[0].selected || choices[1].selected);
}

// A configuration document with one section "s" and a cursor on it.
struct Doc {
    // The body is wrapped in section s under the root element; the cursor is placed only after a
    // parse that is expected to succeed.
    explicit Doc(const std::string& body) : doc(xml_document_new()) {
        std::string error;
        EXPECT_EQ(xml_document_parse(*doc, "<quillrook><s>" + body + "</s></quillrook>", error), 0)
            << error;
        cursor.emplace(doc.get(), "s");
    }
    std::unique_ptr<tinyxml2::XMLDocument> doc;
    std::optional<XmlElement> cursor;
};

// Every field made here is named f, so it reads the f element of section s; the first argument is
// true, without which load ignores the element (see the disabled case below).
Field make(int type, const std::string& def = "", bool optional = false) {
    return Field(true, "f", "Label", "help", def, type, optional);
}

// Three choices in the order fast, safe, slow, so their indexes are 0, 1 and 2; only fast starts
// selected.
StringSelectVector modes() {
    StringSelectVector v;
    v.push_back({"fast", "Fast", "", true});
    v.push_back({"safe", "Safe", "", false});
    v.push_back({"slow", "Slow", "", false});
    return v;
}

// Default text is parsed when the field is built: a boolean "TRUE" gives 1 but "yes" 0, a range
// default "1,10" sets the bounds yet leaves int_value 0, and an IP range list waits for load.
// Strings and port lists get an input size of 80, numbers and multiline strings 20, a select 0. An
// unparseable default throws ConfigError.
TEST(FieldConstruction, DefaultsAndInputSizes) {
    EXPECT_EQ(make(FT_INT, "5").int_value, 5);
    EXPECT_EQ(make(FT_UINT, "6").uint_value, 6u);
    EXPECT_EQ(make(FT_BOOL, "TRUE").int_value, 1);
    EXPECT_EQ(make(FT_BOOL, "yes").int_value, 0);
    EXPECT_EQ(make(FT_FILE_SIZE, "2K").uint_value, 2048u);
    EXPECT_EQ(make(FT_LONG_FILE_SIZE, "1g").long_value, 1073741824u);
    Field range = make(FT_INT_RANGE, "1,10");
    EXPECT_EQ(range.range_min, 1);
    EXPECT_EQ(range.range_max, 10);
    EXPECT_EQ(range.int_value, 0);
    EXPECT_EQ(range.nature(), "a couple of integers between 1 and 10 inclusive");
    EXPECT_TRUE(make(FT_IP_RANGE_LIST, "10.0.0.1").ip_ranges.empty());  // parsed only on load
    EXPECT_EQ(make(FT_STRING, "x").string_value, "x");
    EXPECT_EQ(make(FT_STRING).input_size, 80);
    EXPECT_EQ(make(FT_PORT_RANGE_LIST).input_size, 80);
    EXPECT_EQ(make(FT_INT).input_size, 20);
    EXPECT_EQ(make(FT_MULTILINE_STRING).input_size, 20);
    Field select(true, "m", "Mode", "", modes(), FT_STRING_SELECT_ONE, false);
    EXPECT_EQ(select.input_size, 0);
    EXPECT_EQ(select.nature(), "a string among these values : fast,safe,slow");
    EXPECT_THROW(make(FT_INT, "five"), ConfigError);
    EXPECT_THROW(make(FT_INT_RANGE, "1"), ConfigError);
    EXPECT_THROW(make(FT_FILE_SIZE, ""), ConfigError);
    // Type names must be upper case; "int" is refused with SectionFileError.
    EXPECT_EQ(Field::type_get("LONG_FILE_SIZE"), FT_LONG_FILE_SIZE);
    EXPECT_THROW(Field::type_get("int"), SectionFileError);
}

TEST(FieldLoad, ValidAndInvalidTextsPerType) {
    struct Case {
        int type;
        const char* def;
        const char* body;  // children of the section element
        bool valid;
        std::function<void(const Field&)> check;
    };
    // A missing element loads as empty text, which gives 0 for an integer whatever its default but
    // is refused for a file size. Numbers take no trailing space and no comma decimal. Strings
    // keep their spaces, entities are decoded, and a range takes two values in either order within
    // its bounds: "10,1" puts 10 in int_value and 1 in second_value.
    const Case cases[] = {
        {FT_INT, "0", "<f>-12</f>", true, [](const Field& f) { EXPECT_EQ(f.int_value, -12); }},
        {FT_INT, "3", "", true, [](const Field& f) { EXPECT_EQ(f.int_value, 0); }},
        {FT_INT, "0", "<f>12 </f>", false, nullptr},
        {FT_UINT, "0", "<f>7</f>", true, [](const Field& f) { EXPECT_EQ(f.uint_value, 7u); }},
        {FT_UINT, "0", "<f>seven</f>", false, nullptr},
        {FT_DOUBLE, "", "<f>0.25</f>", true, [](const Field& f) { EXPECT_EQ(f.double_value, 0.25); }},
        {FT_DOUBLE, "", "<f>1,5</f>", false, nullptr},
        {FT_FILE_SIZE, "1", "<f>3 mb</f>", true,
         [](const Field& f) { EXPECT_EQ(f.uint_value, 3145728u); }},
        {FT_FILE_SIZE, "1", "", false, nullptr},  // missing element: empty text
        {FT_LONG_FILE_SIZE, "1", "<f>8g</f>", true,
         [](const Field& f) { EXPECT_EQ(f.long_value, 8589934592ull); }},
        {FT_LONG_FILE_SIZE, "1", "<f>8 q</f>", false, nullptr},
        {FT_IP_RANGE_LIST, "", "<f>10.0.0.0-10.0.0.9</f>", true,
         [](const Field& f) { EXPECT_FALSE(f.ip_ranges.has("10.0.0.10")); }},
        {FT_IP_RANGE_LIST, "", "<f>10.0.0</f>", false, nullptr},
        {FT_PORT_RANGE_LIST, "", "<f>80,8000-8100</f>", true,
         [](const Field& f) { EXPECT_EQ(f.port_ranges.size(), 2u); }},
        {FT_PORT_RANGE_LIST, "", "<f>0</f>", false, nullptr},
        {FT_BOOL, "true", "<f>TRUE</f>", true, [](const Field& f) { EXPECT_EQ(f.int_value, 1); }},
        {FT_BOOL, "true", "<f>false</f>", true, [](const Field& f) { EXPECT_EQ(f.int_value, 0); }},
        // A malformed boolean is logged and read as false; loading goes on.
        {FT_BOOL, "true", "<f>True</f>", true, [](const Field& f) { EXPECT_EQ(f.int_value, 0); }},
        {FT_STRING, "", "<f> spaced  </f>", true,
         [](const Field& f) { EXPECT_EQ(f.string_value, " spaced  "); }},
        {FT_MULTILINE_STRING, "", "<f>a\n b &amp; c</f>", true,
         [](const Field& f) { EXPECT_EQ(f.string_value, "a\n b & c"); }},
        {FT_STRING_LIST, "", "<f>a,,b</f>", true,
         [](const Field& f) { EXPECT_EQ(f.string_list.size(), 3u); }},
        {FT_INT_RANGE, "1,10", "<f>10,1</f>", true,
         [](const Field& f) {
             EXPECT_EQ(f.int_value, 10);
             EXPECT_EQ(f.second_value, 1);
         }},
        {FT_INT_RANGE, "1,10", "<f>0,5</f>", false, nullptr},
        {FT_INT_RANGE, "1,10", "<f>5</f>", false, nullptr},
        {FT_INT_RANGE, "1,10", "", false, nullptr},
    };
    // Each case builds its own document and field, so nothing carries over from the previous case;
    // a valid case's check runs only after load returned.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.def) + " / " + c.body);
        Doc doc(c.body);
        Field field = make(c.type, c.def);
        if (c.valid) {
            ASSERT_NO_THROW(field.load(*doc.cursor));
            c.check(field);
        } else {
            EXPECT_THROW(field.load(*doc.cursor), ConfigValueError);
        }
    }
}

// A number its typed slot cannot hold is refused at load with the limit,
// where the conversion alone would wrap it (4 GiB of memory becoming 0).
TEST(FieldLoad, NumbersBeyondTheirSlotAreRefusedWithTheLimit) {
    struct Case {
        int type;
        const char* text;
        const char* refusal;  // nullptr: loads
    };
    // 4095 MB is 4293918720 and fits; 4g and 4194304k are both 4294967296, one past the 32-bit
    // limit. 17179869184 g is 2^34 x 2^30 = 2^64, one past the 64-bit limit. The signed limits are
    // checked on both sides.
    const Case cases[] = {
        {FT_UINT, "4294967295", nullptr},
        {FT_UINT, "4294967296", "(at most 4294967295)"},
        {FT_UINT, "99999999999999999999999", "(at most 4294967295)"},
        {FT_FILE_SIZE, "4095 MB", nullptr},
        {FT_FILE_SIZE, "4g", "(at most 4294967295 bytes)"},
        {FT_FILE_SIZE, "5g", "(at most 4294967295 bytes)"},
        {FT_FILE_SIZE, "4194304k", "(at most 4294967295 bytes)"},
        {FT_LONG_FILE_SIZE, "4g", nullptr},
        {FT_LONG_FILE_SIZE, "17179869184 g", "(at most 18446744073709551615 bytes)"},
        {FT_INT, "-2147483648", nullptr},
        {FT_INT, "2147483648", "(from -2147483648 to 2147483647)"},
        {FT_INT, "-2147483649", "(from -2147483648 to 2147483647)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Doc doc(std::string("<f>") + c.text + "</f>");
        Field field = make(c.type, "1");
        if (!c.refusal) {
            EXPECT_NO_THROW(field.load(*doc.cursor));
            continue;
        }
        try {
            field.load(*doc.cursor);
            // Printing every slot shows what the value became if load accepted the text.
            ADD_FAILURE() << "loaded as " << field.uint_value << " / " << field.long_value << " / " << field.int_value;
        } catch (const ConfigValueError& e) {
            // The message must hold the given text followed by the limit for the type, as in
            // "given value 4g (at most 4294967295 bytes)".
            EXPECT_NE(std::string(e.what()).find(std::string("given value ") + c.text + " " + c.refusal),
                      std::string::npos)
                << e.what();
        }
    }
}

// The full message names section s, element f, the kind of value expected and the text given.
TEST(FieldLoad, ErrorMessageNamesSectionFieldAndValue) {
    Doc doc("<f>abc</f>");
    Field field = make(FT_UINT, "0");
    try {
        field.load(*doc.cursor);
        FAIL() << "no error";
    } catch (const ConfigValueError& e) {
        EXPECT_STREQ(e.what(),
                     "flawed XML file, section s, element : f must be a positive integer, but it "
                     "is given value abc");
    }
}

// A single choice needs an exact match: "safe" selects index 1, while "SAFE" clears every selected
// flag yet leaves int_value at the 1 from the load before.
TEST(FieldLoad, ChoiceTypes) {
    {
        Doc doc("<f>safe</f>");
        Field one(true, "f", "", "", modes(), FT_STRING_SELECT_ONE, false);
        one.load(*doc.cursor);
        EXPECT_EQ(one.int_value, 1);
        EXPECT_FALSE(one.choices[0].selected);
        EXPECT_TRUE(one.choices[1].selected);
        Doc none("<f>SAFE</f>");  // exact match only: nothing selected, index kept
        one.load(*none.cursor);
        EXPECT_EQ(one.int_value, 1);
        for (const StringSelect& c : one.choices) EXPECT_FALSE(c.selected);
    }
    {
        // The value is a bit mask of indexes: slow is 2 and fast 0, so 0b101 = 5; "other" sets no
        // bit but still counts in string_list. zero clears the mask, the text, the list and the
        // flags.
        Doc doc("<f>slow,fast,other</f>");
        Field many(true, "f", "", "", modes(), FT_STRING_SELECT_MANY, false);
        many.load(*doc.cursor);
        EXPECT_EQ(many.int_value, 0b101);
        EXPECT_EQ(many.string_list.size(), 3u);
        EXPECT_FALSE(many.choices[1].selected);
        many.zero();
        EXPECT_EQ(many.int_value, 0);
        EXPECT_EQ(many.string_value, "");
        EXPECT_TRUE(many.string_list.empty());
        EXPECT_FALSE(many.choices[0].selected);
    }
    {
        // A string range matches without case, unlike a single choice: SLOW gives 2 and Fast 0, in
        // the order written. An unknown value or a lone value is refused.
        Doc doc("<f>SLOW,Fast</f>");
        Field range(true, "f", "", "", modes(), FT_STRING_RANGE, false);
        range.load(*doc.cursor);
        EXPECT_EQ(range.int_value, 2);
        EXPECT_EQ(range.second_value, 0);
        Doc bad("<f>fast,never</f>");
        EXPECT_THROW(range.load(*bad.cursor), ConfigValueError);
        Doc single("<f>fast</f>");
        EXPECT_THROW(range.load(*single.cursor), ConfigValueError);
    }
}

// Each call to the suggestion sink lands here as the list name and its strings, in call order; the
// test clears it before use.
std::vector<std::pair<std::string, std::vector<std::string>>> fed;
void record_suggestions(const std::string& list, const StringList& strings) {
    fed.emplace_back(list, std::vector<std::string>(strings.begin(), strings.end()));
}

// With choices attached, loading feeds the sink the loaded strings once per choice, and for the
// selected staff choice also that choice's own comma-separated names; the sink is reset to nullptr
// so later loads feed nothing.
TEST(FieldLoad, StringListWithChoiceListFeedsSuggestions) {
    StringSelectVector groups;
    groups.push_back({"staff", "alice,bob", "", true});
    groups.push_back({"guests", "carol", "", false});
    Field profiles(true, "f", "", "", groups, FT_STRING_LIST, false);
    fed.clear();
    field_suggestion_sink_set(record_suggestions);
    Doc doc("<f>x,!y</f>");
    profiles.load(*doc.cursor);
    field_suggestion_sink_set(nullptr);
    using Fed = std::vector<std::pair<std::string, std::vector<std::string>>>;
    EXPECT_EQ(fed, (Fed{{"staff", {"x", "!y"}}, {"staff", {"alice", "bob"}}, {"guests", {"x", "!y"}}}));
}

TEST(FieldLoad, OptionalAndDisabledFields) {
    {
        Field field = make(FT_INT, "0", true);
        // An active attribute of TRUE, or none at all, makes an optional field active and its text
        // is parsed.
        Doc active("<f active=\"TRUE\">4</f>");
        field.load(*active.cursor);
        EXPECT_TRUE(field.active);
        EXPECT_EQ(field.int_value, 4);
        Doc implicit("<f>5</f>");
        field.load(*implicit.cursor);
        EXPECT_TRUE(field.active);
        EXPECT_EQ(field.int_value, 5);
    }
    {
        // Inactive: the text is kept but not parsed, so a bad value is no error.
        Field field = make(FT_INT, "0", true);
        Doc doc("<f active=\"false\">junk</f>");
        ASSERT_NO_THROW(field.load(*doc.cursor));
        EXPECT_FALSE(field.active);
        EXPECT_EQ(field.string_value, "junk");
        EXPECT_EQ(field.int_value, 0);
    }
    // For an optional field, a missing element or an active attribute of "maybe" throws
    // ConfigError.
    for (const char* body : {"", "<f active=\"maybe\">1</f>"}) {
        SCOPED_TRACE(body);
        Field field = make(FT_INT, "0", true);
        Doc doc(body);
        EXPECT_THROW(field.load(*doc.cursor), ConfigError);
    }
    {
        // A field built with false as its first argument ignores the document: it keeps its
        // default 3 and the text "3" although the element holds 9.
        Field field(false, "f", "", "", "3", FT_INT, false);
        Doc doc("<f>9</f>");
        field.load(*doc.cursor);
        EXPECT_EQ(field.int_value, 3);
        EXPECT_EQ(field.string_value, "3");
    }
}

// An inactive optional field saves its raw text under active="false"; white space with a carriage
// return, and text full of markup and entities, must come back unchanged after printing and
// parsing again.
TEST(FieldSave, OptionalInactiveKeepsTextAndRoundTrips) {
    auto doc = xml_document_new();
    auto* parent = doc->NewElement("item");
    doc->InsertEndChild(parent);
    Field optional = make(FT_INT, "0", true);
    optional.string_value = "12";
    optional.active = false;
    optional.save(parent);
    Field plain = make(FT_MULTILINE_STRING);
    plain.string_value = "  \r\n ";  // white space only, with a carriage return
    plain.save(parent);
    Field text = make(FT_STRING);
    text.string_value = "<b>&amp;\r\n</b>";
    text.name = "g";
    text.save(parent);

    const std::string printed = xml_document_print(*doc);
    EXPECT_NE(printed.find("<f active=\"false\">12</f>"), std::string::npos) << printed;

    auto back = xml_document_new();
    std::string error;
    ASSERT_EQ(xml_document_parse(*back, printed, error), 0) << error;
    const tinyxml2::XMLElement* item = back->FirstChildElement("item");
    const tinyxml2::XMLElement* first = item->FirstChildElement("f");
    EXPECT_STREQ(first->Attribute("active"), "false");
    EXPECT_EQ(xml_text(first), "12");
    EXPECT_EQ(xml_text(first->NextSiblingElement("f")), "  \r\n ");
    EXPECT_EQ(xml_child_text(item, "g"), "<b>&amp;\r\n</b>");
}

// Field definitions as the section file writes them.
std::unique_ptr<tinyxml2::XMLDocument> definitions(const std::string& body) {
    auto doc = xml_document_new();
    std::string error;
    // Definitions sit under a global root; a parse failure is recorded but the document is still
    // returned.
    EXPECT_EQ(xml_document_parse(*doc, "<global>" + body + "</global>", error), 0) << error;
    return doc;
}

// Five definitions whose n attributes run 0 to 4 in document order; who names the choice list
// groups, what and pick name a list that does not exist, and pick is also disabled.
const char* kGood =
    "<enabled n=\"0\"><comment>On</comment><value>true</value><type>BOOL</type><desc/></enabled>"
    "<size n=\"1\"><comment>Size</comment><value>2k</value><type>FILE_SIZE</type><desc>d</desc>"
    "<optional>TRUE</optional></size>"
    "<who n=\"2\"><comment>Who</comment><value>groups</value><type>STRING_LIST</type><desc/></who>"
    "<what n=\"3\"><comment>What</comment><value>nolist</value><type>STRING_LIST</type><desc/></what>"
    "<pick n=\"4\"><comment>Pick</comment><value>nolist</value><type>STRING_SELECT_ONE</type>"
    "<desc/><enabled>false</enabled></pick>";

// The lower-case true of the first definition gives int_value 1. A STRING_LIST whose default names
// a choice list gets that list's three choices, one naming no list keeps the text as a plain
// default, and a select with no list has no choices.
TEST(FieldVectorParse, ReadsDefinitionsInOrder) {
    ChoiceLists lists;
    lists["groups"] = modes();
    auto doc = definitions(kGood);
    FieldVector fields(doc->FirstChildElement("global"), lists);
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[0].int_value, 1);
    EXPECT_EQ(fields[1].uint_value, 2048u);
    EXPECT_TRUE(fields[1].optional);
    EXPECT_EQ(fields[1].desc, "d");
    EXPECT_EQ(fields[2].default_choices.size(), 3u);  // built from the choice list
    EXPECT_TRUE(fields[3].default_choices.empty());   // no such list: a plain default
    EXPECT_EQ(fields[3].string_value, "nolist");
    EXPECT_TRUE(fields[4].choices.empty());
    EXPECT_FALSE(fields[4].enabled);

    auto out = xml_document_new();
    auto* parent = out->NewElement("s");
    out->InsertEndChild(parent);
    fields.save(parent);
    int children = 0;
    for (auto* e = parent->FirstChildElement(); e; e = e->NextSiblingElement()) ++children;
    EXPECT_EQ(children, 5);  // disabled fields are saved too
}

TEST(FieldVectorParse, RejectsMalformedDefinitions) {
    // Each body breaks one rule: an n that does not match the position, a missing n, a missing or
    // empty comment, a missing value, type or desc, an unknown type name, a default the type
    // cannot parse, and an empty optional element.
    const char* bad[] = {
        "<a n=\"1\"><comment>A</comment><value/><type>INT</type><desc/></a>",
        "<a><comment>A</comment><value/><type>INT</type><desc/></a>",
        "<a n=\"0\"><value/><type>INT</type><desc/></a>",
        "<a n=\"0\"><comment></comment><value/><type>INT</type><desc/></a>",
        "<a n=\"0\"><comment>A</comment><type>INT</type><desc/></a>",
        "<a n=\"0\"><comment>A</comment><value/><desc/></a>",
        "<a n=\"0\"><comment>A</comment><value/><type>INT</type></a>",
        "<a n=\"0\"><comment>A</comment><value/><type>NUMBER</type><desc/></a>",
        "<a n=\"0\"><comment>A</comment><value>x</value><type>INT</type><desc/></a>",
        "<a n=\"0\"><comment>A</comment><value/><type>INT</type><desc/><optional/></a>",
    };
    for (const char* body : bad) {
        SCOPED_TRACE(body);
        auto doc = definitions(body);
        FieldVector fields;
        // No choice lists are passed, and every failure, the unparseable default included, must
        // surface as SectionFileError.
        EXPECT_THROW(fields.parse(doc->FirstChildElement("global"), {}), SectionFileError);
    }
}

}  // namespace
