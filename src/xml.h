// The glue between the configuration model and the XML library: reading
// element text, writing values so that they read back byte for byte, whole
// documents to and from files, and the cursor over the configuration
// document that fields load themselves from.
#pragma once

#include <tinyxml2.h>

#include <memory>
#include <string>
#include <string_view>

// Every document of the program keeps white space inside element text.
std::unique_ptr<tinyxml2::XMLDocument> xml_document_new();

// All direct text (and CDATA) children of `element` joined; "" when the
// element is null or has no text.
std::string xml_text(const tinyxml2::XMLElement* element);
// The text of the first child of `parent` named `child`; "" when missing.
std::string xml_child_text(const tinyxml2::XMLElement* parent, const char* child);
// Replaces the children of `element` by one text node holding `text`.
void xml_text_set(tinyxml2::XMLElement* element, std::string_view text);

// Parse from memory or from a file. 0 on success, -1 with the parser's
// message in `error`.
int xml_document_parse(tinyxml2::XMLDocument& document, std::string_view text, std::string& error);
int xml_document_load(tinyxml2::XMLDocument& document, const std::string& path, std::string& error);

// The document as text. Values come back exactly as they were set: carriage
// returns and white-space-only texts are written as character references,
// which the parser would otherwise normalise or drop.
std::string xml_document_print(const tinyxml2::XMLDocument& document);
// Writes the document to `path` through a temporary file in the same
// directory, so that a failed write never leaves a truncated file behind.
int xml_document_save(const tinyxml2::XMLDocument& document, const std::string& path,
                      std::string& error);

// Section-file helpers; each throws SectionFileError naming the element.
// "url-filtering/global/enabled" style location of an element.
std::string xml_element_path(const tinyxml2::XMLElement* element);
// A required child; with `non_empty` its text must not be empty.
std::string xml_required_text(const tinyxml2::XMLElement* parent, const char* child, bool non_empty);
// An optional flag child: absent gives `absent`; present it must not be
// empty and is true when its text is "true" ignoring case.
bool xml_optional_flag(const tinyxml2::XMLElement* parent, const char* child, bool absent);

// The element <quillrook> > `name`. Throws ConfigError when the section
// element is missing and ConfigValueError when the document has no root
// <quillrook> (such a document is refused, not half-loaded).
tinyxml2::XMLElement* section_select(tinyxml2::XMLDocument* document, const std::string& name);

// Cursor over the configuration document: either on a section element
// itself (`element` empty) or walking the children of a section element
// that bear one name.
class XmlElement {
public:
    // On the section element itself; throws ConfigError when it is missing.
    XmlElement(tinyxml2::XMLDocument* document, const std::string& section);
    // On the first child of the section element named `element`.
    XmlElement(tinyxml2::XMLDocument* document, const std::string& section,
               const std::string& element);

    bool full() const { return current != nullptr; }
    // Moves to the next sibling with the same name.
    void next();
    // Text of the current element's child named `child`; "" when missing.
    std::string string_read(const std::string& child) const;
    // The `active` attribute of the child: missing attribute or "true" is
    // true, "false" is false (ignoring case); a missing child or any other
    // value throws ConfigError.
    bool check_active(const std::string& child) const;

    const std::string& element_get() const { return element; }
    const std::string& section_get() const { return section; }
    tinyxml2::XMLElement* current_get() const { return current; }

private:
    std::string section;
    std::string element;
    tinyxml2::XMLElement* current = nullptr;
};
