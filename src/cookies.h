// Cookie filter: decides for every Cookie line a client sends (outgoing)
// and every Set-Cookie line a server sends (incoming) whether it may pass,
// by allow and deny lists under a mode; incoming cookies are also judged by
// domain, path and expiry date. Also the parser and builder of one cookie
// line and the "cookies" diagnostic page.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_header.h"
#include "misc.h"
#include "rules.h"
#include "section.h"

struct CONNECTION_T;

// One cookie line's value: the cookie's own name=value and the attributes
// that are not domain, path, expires or version, in order, plus those four.
// Parsing never depends on the locale.
struct CookieHeader {
    CookieHeader() = default;
    explicit CookieHeader(std::string_view text) { Parse(text); }

    void Parse(std::string_view text);
    // The pairs as "name=value" joined by "; ", then domain, path, expires
    // and version; empty when there are no pairs.
    std::string Build() const;
    // The Max-Age attribute in seconds, when present and a number.
    std::optional<long long> max_age() const;

    bool has_expiry = false;
    int version = 0;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string domain, path;
    struct tm expires {};  // valid when has_expiry
};

// An expiry date in one of the cookie formats ("Wed, 09-Jun-2021 10:18:14
// GMT", the same with a two-digit year, "Wed, 09 Jun 2021 10:18:14 GMT");
// two-digit years 69-99 are 1969-1999, 00-68 are 2000-2068. Nothing when
// the text fits none of them or names no real date.
std::optional<struct tm> cookie_date_parse(std::string_view text);
// "Wed, 09-Jun-2021 10:18:14 GMT".
std::string cookie_date_format(const struct tm& when);

// When an incoming cookie expires: now + Max-Age when it has one, else its
// Expires date; nothing for a session cookie.
std::optional<struct tm> cookie_expiry(const CookieHeader& cookie, time_t now);
// The path a cookie without a Path attribute gets from the request path.
std::string cookie_default_path(std::string_view request_path);

// Directions of a cookie: the key of CookieSection::check.
enum : int { COOKIE_INCOMING = 0, COOKIE_OUTGOING = 1, COOKIE_BOTH = 2 };

// One rule: domain and path patterns (columns 0 and 1), the direction and
// the window the expiry date of an incoming cookie must lie in.
struct Cookie : Rule {
    int direction = COOKIE_BOTH;
    bool each = false;  // time_match "each": every active field on its own
    bool timed = false; // some time field is active
    tm_partial start, end;
};

class CookieSection : public Section {
public:
    CookieSection();
    ~CookieSection() override;
    void update() override;
    // Refuses patterns that do not compile.
    bool validate(const SectionStage& stage, std::string& error) const override;

    // True when the cookie may pass; key COOKIE_INCOMING or COOKIE_OUTGOING.
    bool check(int key, CONNECTION_T* connection, const CookieHeader& cookie) const;
    // The decision on one header line of the request (response false) or
    // the response sent for the connection: blocked, or untouched (a cookie
    // that passes goes on exactly as received).
    CookieVerdict filter_line(CONNECTION_T* connection, const HTTP_HEADER& line, bool response) const;
    // Whether the filter takes part in this request at all.
    bool active(const CONNECTION_T* connection) const;

private:
    bool enabled_ = false;
    // The same rules twice: incoming cookies are matched on domain and path,
    // outgoing ones on direction and profiles alone.
    std::unique_ptr<Policy> incoming, outgoing;
};
extern CookieSection* cookie_section;

// The filter the header writer applies to the connection's cookie lines;
// empty (lines untouched) when the filter is off or bypassed, and for the
// proxy's own web interface.
CookieFilter cookie_filter_for(CONNECTION_T* connection);

// Answers the request with the page of the cookies sent with it and set by
// its response (URL command "cookies").
void interface_cookies_show(CONNECTION_T* connection);
