// Category database: parsing and look-up.
#include "catdb.h"

#include <array>
#include <cctype>

#include "../categories.h"

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // Each byte goes through unsigned char because std::tolower is undefined for negative char
    // values; multi-byte characters are left as they are.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits off the next run of non-blank characters.
std::string_view next_field(std::string_view& line) {
    // Blanks are space, tab and CR, so CRLF files parse the same as LF ones. For "  a b" this
    // returns "a" and leaves " b" in `line`.
    size_t start = line.find_first_not_of(" \t\r");
    // Only blanks remain: `line` is emptied so later calls also return an empty field.
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    size_t end = line.find_first_of(" \t\r");
    std::string_view field = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
    return field;
}

// The host of "host[:port]/path" without its port, and the path without
// its query.
void split_url(std::string_view url, std::string_view& host, std::string_view& path) {
    // For "ex.com:8080/a?b" the host is "ex.com:8080" and the path "/a?b", which the next steps
    // cut to "ex.com" and "/a".
    size_t slash = url.find('/');
    host = url.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
    if (size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    // A bracketed IPv6 host keeps everything up to ']': rfind(':') would otherwise cut inside the
    // address.
    if (!host.empty() && host.front() == '[') {
        if (size_t close = host.find(']'); close != std::string_view::npos) host = host.substr(0, close + 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
}

// A missing key gives 0, so callers can OR every result into their mask unconditionally.
CategoryMask lookup(const CategoryMap& map, std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
}

}  // namespace

// Empty names, as in "News,,Sports", are skipped. On an unknown name the bits set so far stay in
// `mask`.
bool category_mask_parse(std::string_view list, CategoryMask& mask, std::string& unknown) {
    mask = 0;
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (name.empty()) continue;
        int index = gradix_category_index(name);
        if (index < 0) {
            unknown.assign(name);
            return false;
        }
        mask |= CategoryMask{1} << index;
    }
    return true;
}

// Entries go into `fresh`, which replaces *this only after every line has parsed.
bool CategoryDb::parse(std::string_view text, std::string& error) {
    CategoryDb fresh;
    int number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Blank and comment lines are counted too, so "line N" in an error is the line's place in
        // the file.
        ++number;
        std::string_view kind = next_field(line);
        if (kind.empty() || kind.front() == '#') continue;
        std::string_view key = next_field(line), list = next_field(line);
        std::string where = "line " + std::to_string(number) + ": ";
        if (key.empty() || list.empty() || !next_field(line).empty()) {
            error = where + "expected <kind> <value> <categories>";
            return false;
        }
        CategoryMask mask = 0;
        std::string unknown;
        if (!category_mask_parse(list, mask, unknown)) {
            error = where + "unknown category " + unknown;
            return false;
        }
        // The kind is matched case-sensitively; only the key is lowercased.
        CategoryMap* map = kind == "domain" ? &fresh.domains
                                                             : kind == "url"  ? &fresh.urls
                                                             : kind == "word" ? &fresh.words
                                                                              : nullptr;
        if (!map) {
            error = where + "unknown kind " + std::string(kind) + " (domain, url or word)";
            return false;
        }
        // Repeated keys OR their categories together. A trailing dot is dropped from domains so
        // "example.com." matches "example.com".
        std::string k = lower(key);
        if (map == &fresh.domains && !k.empty() && k.back() == '.') k.pop_back();
        (*map)[k] |= mask;
    }
    *this = std::move(fresh);
    return true;
}

CategoryMask CategoryDb::rate_url(std::string_view url) const {
    std::string_view host_view, path_view;
    split_url(url, host_view, path_view);
    const std::string host = lower(host_view);
    CategoryMask mask = 0;
    // The host and every parent domain.
    const std::string_view host_key = host;
    // For "a.b.c" this looks up "a.b.c", "b.c" and "c"; an empty host looks up nothing.
    for (size_t at = 0; at != std::string::npos && at < host.size();) {
        mask |= lookup(domains, host_key.substr(at));
        at = host.find('.', at);
        if (at != std::string::npos) ++at;
    }
    // The joined string is built only when there are URL entries to match.
    if (urls.empty()) return mask;
    // The whole URL and each prefix that ends at a path-segment boundary.
    const std::string full_text = host + lower(path_view);
    const std::string_view full = full_text;
    mask |= lookup(urls, full);
    // For "news.example/sport/x" (host length 12) it looks up "news.example/sport/",
    // "news.example/sport", "news.example/" and "news.example", stopping at slashes inside the
    // host.
    for (size_t slash = full.rfind('/'); slash != std::string_view::npos && slash >= host.size();) {
        mask |= lookup(urls, full.substr(0, slash + 1));
        mask |= lookup(urls, full.substr(0, slash));
        // With an empty host the first slash can be at 0, and slash - 1 would wrap.
        if (slash == 0) break;
        slash = full.rfind('/', slash - 1);
    }
    return mask;
}

CategoryMask CategoryDb::rate_text(std::string_view text) const {
    if (words.empty()) return 0;
    std::array<int, GRADIX_CATEGORIES> hits{};
    std::string word;
    bool in_tag = false;
    // Each finished word adds one hit to every category in its mask.
    auto count = [&] {
        if (word.empty()) return;
        CategoryMask m = lookup(words, word);
        for (int i = 0; m; ++i, m >>= 1)
            if (m & 1) ++hits[i];
        word.clear();
    };
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Text inside a tag, up to '>', is skipped, words included.
        if (in_tag) {
            in_tag = c != '>';
            continue;
        }
        if (c == '<') {
            count();
            in_tag = true;
        } else if (std::isalnum(c)) {
            word += static_cast<char>(std::tolower(c));
        } else {
            count();
        }
    }
    // A word running to the end of the text is counted too.
    count();
    CategoryMask mask = 0;
    // The hits are per category, so two different words of one category also reach the threshold
    // of 2.
    for (int i = 0; i < GRADIX_CATEGORIES; ++i)
        if (hits[i] >= 2) mask |= CategoryMask{1} << i;
    return mask;
}
