/*
 * Each check only parses the file with tinyxml2: 0 when it is well-formed, else 1 with the
 * parser's message in error; listeners_from_config does nothing.
 */
#include "section_check.h"

#include <tinyxml2.h>

namespace {
int xml_check(const std::string& path, std::string& error) {
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) == tinyxml2::XML_SUCCESS) return 0;
    error = doc.ErrorStr();
    return 1;
}
}  // namespace

int section_file_check(const std::string& path, std::string& error) { return xml_check(path, error); }
int config_file_check(const std::string& path, std::string& error) { return xml_check(path, error); }
void listeners_from_config() {}
