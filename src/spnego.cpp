// SPNEGO NegTokenInit reader and NegTokenTarg writer (RFC 4178, DER).
#include "spnego.h"

#include <cstdint>
#include <optional>

namespace {

// DER of the object identifiers (contents only).
constexpr std::string_view OID_SPNEGO("\x2b\x06\x01\x05\x05\x02", 6);                  // 1.3.6.1.5.5.2
constexpr std::string_view OID_KRB5("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 9);       // 1.2.840.113554.1.2.2
constexpr std::string_view OID_MS_KRB5("\x2a\x86\x48\x82\xf7\x12\x01\x02\x02", 9);    // 1.2.840.48018.1.2.2

// One DER element read from the front of `in`.
struct Element {
    unsigned char tag = 0;
    std::string_view contents;
};

// Reads a tag and a definite length (at most four length bytes) and takes
// the element off `in`; nullopt when either does not fit what is left.
std::optional<Element> next_element(std::string_view& in) {
    if (in.size() < 2) return std::nullopt;
    Element e;
    e.tag = static_cast<unsigned char>(in[0]);
    size_t at = 1;
    uint64_t length = static_cast<unsigned char>(in[at++]);
    if (length & 0x80) {
        const size_t bytes = length & 0x7f;
        // 0x80 is the indefinite form, which DER does not allow
        if (bytes == 0 || bytes > 4 || in.size() - at < bytes) return std::nullopt;
        length = 0;
        for (size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(in[at++]);
    }
    if (length > in.size() - at) return std::nullopt;
    e.contents = in.substr(at, length);
    in.remove_prefix(at + length);
    return e;
}

// The element must be there with this tag.
std::optional<std::string_view> expect(std::string_view& in, unsigned char tag) {
    std::optional<Element> e = next_element(in);
    if (!e || e->tag != tag) return std::nullopt;
    return e->contents;
}

// The NegTokenInit sequence: the first mechanism, reqFlags, mechToken.
int parse_init_sequence(std::string_view sequence, std::string& mech_token, KerberosMech& mech) {
    bool have_mechs = false;
    while (!sequence.empty()) {
        std::optional<Element> field = next_element(sequence);
        if (!field) return SPNEGO_MALFORMED;
        std::string_view contents = field->contents;
        switch (field->tag) {
            case 0xa0: {  // mechTypes: SEQUENCE OF OID
                std::optional<std::string_view> list = expect(contents, 0x30);
                if (!list || !contents.empty()) return SPNEGO_MALFORMED;
                if (list->empty()) return SPNEGO_NO_MECHS;
                std::optional<std::string_view> first = expect(*list, 0x06);
                if (!first) return SPNEGO_MALFORMED;
                if (*first == OID_KRB5) mech = KerberosMech::standard;
                else if (*first == OID_MS_KRB5) mech = KerberosMech::microsoft;
                else return SPNEGO_OTHER_MECH_FIRST;
                have_mechs = true;
                break;
            }
            case 0xa1: return SPNEGO_REQ_FLAGS;
            case 0xa2: {  // mechToken: OCTET STRING
                std::optional<std::string_view> token = expect(contents, 0x04);
                if (!token || !contents.empty()) return SPNEGO_MALFORMED;
                mech_token.assign(*token);
                break;
            }
            case 0xa3: break;  // mechListMIC (or a hint): nothing the acceptor needs
            default: return SPNEGO_MALFORMED;
        }
    }
    if (!have_mechs) return SPNEGO_NO_MECHS;
    if (mech_token.empty()) return SPNEGO_NO_MECH_TOKEN;
    return 0;
}

// A tag, its DER length and the contents.
std::string der(unsigned char tag, std::string_view contents) {
    std::string out(1, static_cast<char>(tag));
    const size_t n = contents.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string digits;
        for (size_t v = n; v; v >>= 8) digits.insert(digits.begin(), static_cast<char>(v & 0xff));
        out += static_cast<char>(0x80 | digits.size());
        out += digits;
    }
    out += contents;
    return out;
}

}  // namespace

int spnego_parse_init(std::string_view token, std::string& mech_token, KerberosMech& mech) {
    mech_token.clear();
    // The initial context token: [APPLICATION 0] { thisMech OID, innerToken }.
    std::string_view in = token;
    std::optional<Element> outer = next_element(in);
    if (!outer || outer->tag != 0x60 || !in.empty()) return SPNEGO_NOT_TOKEN;
    std::string_view body = outer->contents;
    std::optional<std::string_view> oid = expect(body, 0x06);
    if (!oid) return SPNEGO_NOT_TOKEN;
    if (*oid != OID_SPNEGO) return SPNEGO_NOT_SPNEGO;
    // NegotiationToken: the choice [0] is a NegTokenInit.
    std::optional<Element> choice = next_element(body);
    if (!choice || !body.empty()) return SPNEGO_MALFORMED;
    if (choice->tag != 0xa0) return SPNEGO_NOT_INIT;
    std::string_view init = choice->contents;
    std::optional<std::string_view> sequence = expect(init, 0x30);
    if (!sequence || !init.empty()) return SPNEGO_MALFORMED;
    int result = parse_init_sequence(*sequence, mech_token, mech);
    if (result != 0) mech_token.clear();
    return result;
}

std::string spnego_make_targ(std::string_view token, KerberosMech mech, NegState state) {
    std::string fields = der(0xa0, der(0x0a, std::string(1, static_cast<char>(state))));
    fields += der(0xa1, der(0x06, mech == KerberosMech::microsoft ? OID_MS_KRB5 : OID_KRB5));
    if (!token.empty()) fields += der(0xa2, der(0x04, token));
    return der(0xa1, der(0x30, fields));
}
