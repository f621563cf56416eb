// Feeds arbitrary text to every value parser and to Field::load; the only
// acceptable failures are the configuration exceptions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "field.h"
#include "xml.h"

namespace {

template <typename F>
void guarded(F&& parse) {
    try {
        parse();
    } catch (const ConfigError&) {
    } catch (const ConfigValueError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    guarded([&] { string_to_int(text); });
    guarded([&] { string_to_uint(text); });
    guarded([&] { string_to_double(text); });
    guarded([&] { string_to_filesize(text); });
    guarded([&] { string_to_longfilesize(text); });
    guarded([&] { Couple couple(text); });
    guarded([&] { address_to_int(text); });
    guarded([&] { IpRangeList(text).has("10.1.2.3"); });
    guarded([&] { PortRangeList(text).has(8080); });

    // The same text as a stored value of every type.
    auto doc = xml_document_new();
    tinyxml2::XMLElement* root = doc->NewElement("quillrook");
    doc->InsertEndChild(root);
    tinyxml2::XMLElement* section = root->InsertNewChildElement("s");
    xml_text_set(section->InsertNewChildElement("f"), text);
    XmlElement cursor(doc.get(), "s");
    StringSelectVector choices;
    choices.push_back({"a", "A", "", true});
    choices.push_back({"b", "B", "", false});
    for (int type : {FT_INT, FT_UINT, FT_BOOL, FT_STRING, FT_STRING_LIST, FT_IP_RANGE_LIST,
                     FT_PORT_RANGE_LIST, FT_FILE_SIZE, FT_LONG_FILE_SIZE, FT_DOUBLE}) {
        guarded([&] {
            Field field(true, "f", "", "", "", type, false);
            field.load(cursor);
        });
    }
    guarded([&] { Field(true, "f", "", "", "1,10", FT_INT_RANGE, false).load(cursor); });
    for (int type : {FT_STRING_SELECT_ONE, FT_STRING_SELECT_MANY, FT_STRING_RANGE}) {
        guarded([&] { Field(true, "f", "", "", choices, type, false).load(cursor); });
    }

    // Printing and parsing back gives the same text (for plain ASCII text;
    // other control characters are not allowed in XML at all).
    bool plain = true;
    for (unsigned char c : text)
        if (c >= 0x7f || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) plain = false;
    if (plain) {
        auto back = xml_document_new();
        std::string error;
        if (xml_document_parse(*back, xml_document_print(*doc), error) != 0) __builtin_trap();
        if (xml_child_text(back->RootElement()->FirstChildElement("s"), "f") != text) __builtin_trap();
    }
    return 0;
}
