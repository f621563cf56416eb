// Templates: the pages the proxy sends itself (refusals, errors, the
// proxy auto-configuration script, the web interface's images and style
// sheet). A page is looked up by name, first among the templates section's
// rules (a file or a program's output per profile, with a status code),
// then among the built-in pages; @NAME@ variables are filled in from the
// request's template variables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "field.h"
#include "rule_list.h"
#include "section.h"

struct CONNECTION_T;
class Filebuf;

// The document type and the opening of the head that every HTML page of
// the proxy starts with (a literal, so that pages can be built from it).
#define HTML_DOCUMENT_START \
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">\n<html><head>\n"

// Request flag: response bytes have gone to the client for this request,
// so no page can be sent any more. Set by send() itself and by whatever
// else writes a response to the client.

// One template rule.
struct Template : rules::Rule {
    enum Kind { KIND_FILE = 0, KIND_PROGRAM = 1 };

    std::string name;       // template name supplied; empty: never applies
    std::string file;       // file to send or program to run; empty: built-in page
    std::string mime_type;  // content type of a file; empty: text/plain
    int code = 200;
    int kind = KIND_FILE;
    bool parse = true;      // substitute variables
};

class TemplateSection : public Section {
public:
    // Registers the section and makes it template_section.
    TemplateSection();
    ~TemplateSection() override;
    void update() override;

    // The page named `name` (any case) for this connection, with its content
    // type set; nullptr when there is none. When a rule took part and `code`
    // is given, the rule's status code is stored there. A program rule's
    // header replaces the connection's response header. `connection` may be
    // nullptr (no profiles, no variables).
    std::unique_ptr<Filebuf> get(CONNECTION_T* connection, std::string_view name,
                                 int* code = nullptr) const;
    // Appends the page as get() makes it; false when there is none.
    bool insert(CONNECTION_T* connection, Filebuf& buffer, std::string_view name) const;
    // Answers the request with the page: status `code` unless a rule names
    // one, fixed header lines, the page as the body. False when nothing was
    // sent (no page, no usable client, or a response already started).
    bool send(std::string_view name, CONNECTION_T* connection, int code) const;

    // Rules in force, in order; read them under the read lock.
    const std::vector<std::unique_ptr<rules::Rule>>& rules() const { return records.rules(); }

    // Bounds of one template program run: its run time and the output kept.
    // A program that exceeds either is killed and gives no page.
    int program_time_limit_ms = 30000;
    size_t program_output_max = 8 * 1024 * 1024;

private:
    std::unique_ptr<Filebuf> page_locked(CONNECTION_T* connection, std::string_view name,
                                         int* code) const;
    std::unique_ptr<Filebuf> rule_page(CONNECTION_T* connection, const Template& rule) const;
    std::unique_ptr<Filebuf> builtin_page(CONNECTION_T* connection, std::string_view name) const;
    std::unique_ptr<Filebuf> program_page(CONNECTION_T* connection, const Template& rule) const;

    std::string template_dir;
    rules::RuleList records;
};
extern TemplateSection* template_section;

// Built-in pages by name (any case), for the web interface and tests.
struct BuiltinPage {
    std::string_view name;
    std::string_view content;
    std::string_view mime_type;
    bool parse;
};
const BuiltinPage* template_builtin_find(std::string_view name);
const std::vector<BuiltinPage>& template_builtin_pages();

// The largest path a file rule may name.
constexpr size_t TEMPLATE_PATH_MAX = 255;
