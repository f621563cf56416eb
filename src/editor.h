// The configuration editor of the web interface: section pages, rule forms,
// the actions on rules, and the auto-complete suggestion lists.
#pragma once

#include <string>

class CGIMap;

// Appends the editor for the request's variables to `page`.
void config_editor_page(std::string& page, CGIMap& vars);

// Appends the script element that declares every suggestion list.
void print_magic_suggest(std::string& page);
