// XML glue for the section file and the configuration file.
#include "xml.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "escape.h"
#include "field.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;
using tinyxml2::XMLText;

// Entities are processed and white space inside text is preserved, so values such as "  a  " or
// "\n" survive a parse unchanged.
std::unique_ptr<XMLDocument> xml_document_new() {
    return std::make_unique<XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
}

// Only direct text children are joined, CDATA included, and text inside nested elements is
// skipped: "<a>x<b>y</b>z</a>" gives "xz".
std::string xml_text(const XMLElement* element) {
    std::string text;
    if (!element) return text;
    for (const XMLNode* node = element->FirstChild(); node; node = node->NextSibling()) {
        if (const XMLText* t = node->ToText()) text += t->Value();
    }
    return text;
}

std::string xml_child_text(const XMLElement* parent, const char* child) {
    return parent ? xml_text(parent->FirstChildElement(child)) : std::string();
}

// `element` must not be null. Empty text leaves the element with no child at all, and xml_text
// then reads it back as "".
void xml_text_set(XMLElement* element, std::string_view text) {
    element->DeleteChildren();
    if (text.empty()) return;
    // SetText would stop at an embedded NUL; the model's strings hold none.
    element->InsertEndChild(element->GetDocument()->NewText(std::string(text).c_str()));
}

// The length is passed along, so `text` need not be NUL-terminated.
int xml_document_parse(XMLDocument& document, std::string_view text, std::string& error) {
    if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        error = document.ErrorStr();
        return -1;
    }
    return 0;
}

int xml_document_load(XMLDocument& document, const std::string& path, std::string& error) {
    if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        error = document.ErrorStr();
        return -1;
    }
    return 0;
}

namespace {

bool is_blank(std::string_view text) {
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

// Prints text nodes so that the parser gives back exactly the same bytes:
// it turns "\r\n" into "\n" and drops texts made only of white space.
class ExactPrinter : public tinyxml2::XMLPrinter {
public:
    // CDATA is printed by the base printer unchanged. Other text is escaped character by
    // character: each character markup_entity maps gets its entity, and every '\r' becomes "&#13;"
    // so the parser cannot fold "\r\n" into "\n". When the whole text is white space, each
    // character becomes a numeric reference, so " \n" is written as "&#32;&#10;" and the parser
    // cannot drop it.
    bool Visit(const XMLText& text) override {
        if (text.CData()) return XMLPrinter::Visit(text);
        PushText("");  // opens the text context: no indentation before the closing tag
        std::string_view value = text.Value();
        const bool blank = !value.empty() && is_blank(value);
        std::string out;
        out.reserve(value.size() + 16);
        for (char c : value) {
            // Quotes need no entity in a text node.
            const char* entity = c == '"' || c == '\'' ? nullptr : markup_entity(c);
            if (entity) out += entity;
            else if (c == '\r') out += "&#13;";
            else if (blank) out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
            else out += c;
        }
        Write(out.data(), out.size());
        return true;
    }
};

}  // namespace

// CStrSize counts the terminating NUL, so one is taken off; the guard keeps an empty buffer at
// length 0.
std::string xml_document_print(const XMLDocument& document) {
    ExactPrinter printer;
    document.Print(&printer);
    return std::string(printer.CStr(), printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);
}

namespace {

// The flush makes a buffered write error show up here rather than only at fclose.
int write_all(FILE* file, const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) return -1;
    if (std::fflush(file) != 0) return -1;
    return 0;
}

}  // namespace

// The text is built before anything on disk is touched. When the path cannot be resolved, for
// example because the file does not exist yet, `ec` is set and the given path is used as it is.
int xml_document_save(const XMLDocument& document, const std::string& path, std::string& error) {
    const std::string text = xml_document_print(document);
    // Replace the file a symbolic link points to, not the link.
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    const std::string target = ec ? path : resolved.string();
    std::string temp = target + ".XXXXXX";
    // The temporary file lives in the target's directory, so the rename below stays on one file
    // system and swaps the name in a single step.
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        // The directory is not writable: write the file in place.
        FILE* file = std::fopen(target.c_str(), "w");
        if (!file) {
            error = "cannot write " + target + ": " + std::strerror(errno);
            return -1;
        }
        int rc = write_all(file, text);
        if (std::fclose(file) != 0) rc = -1;
        if (rc != 0) error = "cannot write " + target + ": " + std::strerror(errno);
        return rc;
    }
    struct stat st {};
    // The new file takes over the permission bits of the file it replaces, or 0640 when there is
    // none.
    fchmod(fd, stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0640);
    FILE* file = fdopen(fd, "w");
    if (!file) {
        error = "cannot write " + temp + ": " + std::strerror(errno);
        close(fd);
        unlink(temp.c_str());
        return -1;
    }
    int rc = write_all(file, text);
    // The contents are synced before the rename, so the new name never points at data not yet on
    // disk.
    if (rc == 0 && fsync(fileno(file)) != 0) rc = -1;
    if (std::fclose(file) != 0) rc = -1;
    if (rc == 0 && std::rename(temp.c_str(), target.c_str()) != 0) rc = -1;
    if (rc != 0) {
        error = "cannot write " + target + ": " + std::strerror(errno);
        unlink(temp.c_str());
    }
    return rc;
}

// The walk climbs parents while they are elements and stops at the document node. <global> inside
// <url-filtering> inside <quillrook> gives "quillrook/url-filtering/global".
std::string xml_element_path(const XMLElement* element) {
    std::string path;
    for (const XMLNode* node = element; node && node->ToElement(); node = node->Parent())
        path = path.empty() ? std::string(node->Value()) : std::string(node->Value()) + "/" + path;
    return path;
}

// `parent` is dereferenced, so it must not be null.
std::string xml_required_text(const XMLElement* parent, const char* child, bool non_empty) {
    const XMLElement* element = parent->FirstChildElement(child);
    if (!element) throw SectionFileError(xml_element_path(parent) + ": missing <" + child + ">");
    std::string text = xml_text(element);
    if (non_empty && text.empty())
        throw SectionFileError(xml_element_path(parent) + ": empty <" + child + ">");
    return text;
}

// Any non-empty text other than "true" in any case, such as "yes", gives false.
bool xml_optional_flag(const XMLElement* parent, const char* child, bool absent) {
    const XMLElement* element = parent->FirstChildElement(child);
    if (!element) return absent;
    std::string text = xml_text(element);
    if (text.empty()) throw SectionFileError(xml_element_path(parent) + ": empty <" + child + ">");
    return strcasecmp(text.c_str(), "true") == 0;
}

// The root is checked first, so a document without <quillrook> raises ConfigValueError before any
// section is looked up.
XMLElement* section_select(XMLDocument* document, const std::string& name) {
    XMLElement* root = document ? document->FirstChildElement("quillrook") : nullptr;
    if (!root) throw ConfigValueError("no <quillrook> root element");
    XMLElement* section = root->FirstChildElement(name.c_str());
    if (!section) throw ConfigError();
    return section;
}

XmlElement::XmlElement(XMLDocument* document, const std::string& section_name)
    : section(section_name), current(section_select(document, section_name)) {}

// `current` stays null when the section has no such child, so full() is false from the start.
XmlElement::XmlElement(XMLDocument* document, const std::string& section_name,
                       const std::string& element_name)
    : section(section_name), element(element_name) {
    current = section_select(document, section_name)->FirstChildElement(element.c_str());
}

void XmlElement::next() {
    if (current) current = current->NextSiblingElement(element.c_str());
}

std::string XmlElement::string_read(const std::string& child) const {
    return xml_child_text(current, child.c_str());
}

// A missing child throws rather than counting as active.
bool XmlElement::check_active(const std::string& child) const {
    const XMLElement* node = current ? current->FirstChildElement(child.c_str()) : nullptr;
    if (!node) throw ConfigError();
    const char* value = node->Attribute("active");
    if (!value || strcasecmp(value, "true") == 0) return true;
    if (strcasecmp(value, "false") == 0) return false;
    throw ConfigError();
}
