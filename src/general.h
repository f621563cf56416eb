// The general section (the proxy's own name, temporary files, the server
// pool, and per-profile time-outs, buffers, header options and
// compression) and the FTP gateway's section.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "field.h"
#include "regexp.h"
#include "rule_list.h"
#include "section.h"

struct CONNECTION_T;

// Values that apply when no general rule matches a request.
constexpr int GENERAL_DEFAULT_TIMEOUT = 60;

// One general rule, built from an Item of the "general" subsection.
struct General : rules::Rule {
    int ctimeout = GENERAL_DEFAULT_TIMEOUT;
    int timeout = GENERAL_DEFAULT_TIMEOUT;
    int keeptimeout = GENERAL_DEFAULT_TIMEOUT;
    uint32_t maxdbuffer = 0;
    uint32_t maxubuffer = 0;
    int bufferwait = 0;
    PortRangeList cportrange;
    std::unique_ptr<qr_regex_t> encodemime;  // none: nothing is compressible
    bool compressout = false;
    int compressin = 0;  // 0 disabled, 1 forced, 2 auto
    bool xforwardedfor = false;
    bool via = false;
    StringList upgrade;  // protocols a request may switch to
    PortRangeList connect_http;  // CONNECT ports whose tunnels carry plain HTTP
    bool forwarded = false;
};

// Choices of the compressin field, by index.
enum CompressIn : int { COMPRESSIN_DISABLED = 0, COMPRESSIN_FORCED = 1, COMPRESSIN_AUTO = 2 };

class GeneralSection : public Section {
public:
    GeneralSection();
    ~GeneralSection() override;
    void update() override;

    // Process-wide values, each read under the read lock.
    // The proxy's name: the command line's host name when one was given.
    std::string proxy_hostname_get() const;
    std::string temp_dir_get() const;
    // Break interval of the HTML text conversion; 0 (no forced breaks) when
    // the configured value is not positive.
    int linelength_get() const;
    int poolsize_get() const;
    int pooltimeout_get() const;
    // Bytes all buffered response bodies may hold together (512 MiB
    // without a positive setting).
    unsigned long maxbuffertotal_get() const;

    // The first enabled rule whose profiles match the connection's, or
    // nullptr. The caller holds the read lock.
    const General* find(const CONNECTION_T* connection) const;

    // Per-request values: the matching rule's, else the defaults. The three
    // time-outs are also stored in the connection.
    int ctimeout_get(CONNECTION_T* connection) const;
    int timeout_get(CONNECTION_T* connection) const;
    int keeptimeout_get(CONNECTION_T* connection) const;
    uint32_t maxdbuffer_get(const CONNECTION_T* connection) const;
    uint32_t maxubuffer_get(const CONNECTION_T* connection) const;
    int bufferwait_get(const CONNECTION_T* connection) const;
    int compressout_get(const CONNECTION_T* connection) const;
    int compressin_get(const CONNECTION_T* connection) const;
    int xforwardedfor_get(const CONNECTION_T* connection) const;
    int via_get(const CONNECTION_T* connection) const;
    // The Forwarded header (RFC 7239) goes to servers.
    bool forwarded_get(const CONNECTION_T* connection) const;
    // The request may switch to `protocol` (a name without its version,
    // compared without regard to case). False without a matching rule.
    bool upgrade_allowed(const CONNECTION_T* connection, std::string_view protocol) const;
    // CONNECT to `port` is allowed (an empty list allows any port).
    bool cportrange_check(const CONNECTION_T* connection, int port) const;
    // A CONNECT to `port` opens a tunnel read as plain HTTP (an empty list:
    // none does; false without a matching rule).
    bool connect_http_check(const CONNECTION_T* connection, int port) const;
    // The response's content type may be compressed for the client.
    bool encodemime_check(const CONNECTION_T* connection, std::string_view content_type) const;

    // Stores the matching rule's three time-outs in the connection (60 s
    // each without one); run whenever a request's profiles change.
    void set_general_properties(CONNECTION_T* connection) const;

    // The rules in force, in order; read them under the read lock.
    const std::vector<std::unique_ptr<rules::Rule>>& rules() const { return records.rules(); }

private:
    std::string global_string(size_t index) const;
    int global_int(size_t index) const;

    rules::RuleList records;
};
extern GeneralSection* general_section;

// Values of the general section's rule for this request; the defaults
// without the section.
unsigned long general_maxubuffer(CONNECTION_T* connection);
unsigned long general_maxdbuffer(CONNECTION_T* connection);
unsigned general_bufferwait(CONNECTION_T* connection);
int general_compressin(CONNECTION_T* connection);
int general_compressout(CONNECTION_T* connection);
bool general_encodemime_check(CONNECTION_T* connection, const std::string& mime);
int general_xforwardedfor(CONNECTION_T* connection);
int general_via(CONNECTION_T* connection);
bool general_forwarded(CONNECTION_T* connection);
bool general_connect_http(CONNECTION_T* connection, int port);

// The FTP gateway's settings; it has no rules.
class FtpSection : public Section {
public:
    FtpSection();
    ~FtpSection() override;
    void update() override {}

    int passive_get() const;
    int timeout_get() const;
    int sortorder_get() const;
    int sortfield_get() const;
    // Copies of the anonymous log-in, taken under the read lock.
    std::string username_get() const;
    std::string password_get() const;

private:
    int global_int(size_t index) const;
    std::string global_string(size_t index) const;
};
extern FtpSection* ftp_section;
