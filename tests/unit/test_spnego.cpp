// The SPNEGO codec: which NegTokenInits give up their Kerberos token, the
// results for everything else, and the NegTokenTarg around an answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spnego.h"

namespace {

const std::string SPNEGO_OID("\x2b\x06\x01\x05\x05\x02", 6);
const std::string KRB5_OID("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 9);
const std::string MS_KRB5_OID("\x2a\x86\x48\x82\xf7\x12\x01\x02\x02", 9);
const std::string NTLM_OID("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a", 10);

// DER with the shortest length form (the codec's own writer is not used
// here, so that a fault in it cannot hide one in the reader).
std::string der(unsigned char tag, const std::string& contents) {
    std::string out(1, static_cast<char>(tag));
    size_t n = contents.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n < 0x100) {
        out += "\x81";
        out += static_cast<char>(n);
    } else {
        out += "\x82";
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    }
    return out + contents;
}

std::string oid(const std::string& value) { return der(0x06, value); }

// A NegTokenInit with the mechanisms in order, optional reqFlags and an
// optional mechToken, in its initial context token.
std::string neg_token_init(const std::vector<std::string>& mechs, const std::string& token, bool flags = false,
                           const std::string& mic = "") {
    std::string list;
    for (const std::string& m : mechs) list += oid(m);
    std::string fields = der(0xa0, der(0x30, list));
    if (flags) fields += der(0xa1, der(0x03, std::string("\x00\x00", 2)));
    if (!token.empty()) fields += der(0xa2, der(0x04, token));
    if (!mic.empty()) fields += der(0xa3, der(0x04, mic));
    return der(0x60, oid(SPNEGO_OID) + der(0xa0, der(0x30, fields)));
}

// A Kerberos initial context token as the client's mechToken (its inside
// does not matter to the codec).
std::string kerberos_token(size_t size) {
    std::string inner(size, 'k');
    return der(0x60, oid(KRB5_OID) + inner);
}

struct Case {
    const char* name;
    std::string token;
    int result;
    std::string inner;          // expected mechToken when result is 0
    KerberosMech mech = KerberosMech::standard;
};

}  // namespace

TEST(Spnego, NegTokenInitTable) {
    const std::string small = kerberos_token(20);
    const std::string large = kerberos_token(300);  // long-form lengths all the way out
    std::string truncated = neg_token_init({KRB5_OID}, small);
    truncated.resize(truncated.size() - 3);
    std::string overlong = neg_token_init({KRB5_OID}, small);
    overlong[1] = static_cast<char>(overlong[1] + 5);
    std::string trailing = neg_token_init({KRB5_OID}, small) + "x";
    // an inner length that claims more than its parent holds
    std::string inner_overrun = neg_token_init({KRB5_OID}, small);
    const size_t octet = inner_overrun.find(std::string("\x04", 1) + static_cast<char>(small.size()));
    inner_overrun[octet + 1] = static_cast<char>(small.size() + 1);
    // the indefinite length form is not DER
    std::string indefinite = der(0x60, oid(SPNEGO_OID) + std::string("\xa0\x80", 2) + std::string(4, '\0'));
    // five length bytes
    std::string five = der(0x60, oid(SPNEGO_OID) + std::string("\xa0\x85\x00\x00\x00\x00\x01", 7) + "x");
    const std::string ntlm_raw = std::string("NTLMSSP\0\x01\x00\x00\x00", 12) + std::string(20, '\0');
    const std::string neg_token_resp =
        der(0x60, oid(SPNEGO_OID) + der(0xa1, der(0x30, der(0xa0, der(0x0a, std::string(1, '\0'))))));

    const std::vector<Case> cases = {
        {"kerberos first, standard OID", neg_token_init({KRB5_OID, NTLM_OID}, small), 0, small},
        {"kerberos first, legacy OID", neg_token_init({MS_KRB5_OID, KRB5_OID}, small), 0, small,
         KerberosMech::microsoft},
        {"long-form lengths", neg_token_init({KRB5_OID}, large), 0, large},
        {"mechListMIC is skipped", neg_token_init({KRB5_OID}, small, false, "mic"), 0, small},
        {"another mechanism first", neg_token_init({NTLM_OID, KRB5_OID}, small), SPNEGO_OTHER_MECH_FIRST, ""},
        {"reqFlags present", neg_token_init({KRB5_OID}, small, true), SPNEGO_REQ_FLAGS, ""},
        {"no mechToken", neg_token_init({KRB5_OID}, ""), SPNEGO_NO_MECH_TOKEN, ""},
        {"empty mechanism list", neg_token_init({}, small), SPNEGO_NO_MECHS, ""},
        {"NegTokenResp instead", neg_token_resp, SPNEGO_NOT_INIT, ""},
        {"raw Kerberos token", small, SPNEGO_NOT_SPNEGO, ""},
        {"raw NTLM message", ntlm_raw, SPNEGO_NOT_TOKEN, ""},
        {"empty", "", SPNEGO_NOT_TOKEN, ""},
        {"one byte", "\x60", SPNEGO_NOT_TOKEN, ""},
        {"truncated", truncated, SPNEGO_NOT_TOKEN, ""},
        {"outer length too long", overlong, SPNEGO_NOT_TOKEN, ""},
        {"bytes after the token", trailing, SPNEGO_NOT_TOKEN, ""},
        {"inner length past its parent", inner_overrun, SPNEGO_MALFORMED, ""},
        {"indefinite length", indefinite, SPNEGO_MALFORMED, ""},
        {"five length bytes", five, SPNEGO_MALFORMED, ""},
    };
    for (const Case& c : cases) {
        std::string inner = "stale";
        KerberosMech mech = c.mech == KerberosMech::standard ? KerberosMech::microsoft : KerberosMech::standard;
        EXPECT_EQ(spnego_parse_init(c.token, inner, mech), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(inner, c.inner) << c.name;
            EXPECT_EQ(mech, c.mech) << c.name;
        } else {
            EXPECT_TRUE(inner.empty()) << c.name;
            // not SPNEGO at all is told apart from a defective SPNEGO token
            const bool not_spnego = c.result >= 100 && c.result < 200;
            const bool is_spnego_defect = c.result >= 200 && c.result < 300;
            EXPECT_TRUE(not_spnego || is_spnego_defect) << c.name;
        }
    }
}

TEST(Spnego, NegTokenTargCarriesStateMechAndToken) {
    const std::string answer(200, 'a');  // long enough for long-form lengths
    struct {
        KerberosMech mech;
        const std::string& oid_value;
        NegState state;
    } cases[] = {{KerberosMech::standard, KRB5_OID, NegState::accept_incomplete},
                 {KerberosMech::microsoft, MS_KRB5_OID, NegState::accept_completed},
                 {KerberosMech::standard, KRB5_OID, NegState::reject}};
    for (const auto& c : cases) {
        const std::string fields = der(0xa0, der(0x0a, std::string(1, static_cast<char>(c.state)))) +
                                   der(0xa1, oid(c.oid_value)) + der(0xa2, der(0x04, answer));
        EXPECT_EQ(spnego_make_targ(answer, c.mech, c.state), der(0xa1, der(0x30, fields)));
    }
    // no responseToken without a token
    const std::string bare = der(0xa0, der(0x0a, std::string(1, '\x02'))) + der(0xa1, oid(KRB5_OID));
    EXPECT_EQ(spnego_make_targ("", KerberosMech::standard, NegState::reject), der(0xa1, der(0x30, bare)));
}
