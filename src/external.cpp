// External filter programs: the rules, one program run with its data on
// standard input or in a temporary file, and what its output changes.
#include "external.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "http_header.h"
#include "interface.h"
#include "log.h"
#include "misc.h"
#include "modules.h"
#include "profile.h"
#include "program.h"

ExternalSection* external_section = nullptr;

namespace {

// Global fields.
enum { EG_ENABLED = 0, EG_TIME_LIMIT = 1 };
// Rule fields after the conventional head.
enum { EF_COMMAND = 3, EF_INPUT = 4, EF_STAGES = 5, EF_AUTH_ONCE = 6, EF_HEADERS = 7, EF_COUNT = 8 };

// Longest temporary file name made.
constexpr size_t TEMP_NAME_MAX = 63;
// Longest run allowed whatever the setting says: a day.
constexpr int TIME_LIMIT_MAX_S = 86400;

std::unique_ptr<Rule> external_from_item(const Item& item) {
    auto rule = std::make_unique<External>();
    if (!rule_head(*rule, item, EF_COUNT)) return rule;
    const FieldVector& f = item.fields;
    rule->command = f[EF_COMMAND].string_value;
    rule->input_file = f[EF_INPUT].int_value == 1;
    rule->stages = f[EF_STAGES].int_value;
    rule->auth_once = f[EF_AUTH_ONCE].int_value == 1;
    rule->headers = f[EF_HEADERS].int_value;
    return rule;
}

// A temporary file only its owner may read, removed on every way out.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    // Creates it in `directory` and writes `data` into it.
    bool create(const std::string& directory, std::string_view data) {
        std::string name = (directory.empty() ? std::string("/tmp") : directory) + "/qrXXXXXX";
        if (name.size() > TEMP_NAME_MAX) return false;
        const int fd = mkostemp(name.data(), O_CLOEXEC);  // mode 0600
        if (fd < 0) return false;
        path_ = name;
        bool written = true;
        while (written && !data.empty()) {
            const ssize_t n = write(fd, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            written = n > 0;
            if (written) data.remove_prefix(static_cast<size_t>(n));
        }
        return close(fd) == 0 && written;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

bool is_user_line(std::string_view name) { return iequals(name, "X-username"); }
bool is_profiles_line(std::string_view name) { return iequals(name, "X-profiles"); }
bool is_control_line(std::string_view name) { return is_user_line(name) || is_profiles_line(name); }

// The control lines of a head text, as name (lower case) and value.
void control_lines_of(std::string_view text, std::vector<std::pair<std::string, std::string>>& lines) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = string_trim_blanks(line.substr(0, colon));
        if (!is_control_line(name)) continue;
        std::string lower(name);
        for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        lines.emplace_back(lower, std::string(string_trim_blanks(line.substr(colon + 1))));
    }
}

std::string temp_dir() { return general_section ? general_section->temp_dir_get() : std::string(); }

// Room for the output: the larger of the download buffer and the data,
// and a head.
size_t output_bound(CONNECTION_T* c, size_t data_size) {
    return std::max<size_t>(general_maxdbuffer(c), data_size) + HEADER_BLOCK_MAX;
}

// After a new head or a new body, the request is framed by the body held.
void request_framing_fit(HEADER& request, const Filebuf* body) {
    const unsigned long length = body ? body->len() : 0;
    if (length == 0 && !(request.flags & HDR_CONTENT_LENGTH) && !request.chunked) return;
    request.chunked = 0;
    request.transfer_encoding.clear();
    request.flags |= HDR_CONTENT_LENGTH;
    request.content_length = length;
}

void username_set(CONNECTION_T* c, const std::string& name) {
    putlog(QLOG_EXTERNAL | QLOG_DEBUG, "X-username: %s", name.c_str());
    c->username = name;
    c->entry.user = name;
    c->variables.erase("USERNAME");
    c->variables["USERNAME"] = name;
}

void profiles_add(CONNECTION_T* c, const std::string& list) {
    putlog(QLOG_EXTERNAL | QLOG_DEBUG, "X-profiles: %s", list.c_str());
    for (const std::string& part : string_break(list, ',')) {
        const std::string name(string_trim_blanks(part));
        if (!name.empty() && !c->profiles.has(name)) c->profiles.push_back(name);
    }
    c->entry.profiles = profiles_log_text(c->profiles);
}

}  // namespace

// ---- one program ----

ExternalResult external_exec(const std::string& command, std::string_view data, bool input_file,
                             const std::string& temp_directory, const std::vector<std::string>& environment,
                             int time_limit_s, size_t output_max) {
    ExternalResult result;
    putlog(QLOG_EXTERNAL | QLOG_DEBUG, "executing %s", command.c_str());
    StringArray args = cmdline_parse(command);
    if (args.empty()) return result;
    TempFile file;
    if (input_file) {
        if (!file.create(temp_directory, data)) {
            putlog(QLOG_EXTERNAL | QLOG_ERROR, "parser: %s: no temporary file in %s: %s", command.c_str(),
                   temp_directory.c_str(), strerror(errno));
            return result;
        }
        args.push_back(file.path());
    }
    const int limit_ms = std::clamp(time_limit_s, 1, TIME_LIMIT_MAX_S) * 1000;
    ProgramRun run = program_run(args, environment, input_file ? std::string_view() : data, limit_ms, output_max);
    result.started = run.started;
    result.exit_status = run.finished ? run.status : -1;
    result.output = std::move(run.output);
    return result;
}

ExternalOutput external_output_split(std::string_view output) {
    ExternalOutput split;
    split.is_request = header_type(output) != 1;
    const size_t length = header_length(output, HEADER_BLOCK_MAX);
    if (length == 0 || !detect_end_of_headers(output.substr(0, length))) return split;
    split.head = output.substr(0, length);
    split.body = output.substr(length);
    return split;
}

std::vector<std::pair<std::string, std::string>> external_own_lines(const HEADER& parsed,
                                                                   const std::vector<std::string_view>& given) {
    std::vector<std::pair<std::string, std::string>> before;
    for (std::string_view text : given) control_lines_of(text, before);
    std::vector<std::pair<std::string, std::string>> own;
    for (const HTTP_HEADER& line : parsed.headers) {
        if (!is_control_line(line.name)) continue;
        std::pair<std::string, std::string> entry(is_user_line(line.name) ? "x-username" : "x-profiles",
                                                  std::string(string_trim_blanks(line.value)));
        // Each line given is used up by one equal line of the output.
        auto echoed = std::find(before.begin(), before.end(), entry);
        if (echoed != before.end()) {
            before.erase(echoed);
            continue;
        }
        own.push_back(std::move(entry));
    }
    return own;
}

// ---- the section ----

ExternalSection::ExternalSection() : Section("external", SECTION_LOCK_RW) {
    external_section = this;
    processors.Add(external_reqmod, STAGE_REQUEST_MODIFY);
    processors.Add(external_respmod, STAGE_RESPONSE_MODIFY);
    processors.Add(external_auth, STAGE_AUTHENTICATION);
    processors.Add(external_buffcheck, STAGE_BUFFER_CHECK);
    update();
}

ExternalSection::~ExternalSection() {
    if (external_section == this) external_section = nullptr;
}

void ExternalSection::update() {
    enabled_ = globals.size() > EG_ENABLED && globals[EG_ENABLED].int_value != 0;
    time_limit_s_ = globals.size() > EG_TIME_LIMIT && globals[EG_TIME_LIMIT].int_value > 0
                        ? globals[EG_TIME_LIMIT].int_value
                        : 60;
    auto rules = std::make_shared<RuleList>(0);
    rules->add_items(subsections.empty() ? nullptr : &subsections[0].items, external_from_item);
    std::string error;
    rules->compile(&error);
    rules_ = std::move(rules);
}

ExternalSection::Snapshot ExternalSection::snapshot(const CONNECTION_T* c) const {
    Snapshot now;
    SectionReadLock hold(*this);
    if (!policy_active(enabled_, c, BYPASS_EXTERNAL)) return now;
    now.rules = rules_;
    now.time_limit_s = time_limit_s_;
    return now;
}

bool ExternalSection::rule_applies(const External& rule, const CONNECTION_T* c, int stages) {
    if (rule.command.empty()) return false;
    // An authentication rule runs when authenticating, until it once fails.
    if (rule.auth_once) return (stages & EXTERNAL_AUTH) && !(c->conn_flags & CF_EXTERNAL_RAN);
    return (rule.stages & stages) != 0;
}

bool ExternalSection::check_match(CONNECTION_T* c, int stages) const {
    const Snapshot now = snapshot(c);
    if (!now.rules) return false;
    return now.rules->first_match(c->profiles, Subjects{}, [&](const Rule& rule) {
        return rule_applies(static_cast<const External&>(rule), c, stages);
    }) != nullptr;
}

void ExternalSection::process(CONNECTION_T* c, Filebuf* body, int stages) {
    // The programs run on a snapshot of the rules, without the lock: an
    // edit of the section need not wait for them.
    const Snapshot now = snapshot(c);
    if (!now.rules) return;
    const bool request_stage = (stages & EXTERNAL_RESPMOD) == 0;
    // The walk reads the profiles at each rule: those a program adds count
    // for the rules after it. An authentication rule, or an answer to the
    // request, ends it.
    now.rules->first_match(c->profiles, Subjects{}, [&](const Rule& base) {
        const auto& rule = static_cast<const External&>(base);
        if (!rule_applies(rule, c, stages)) return false;
        rule_run(c, body, rule, stages, now.time_limit_s);
        return rule.auth_once || (request_stage && c->response != nullptr);
    });
}

void ExternalSection::rule_run(CONNECTION_T* c, Filebuf* body, const External& rule, int stages,
                               int time_limit_s) {
    const bool request_stage = (stages & EXTERNAL_RESPMOD) == 0;
    // The data: the heads asked for, then the body.
    std::vector<std::string_view> given;
    if ((rule.headers & EXTERNAL_REQUEST_HEAD) && c->request) given.push_back(c->request->raw);
    if ((rule.headers & EXTERNAL_RESPONSE_HEAD) && c->response) given.push_back(c->response->raw);
    const std::string_view body_view = body ? body->view() : std::string_view();
    std::string joined;
    for (std::string_view head : given) joined += head;
    if (!given.empty()) joined += body_view;
    const std::string_view data = given.empty() ? body_view : std::string_view(joined);
    // A program that passes its input on hands back the body's first lines too.
    given.push_back(body_view.substr(0, std::min<size_t>(body_view.size(), HEADER_BLOCK_MAX)));

    const ExternalResult result = external_exec(rule.command, data, rule.input_file, temp_dir(),
                                                program_environment(c->variables), time_limit_s,
                                                output_bound(c, data.size()));
    const bool failed = result.started && result.exit_status != 0;
    if (rule.auth_once && failed) c->conn_flags |= CF_EXTERNAL_RAN;
    if (result.output.empty()) {
        if (result.exit_status == 0)
            putlog(QLOG_EXTERNAL | QLOG_ERROR, "parser: %s exit code: %d, response: NULL", rule.command.c_str(), 0);
        return;
    }

    const ExternalOutput output = external_output_split(result.output);
    std::unique_ptr<HEADER> parsed;
    if (output.is_request) {
        const int tls_port = (c->conn_flags & CF_SECURED) ? 443 : -1;
        if (!output.head.empty()) parsed = http_header_parse_request(output.head, tls_port);
        if (!parsed) putlog(QLOG_EXTERNAL | QLOG_DEBUG, "parser returned %s request headers", "INVALID");
    } else {
        if (!output.head.empty()) parsed = http_header_parse_response(output.head);
        if (!parsed) putlog(QLOG_EXTERNAL | QLOG_DEBUG, "parser returned null response headers");
    }
    if (!parsed) return;

    for (const auto& [name, value] : external_own_lines(*parsed, given)) {
        if (name == "x-username")
            username_set(c, value);
        else
            profiles_add(c, value);
    }
    if (result.exit_status == 0) {
        bool answered = false;
        if (output.is_request) {
            if (c->flags & RF_STREAM_UPLOAD) {
                putlog(QLOG_EXTERNAL | QLOG_WARNING, "parser: %s: the request body is streaming: request kept",
                       rule.command.c_str());
            } else {
                c->request = std::move(parsed);
            }
        } else {
            const HEADER* before = c->response ? c->response.get() : c->request.get();
            if (before) {
                parsed->host = before->host;
                parsed->file = before->file;
            }
            c->response = std::move(parsed);
            answered = request_stage;
        }
        // An answer to the request has no body but the program's.
        const bool body_kept = (request_stage && (c->flags & RF_STREAM_UPLOAD) && !answered);
        if (body && !body_kept && (!output.body.empty() || answered)) {
            Filebuf replaced;
            replaced.Add(output.body);
            *body = std::move(replaced);
        }
        if (request_stage && !answered && c->request && !(c->flags & RF_STREAM_UPLOAD))
            request_framing_fit(*c->request, body);
    }
    putlog(QLOG_EXTERNAL, "parsed with %s", rule.command.c_str());
}

// ---- the registered functions ----

int external_reqmod(CONNECTION_T* c, Filebuf* body) {
    if (!external_section || isthis_interface_request(c)) return 0;
    external_section->process(c, body, EXTERNAL_REQMOD);
    return c->response ? 1 : 0;
}

int external_respmod(CONNECTION_T* c, Filebuf* body) {
    if (!external_section || isthis_interface_request(c)) return 0;
    external_section->process(c, body, EXTERNAL_RESPMOD);
    return 1;
}

int external_auth(CONNECTION_T* c, Filebuf* body) {
    if (!external_section) return 0;
    external_section->process(c, body, EXTERNAL_AUTH);
    return c->response ? 1 : 0;
}

int external_buffcheck(CONNECTION_T* c, Filebuf*) {
    if (!external_section || isthis_interface_request(c)) return 0;
    return external_section->check_match(c, EXTERNAL_RESPMOD) ? 1 : 0;
}
