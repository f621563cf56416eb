// Redirects: rules that match the requested URL with a regular expression
// and build a new URL from a template, then either answer the client with
// a 302 to it or change the request in place so that the proxy fetches the
// new URL instead. The same rules can rewrite the Location of redirects
// that origin servers send.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "regexp.h"
#include "rules.h"
#include "section.h"

struct CONNECTION_T;

// Bits of a rule's `encode`.
enum : int {
    REDIRECT_ENCODE_PATH = 0x1,    // URL-encode the new path
    REDIRECT_DECODE_SUBJECT = 0x2, // URL-decode the URL before matching
    REDIRECT_DECODE_PATH = 0x4,    // URL-decode the new path (when bit 0x1 is clear)
};
// What a rule applies to.
enum : int { REDIRECT_LOCATION = 0, REDIRECT_REQUEST = 1, REDIRECT_BOTH = 2 };
// Kinds of redirect_do.
enum : int { REDIRECT_KIND_REQUEST = 0, REDIRECT_KIND_LOCATION = 1 };

// Longest URL a rule may produce; a longer one is not applied.
constexpr size_t REDIRECT_URL_MAX = 8192;

struct Redirect : Rule {
    std::unique_ptr<regex_sub_t> match;  // null: the rule never applies
    std::string replace;
    int port = -1;
    bool redirect = false;
    int encode = 0;
    int applies_to = REDIRECT_REQUEST;
};

// The new URL from a rule's template and a match of its pattern: captures,
// escapes and variables substituted, then the path encoded or decoded as
// the rule's `encode` asks.
std::string redirect_url_build(const regmatch_sub_t& match, std::string_view replace, int encode,
                               VariableMap& variables);
// Where the path of a URL begins: the first '/' after "://", or the first
// '/' at all without "://"; npos when there is none.
size_t redirect_path_start(std::string_view url);
// Whether a URL may be sent on: no byte below 0x21, no 0x7F, not longer
// than REDIRECT_URL_MAX.
bool redirect_url_sendable(std::string_view url);

// The parts an in-place rewrite gives a request: empty scheme or host when
// the new URL names none, port 0 when its authority names none.
struct RewriteTarget {
    std::string scheme, host, path;
    unsigned port = 0;
};
std::optional<RewriteTarget> redirect_target_split(std::string_view url);

class RedirectSection : public Section {
public:
    RedirectSection();
    ~RedirectSection() override;
    void update() override;
    // Refuses patterns that do not compile.
    bool validate(const SectionStage& stage, std::string& error) const override;

    // kind REDIRECT_KIND_REQUEST for a request, REDIRECT_KIND_LOCATION for
    // the Location of the response; 1 when the client was answered with a
    // 302 (the request ends), else 0.
    int redirect_do(CONNECTION_T* connection, int kind);

private:
    // What the first matching rule asks for.
    struct Decision {
        std::string url;
        bool redirect = false;
        int port = -1;
    };
    std::optional<Decision> decide(CONNECTION_T* connection, int kind, const std::string& subject) const;

    bool enabled_ = false;
    RuleList rules;  // Redirect records
};
extern RedirectSection* redirect_section;
