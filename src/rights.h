// What a request may do and which filters it skips: the bits of
// CONNECTION_T's `access_flags` (rights of the matching access rule) and
// `bypass` (filter stages to skip), each named once here.
#pragma once

#include <cstdint>

// Rights of `access_flags`, copied from the matching access rule.
enum : uint32_t {
    ACCESS_INTERFACE = 0x1,     // the web administration interface
    ACCESS_PROXY = 0x2,         // proxy-form requests
    ACCESS_TRANSPARENT = 0x4,   // origin-form (transparent) requests
    ACCESS_HOST_HEADER = 0x8,   // a transparent request may take its host from Host
    ACCESS_CONNECT = 0x10,      // CONNECT tunnels
    ACCESS_BYPASS = 0x20,       // the "bypass" URL command may take effect
    ACCESS_URL_COMMANDS = 0x40, // URL commands are kept at all
};

// The filter stages a request may skip, one row each: the name of the
// bit, the bit of `bypass`, the letter of the "bypass" URL command that
// sets it ('\0': none, only an access rule grants it) and the choice of
// the access rule's "bypass_bits" list that stands for it (the list's
// n-th choice is bit n).
#define QR_BYPASS_TABLE(X)                                  \
    X(URL_FILTER, 0x1, 'f', "urlfilter")                    \
    X(HEADER_FILTER, 0x2, 'h', "headerfilter")              \
    X(MIME_FILTER, 0x4, 'm', "mimefilter")                  \
    X(REDIRECTS, 0x8, 'r', "redirect")                      \
    X(COOKIE_FILTER, 0x10, 'c', "cookiefilter")             \
    X(RESERVED_W, 0x20, 'w', "reserved_w")                  \
    X(EXTERNAL, 0x40, 'e', "external")                      \
    X(FORWARD, 0x80, 'p', "forward")                        \
    X(KEYWORD_FILTER, 0x100, 'k', "keyword")                \
    X(DNSBL, 0x200, 'd', "dnsbl")                           \
    X(LIMITS, 0x400, '\0', "limits")                        \
    X(ANTIVIRUS, 0x800, 'a', "antivirus")                   \
    X(RESERVED_I, 0x1000, 'i', "reserved_i")                \
    X(URL_BLACKLIST, 0x2000, '\0', "urlblacklist")

// BYPASS_URL_FILTER, BYPASS_HEADER_FILTER, ...
enum : uint32_t {
#define QR_BYPASS_ENUM(name, bit, letter, choice) BYPASS_##name = bit,
    QR_BYPASS_TABLE(QR_BYPASS_ENUM)
#undef QR_BYPASS_ENUM
};

// "bypass" without letters skips every stage.
constexpr uint32_t BYPASS_ALL = ~0u;

struct BypassBit {
    uint32_t bit;
    char letter;         // '\0': no letter
    const char* choice;  // choice name in the access rule's list
};

inline constexpr BypassBit BYPASS_BITS[] = {
#define QR_BYPASS_ROW(name, bit, letter, choice) {bit, letter, choice},
    QR_BYPASS_TABLE(QR_BYPASS_ROW)
#undef QR_BYPASS_ROW
};

// The bit a letter of the "bypass" URL command stands for; 0 for any other
// character (letters are case-sensitive).
constexpr uint32_t bypass_letter_bit(char letter) {
    for (const BypassBit& row : BYPASS_BITS)
        if (row.letter != '\0' && row.letter == letter) return row.bit;
    return 0;
}
