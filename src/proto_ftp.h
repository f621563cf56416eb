// The FTP gateway: an ftp:// request that goes to its server directly is
// answered in HTTP from an FTP session on the control connection that the
// pipeline opened (or took from the server pool, already logged in). A file
// becomes a response (stored when fetched anonymously), a directory a
// listing page with a few actions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct CONNECTION_T;
struct IpAddress;
class Socket;

// 1 answered, 255 failed (the client has had a page where one could go).
int protocol_ftp(CONNECTION_T* connection);

// One FTP reply: the code of its last line (-1 when no whole reply came)
// and that line's text.
struct FtpReply {
    int code = -1;
    std::string text;
};
// Reads replies until one has code1 or code2, or is an error (4xx, 5xx);
// the last one read.
FtpReply ftp_code_wait(CONNECTION_T* connection, int code1, int code2);
// Opens a data connection (passive or active, as set) and sends `command`
// on the control connection; null unless the server accepted it (1xx).
// Passive connections go only to the control connection's peer, and an
// active one is accepted only from it.
std::unique_ptr<Socket> ftp_transfer_setup(CONNECTION_T* connection, std::string_view command);

// The text of a reply's code, when the line has one ("230 ok" -> 230,
// "230-" continues a reply); -1 otherwise.
int ftp_line_code(std::string_view line, bool* continued = nullptr);
// Whether text may go into an FTP command: no CR, LF or NUL.
bool ftp_text_acceptable(std::string_view text);
// Whether a listing's raw action may send `command` ("VERB" or "VERB
// argument"): only verbs that report or change entries as the listing's
// actions do, never one that opens a data connection or changes the log-in.
bool ftp_raw_command_allowed(std::string_view command);
// Those verbs, for the refusal's page ("NOOP, SYST, ...").
std::string ftp_raw_verbs();

// The port of an extended passive reply ("229 ... (|||6446|)": any one
// delimiter, three times, the port, the delimiter); nullopt otherwise.
std::optional<int> ftp_epsv_port(std::string_view reply);
// The argument of EPRT for an address and port ("|2|::1|6446|").
std::string ftp_eprt_argument(const IpAddress& address, int port);
