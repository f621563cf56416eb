// Reading back the extended access log (see access_record.h). The record:
//   "ID" elapsed client "user" "id" [date] "method url" status size
//   "referer" "agent" mime "filter reason" "profiles" "address:port"
// Quoted fields never hold a raw '"' (the log writes it as \x22); the two
// unquoted text fields, client and mime, may hold blanks (an
// X-Forwarded-For list, "text/html; charset=utf-8"), so each runs up to the
// blank before the next quote.
#include "access_record.h"

#include <charconv>
#include <tuple>
#include <utility>

namespace {

// A cursor over the line.
struct Reader {
    // The unread rest of the line; ok turns false at the first failed step and stays false, so
    // later steps can run on without checks and one test at the end decides.
    std::string_view rest;
    bool ok = true;

    // Takes exactly one blank; several blanks or none fail.
    bool blank() {
        if (rest.empty() || rest.front() != ' ') return ok = false;
        rest.remove_prefix(1);
        return true;
    }
    // Returns what lies between the quotes with the log's escaping kept; the cursor moves past the
    // closing quote.
    std::string_view quoted() {
        if (!ok || rest.empty() || rest.front() != '"') {
            ok = false;
            return {};
        }
        const size_t close = rest.find('"', 1);
        if (close == std::string_view::npos) {
            ok = false;
            return {};
        }
        std::string_view value = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        return value;
    }
    // Reads up to the next blank or the line's end and leaves that blank for blank(); an empty
    // word fails.
    std::string_view word() {
        const size_t end = rest.find(' ');
        std::string_view value = rest.substr(0, end);
        rest.remove_prefix(value.size());
        if (value.empty()) ok = false;
        return value;
    }
    // Text up to the blank that comes before the next quote.
    std::string_view until_quote() {
        const size_t quote = rest.find(" \"");
        if (quote == std::string_view::npos) {
            ok = false;
            return {};
        }
        std::string_view value = rest.substr(0, quote);
        rest.remove_prefix(quote);
        return value;
    }
    // The date is returned without its brackets and is not checked.
    std::string_view bracketed() {
        const size_t close = rest.find(']');
        if (!ok || rest.empty() || rest.front() != '[' || close == std::string_view::npos) {
            ok = false;
            return {};
        }
        std::string_view value = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        return value;
    }
};

template <typename T>
bool number(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "200x", an empty text, or a value that overflows T all
    // give false.
    return error == std::errc() && end == text.data() + text.size();
}

std::pair<std::string_view, std::string_view> split_first_blank(std::string_view text) {
    // "GET /a b" gives "GET" and "/a b"; with no blank the whole text is the first part and the
    // second is empty.
    const size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return {text, {}};
    return {text.substr(0, blank), text.substr(blank + 1)};
}

// "host", "host:port", "[v6]:port" -> the host.
std::string_view authority_host(std::string_view authority) {
    // Userinfo is cut up to the last '@', so a '@' inside it does not end it early.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        // "[::1]:443" gives "[::1]" with its brackets; without a ']' the authority is returned
        // whole.
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    // "Example.com:8080" gives "Example.com"; with no colon the whole text is the host.
    return authority.substr(0, authority.find(':'));
}

}  // namespace

bool access_record_parse(std::string_view line, AccessRecord& record) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A record starts with its quoted ID, so the legend and empty lines fail here.
    if (line.empty() || line.front() != '"') return false;
    Reader r{line};
    const std::string_view id = r.quoted();
    // Only the whole seconds before a '.' count: "1234.5" gives 1234.
    const std::string_view seconds = id.substr(0, id.find('.'));
    long long start = 0;
    if (!r.ok || !number(seconds, start)) return false;
    record.start = static_cast<time_t>(start);
    // From here on a failed step only clears r.ok; status and size are checked last, after every
    // field has been read.
    r.blank();
    r.word();  // elapsed milliseconds
    r.blank();
    record.client = r.until_quote();
    r.blank();
    record.user = r.quoted();
    r.blank();
    r.quoted();  // client id
    r.blank();
    r.bracketed();
    r.blank();
    // The request text splits at its first blank, so the URL keeps whatever follows it.
    std::tie(record.method, record.url) = split_first_blank(r.quoted());
    r.blank();
    const std::string_view status = r.word();
    r.blank();
    const std::string_view size = r.word();
    r.blank();
    r.quoted();  // referer
    r.blank();
    r.quoted();  // user agent
    r.blank();
    record.mime = r.until_quote();
    r.blank();
    std::tie(record.filter, record.reason) = split_first_blank(r.quoted());
    r.blank();
    r.quoted();  // profiles
    r.blank();
    r.quoted();  // address:port
    // A record still being written has no closing "address:port" field, so a read fails or text is
    // left over.
    return r.ok && r.rest.empty() && number(status, record.status) && number(size, record.size);
}

std::string access_record_host(const AccessRecord& record) {
    std::string_view url = record.url;
    std::string_view host;
    // With a scheme, the authority ends at the first '/', '?' or '#'.
    if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
        host = authority_host(url.substr(0, url.find_first_of("/?#")));
    } else if (record.method == "CONNECT") {
        host = authority_host(url);
    }
    std::string out(host);
    // Only ASCII letters are lowered.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool access_record_refused(const AccessRecord& record) {
    if (record.filter.empty() || record.filter == "-" || record.filter == "redirect") return false;
    // A urlbl entry on a request the allow list let through is not a refusal; a refused one
    // answers 403.
    if (record.filter == "urlbl") return record.status == 403;
    return true;
}

RefusalClass refusal_class(std::string_view filter) {
    if (filter == "url-filter") return REFUSAL_URL_FILTER;
    if (filter == "urlbl" || filter == "DNSBL") return REFUSAL_BLACKLIST;
    if (filter == "keyword-filter") return REFUSAL_KEYWORD;
    if (filter == "ClamAV") return REFUSAL_ANTIVIRUS;
    if (filter == "limit_section") return REFUSAL_LIMITS;
    if (filter == "access-restrictions" || filter == "access-section") return REFUSAL_AUTHENTICATION;
    // Any filter not named above, including an empty one, counts as other.
    return REFUSAL_OTHER;
}

const char* refusal_class_name(int refusal_class) {
    static constexpr const char* names[REFUSAL_CLASSES] = {"URL filter", "blacklist", "keyword", "antivirus",
                                                          "limits", "authentication", "other"};
    // An index outside the enum's range reads as "other" rather than past the array.
    return refusal_class >= 0 && refusal_class < REFUSAL_CLASSES ? names[refusal_class] : "other";
}

std::string_view access_record_category(const AccessRecord& record) {
    // The reason is returned only for urlbl records that access_record_refused counts as refused.
    if (record.filter != "urlbl" || !access_record_refused(record)) return {};
    return record.reason;
}
