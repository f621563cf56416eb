// The web administration interface: the pseudo-host "quillrook.cfg" that
// the proxy answers itself, its gates (interface right, Referer, log-in,
// form token), the page frame and menu, and the pages that are not the
// editor (save, load, upload, password, configuration download and the
// live-state pages of other modules).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

struct CONNECTION_T;
class Filebuf;

inline constexpr char INTERFACE_HOST[] = "quillrook.cfg";

// ---- reaching the interface ----

// How a request names the interface.
enum class InterfaceForm {
    none,    // ordinary traffic
    host,    // the pseudo-host: a proxy-form request, or a Host header naming it
    prefix,  // an origin-form request whose path starts "/quillrook.cfg"
};

// The form of a request from its parts. `own_names` are the names that mean
// the proxy itself (its host name, the local address it was reached on):
// a prefixed path counts only when the Host is absent, is the pseudo-host
// or one of them, so that another site's path of that name stays traffic.
InterfaceForm interface_form(bool origin_form, std::string_view file, std::string_view target_host,
                             std::string_view host_header, const std::vector<std::string>& own_names);

// Where a request for the interface goes: the interface path (without the
// query), or a redirect to "quillrook.cfg/" for the bare prefix.
struct InterfaceRoute {
    bool redirect = false;
    std::string path;
};
InterfaceRoute interface_route(InterfaceForm form, std::string_view file);
// Whether the request addresses the interface (a transparent request with
// the pseudo-host as Host is made a proxy request on the way). The filters
// leave such requests alone.
bool isthis_interface_request(CONNECTION_T* connection);

// Answers an interface request (the request pipeline has found one with
// isthis_interface_request).
void interface_handle_request(CONNECTION_T* connection);

// Whether the Referer is one of the interface's own pages (logged when not).
bool interface_check_referer(CONNECTION_T* connection);
// The rule of that check: a Referer "http://" followed by the pseudo-host
// (any port), or by the proxy's host name or the address the client reached
// it on with a port the proxy listens on (80 when none is named), then "/".
bool referer_is_own(std::string_view referer, std::string_view proxy_host, std::string_view address,
                    bool (*listening_on)(int port));

// ---- log-in ----

// Whether a stored interface password is a crypt(3) hash (else it is a
// clear text kept from older configurations).
bool interface_password_is_hash(std::string_view stored);
// A new crypt(3) hash of a password (yescrypt, else SHA-512); "" on failure.
std::string interface_password_hash(std::string_view password);
// Checks a given password against the stored one (hash or clear text) in
// a time that does not depend on where they differ.
bool interface_password_check(std::string_view stored, std::string_view given);

// The log-in cookie's value: user|expiry|MAC, the MAC under `key` over the
// user, the expiry, the user's session epoch and a digest of the stored
// credentials, so that a changed password or a log-out (a new epoch) ends
// every session.
std::string login_cookie_make(std::string_view key, std::string_view user, std::string_view stored_password,
                              uint64_t epoch, time_t expiry);
// Whether a cookie value is one that login_cookie_make gave for these
// credentials and epoch and has not expired at `now`.
bool login_cookie_valid(std::string_view key, std::string_view value, std::string_view user,
                        std::string_view stored_password, uint64_t epoch, time_t now);
// The form token of a browser session (hex), under `key`.
std::string form_token(std::string_view key, std::string_view session);
// Whether a form came from a page the proxy served for `session`: `given`
// is the token that page carried (compared in constant time). Never true
// without a key, nor for an empty token.
bool form_token_valid(std::string_view key, std::string_view session, std::string_view given);

// ---- multipart form bodies ----

// One part of a multipart body: its header text and its content.
struct Post_t {
    Post_t(std::string_view start, std::string_view end);
    std::string header;
    std::string_view body;
    std::string name, filename, disposition, content_type;
};

// The parts between "--boundary" lines, up to the closing "--boundary--".
std::vector<Post_t> PostSplit(std::string_view body, std::string_view boundary);
// The quoted value after `name=` in a part header ("" when absent).
std::string h_parser(std::string_view name, std::string_view text);
// The value of the header line `name`, from after the blank that follows
// the colon up to ";" or the end of the line ("" when absent).
std::string h_disposition_parser(std::string_view name, std::string_view text);
// The boundary of a multipart/form-data content type ("" when none).
std::string multipart_boundary(std::string_view content_type);

// Whether a file name may be written into a chosen directory: not empty,
// no "/", no "..".
bool upload_name_acceptable(std::string_view name);
