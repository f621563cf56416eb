// External filter programs: administrators' own programs run on the
// request (request modification, authentication) and on the buffered
// response (response modification). A program gets the message on its
// standard input or in a temporary file, the request's template variables
// as its environment, and answers with an HTTP message that replaces the
// request or the response; its "X-username" and "X-profiles" lines set the
// user and add profiles.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rules.h"
#include "section.h"

struct CONNECTION_T;
struct HEADER;
class Filebuf;

// Stage bits of a rule.
enum : int { EXTERNAL_REQMOD = 1, EXTERNAL_RESPMOD = 2, EXTERNAL_AUTH = 4 };
// Header bits: which head goes in front of the data.
enum : int { EXTERNAL_REQUEST_HEAD = 1, EXTERNAL_RESPONSE_HEAD = 2 };

// One program rule.
struct External : Rule {
    std::string command;
    bool input_file = false;  // the data in a temporary file named as the last argument
    int stages = 0;
    bool auth_once = false;
    int headers = 0;
};

// One program run.
struct ExternalResult {
    bool started = false;
    int exit_status = -1;  // -1 when killed at its time limit or output bound
    std::string output;
};

// Runs `command` (split as a shell would, never through one) with `data`
// on its standard input, or in a temporary file of `temp_dir` (mode 0600,
// removed afterwards) appended to its arguments, and `environment` as its
// whole environment.
ExternalResult external_exec(const std::string& command, std::string_view data, bool input_file,
                             const std::string& temp_dir, const std::vector<std::string>& environment,
                             int time_limit_s, size_t output_max);

// A program's output split into its head and body.
struct ExternalOutput {
    std::string_view head;  // through the empty line; empty when the output has none
    std::string_view body;
    bool is_request = false;  // the first line is a request line
};
ExternalOutput external_output_split(std::string_view output);

// The "X-username" and "X-profiles" lines of `parsed` that the program
// added: a line equal to one of the head lines it was given (`given`, the
// heads of its input) does not count, so a client or server cannot name
// users or profiles through the program.
std::vector<std::pair<std::string, std::string>> external_own_lines(const HEADER& parsed,
                                                                   const std::vector<std::string_view>& given);

class ExternalSection : public Section {
public:
    ExternalSection();
    ~ExternalSection() override;
    void update() override;

    // Runs every rule that applies for `stages` (EXTERNAL_* bits) in order.
    void process(CONNECTION_T* connection, Filebuf* body, int stages);
    // Some rule with a command applies for `stages`.
    bool check_match(CONNECTION_T* connection, int stages) const;

private:
    struct Snapshot {
        std::shared_ptr<const RuleList> rules;
        int time_limit_s = 0;
    };
    // The rules in force, or none when the section does not apply.
    Snapshot snapshot(const CONNECTION_T* connection) const;
    static bool rule_applies(const External& rule, const CONNECTION_T* connection, int stages);
    void rule_run(CONNECTION_T* connection, Filebuf* body, const External& rule, int stages, int time_limit_s);

    bool enabled_ = false;
    int time_limit_s_ = 60;
    std::shared_ptr<const RuleList> rules_;
};
extern ExternalSection* external_section;

// Stage 1: 1 when a program answered the request.
int external_reqmod(CONNECTION_T* connection, Filebuf* body);
// Stage 3: response modification.
int external_respmod(CONNECTION_T* connection, Filebuf* body);
// Stage 7: 1 when a program answered the request.
int external_auth(CONNECTION_T* connection, Filebuf* body);
// Stage 4: 1 when a response-modification program needs the whole body.
int external_buffcheck(CONNECTION_T* connection, Filebuf* buffer);
