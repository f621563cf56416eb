// Placeholder until the editor lands: the page says so plainly.
#include "editor.h"

#include "cgimap.h"

void config_editor_page(std::string& page, CGIMap&) {
    page += "<p>The configuration editor is not part of this build yet.</p>";
}

void print_magic_suggest(std::string&) {}
