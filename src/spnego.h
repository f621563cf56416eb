// The SPNEGO (RFC 4178) tokens the Negotiate handshake meets: taking the
// Kerberos token out of a client's NegTokenInit, and wrapping the
// acceptor's answer in a NegTokenTarg. Pure DER work on bytes; the GSS-API
// calls are the handshake's.
#pragma once

#include <string>
#include <string_view>

// The two object identifiers under which clients offer Kerberos 5.
enum class KerberosMech { standard, microsoft };  // 1.2.840.113554.1.2.2, 1.2.840.48018.1.2.2

// Results of spnego_parse_init besides 0 (the Kerberos token was taken out).
// 100..199: the bytes are no SPNEGO token at all (raw Kerberos, NTLM, ...).
// 200..299: an SPNEGO token this acceptor does not take.
enum : int {
    SPNEGO_NOT_TOKEN = 101,        // too short, or not an initial context token
    SPNEGO_NOT_SPNEGO = 102,       // an initial context token of another mechanism
    SPNEGO_MALFORMED = 201,        // a length or tag that does not fit
    SPNEGO_NOT_INIT = 202,         // a NegTokenResp, or another choice
    SPNEGO_NO_MECHS = 203,         // no mechanism list, or an empty one
    SPNEGO_OTHER_MECH_FIRST = 204, // the client prefers a mechanism other than Kerberos
    SPNEGO_REQ_FLAGS = 205,        // reqFlags are present
    SPNEGO_NO_MECH_TOKEN = 206,    // no optimistic token to accept
};

// Takes a NegTokenInit apart: 0 with the inner Kerberos token in
// `mech_token` and the identifier the client named first in `mech`, when
// its first mechanism is Kerberos 5, it carries no reqFlags and it carries
// a mechToken; otherwise one of the results above.
int spnego_parse_init(std::string_view token, std::string& mech_token, KerberosMech& mech);

// negState of a NegTokenTarg.
enum class NegState { accept_completed = 0, accept_incomplete = 1, reject = 2 };

// A DER NegTokenTarg with `state`, the supportedMech `mech` and the
// acceptor's `token` as responseToken (none when empty), without
// mechListMIC.
std::string spnego_make_targ(std::string_view token, KerberosMech mech, NegState state);
