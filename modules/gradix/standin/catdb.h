// The category database of the stand-in rating library: domains, URL
// prefixes and words, each with the categories it belongs to. The text
// format, one entry per line ('#' starts a comment line):
//
//   domain  casino.example           Gambling
//   url     news.example/sport/      Sports,News
//   word    poker                    Gambling
//
// A domain matches itself and every name below it; a URL (host and path,
// no scheme or port) matches at path-segment boundaries; a category is
// found in a page's text when its words occur there at least twice.
// Every look-up is a hash look-up, whatever the database's size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

using CategoryMask = uint64_t;  // bit i: category index i

// Looked up by string_view: a look-up allocates nothing.
struct CategoryKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
using CategoryMap = std::unordered_map<std::string, CategoryMask, CategoryKeyHash, std::equal_to<>>;

class CategoryDb {
public:
    // Replaces nothing on failure: false with "line N: reason" in `error`.
    bool parse(std::string_view text, std::string& error);
    // Categories of a URL given as "host[:port]/path[?query]".
    CategoryMask rate_url(std::string_view url) const;
    // Categories whose words occur at least twice in the text (markup is
    // skipped).
    CategoryMask rate_text(std::string_view text) const;
    size_t size() const { return domains.size() + urls.size() + words.size(); }

private:
    CategoryMap domains, urls, words;
};

// The categories of a comma-separated list of names; false for an unknown one.
bool category_mask_parse(std::string_view list, CategoryMask& mask, std::string& unknown);
