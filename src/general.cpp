// The general and FTP sections: their globals and the per-profile general
// rules, with the look-ups the request pipeline makes for each request.
#include "general.h"

#include "access.h"

#include "connection.h"
#include "globals.h"
#include "header_get.h"
#include "log.h"
#include "misc.h"
#include "rules.h"

namespace {

// Positions of the general section's globals.
// Without a positive setting, buffered bodies hold at most this many MiB.
constexpr int DEFAULT_MAXBUFFERTOTAL_MIB = 512;

// Each value is an index into the globals FieldVector, read through global_string() and
// global_int(), which give an empty string or 0 when the index lies past its end.
enum : size_t {
    G_PROXY_HOSTNAME = 0, G_TEMP_DIR, G_LINELENGTH, G_POOLSIZE, G_POOLTIMEOUT, G_TRUSTED_PROXIES,
    G_MAXBUFFERTOTAL, G_HEADTIMEOUT
};

// Positions of a general rule's fields.
enum : size_t {
    // R_FIELD_COUNT is the field count rule_fields_present() checks before general_from_item()
    // indexes any field, so a new field goes before it.
    R_ENABLED = 0, R_COMMENT, R_PROFILES, R_CTIMEOUT, R_TIMEOUT, R_KEEPTIMEOUT, R_MAXDBUFFER,
    R_MAXUBUFFER, R_BUFFERWAIT, R_CPORTRANGE, R_ENCODEMIME, R_COMPRESSOUT, R_COMPRESSIN,
    R_XFORWARDEDFOR, R_VIA, R_UPGRADE, R_CONNECT_HTTP, R_FORWARDED, R_FIELD_COUNT
};

// Positions of the FTP section's globals.
enum : size_t { F_PASSIVE = 0, F_TIMEOUT, F_USERNAME, F_PASSWORD, F_SORTORDER, F_SORTFIELD };

// The chosen entry of a single-choice field. The selection flags are
// authoritative: a field that kept its template default has them set
// without its index.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // Only spaces and tabs are stripped, at both ends: " websocket\t" gives "websocket", and an
    // all-blank name gives an empty view.
    return s;
}

// Returns the first choice whose selected flag is set, or 0 when none is; for compressin, 0 is
// COMPRESSIN_DISABLED. Example: choices disabled, forced, auto with the third selected give 2,
// COMPRESSIN_AUTO.
int selected_index(const Field& field) {
    for (size_t i = 0; i < field.choices.size(); ++i)
        if (field.choices[i].selected) return static_cast<int>(i);
    return 0;
}

std::unique_ptr<Rule> general_from_item(const Item& item) {
    // Refusing an item with too few fields keeps every f[...] read below within range.
    if (!rule_fields_present(item, R_FIELD_COUNT, "general")) return nullptr;
    auto rule = std::make_unique<General>();
    rule_head(*rule, item);
    const FieldVector& f = item.fields;
    rule->ctimeout = f[R_CTIMEOUT].int_value;
    rule->timeout = f[R_TIMEOUT].int_value;
    rule->keeptimeout = f[R_KEEPTIMEOUT].int_value;
    rule->maxdbuffer = f[R_MAXDBUFFER].uint_value;
    rule->maxubuffer = f[R_MAXUBUFFER].uint_value;
    rule->bufferwait = f[R_BUFFERWAIT].int_value;
    rule->cportrange = f[R_CPORTRANGE].port_ranges;
    // An empty pattern leaves encodemime null, so encodemime_check() returns false for every
    // content type.
    if (!f[R_ENCODEMIME].string_value.empty())
        rule->encodemime = reg_compile(f[R_ENCODEMIME].string_value, QR_REG_ICASE);
    rule->compressout = f[R_COMPRESSOUT].int_value != 0;
    // Stored as the choice index, which matches the CompressIn values.
    rule->compressin = selected_index(f[R_COMPRESSIN]);
    rule->xforwardedfor = f[R_XFORWARDEDFOR].int_value != 0;
    rule->via = f[R_VIA].int_value != 0;
    // Blank entries are dropped and the rest kept trimmed, so upgrade_allowed() compares clean
    // names.
    for (const std::string& name : f[R_UPGRADE].string_list)
        if (std::string_view trimmed = trim_blanks(name); !trimmed.empty()) rule->upgrade.emplace_back(trimmed);
    rule->connect_http = f[R_CONNECT_HTTP].port_ranges;
    rule->forwarded = f[R_FORWARDED].int_value != 0;
    return rule;
}

}  // namespace

// ---- the general section ----

GeneralSection* general_section = nullptr;

// The read-write lock lets request look-ups share the section while a load changes it exclusively.
GeneralSection::GeneralSection() : Section("general", SECTION_LOCK_RW) { general_section = this; }

GeneralSection::~GeneralSection() {
    // Cleared only while it still names this instance, so a later section's registration is not
    // undone.
    if (general_section == this) general_section = nullptr;
}

// The globals are checked against their size, since a loaded section may have fewer; a missing
// head time-out is passed on as 0.
void GeneralSection::update() {
    // Downstream proxies whose X-Forwarded-For the access rules believe.
    if (globals.size() > G_TRUSTED_PROXIES) trusted_downstream_set(globals[G_TRUSTED_PROXIES].ip_ranges);
    request_head_timeout_set(globals.size() > G_HEADTIMEOUT ? globals[G_HEADTIMEOUT].int_value : 0);
    // Clearing first drops the old rules, so with no subsections the list stays empty and every
    // request gets the defaults.
    records.clear();
    records.add_items(subsections.empty() ? nullptr : &subsections[0].items, general_from_item);
}

// Loading replaces the globals' FieldVector, so values are read by position
// under the lock rather than through pointers kept from construction.
std::string GeneralSection::global_string(size_t index) const {
    SectionReadLock hold(*this);
    return index < globals.size() ? globals[index].string_value : std::string();
}

int GeneralSection::global_int(size_t index) const {
    SectionReadLock hold(*this);
    return index < globals.size() ? globals[index].int_value : 0;
}

std::string GeneralSection::proxy_hostname_get() const {
    // A host name given on the command line wins over the configured one.
    if (!proxyhost.empty()) return proxyhost;
    return global_string(G_PROXY_HOSTNAME);
}

std::string GeneralSection::temp_dir_get() const { return global_string(G_TEMP_DIR); }

int GeneralSection::linelength_get() const {
    int length = global_int(G_LINELENGTH);
    // Negative settings become 0, which means no forced breaks.
    return length > 0 ? length : 0;
}

int GeneralSection::poolsize_get() const { return global_int(G_POOLSIZE); }

int GeneralSection::pooltimeout_get() const { return global_int(G_POOLTIMEOUT); }

unsigned long GeneralSection::maxbuffertotal_get() const {
    int mebibytes = global_int(G_MAXBUFFERTOTAL);
    // The cast comes before the shift, so the product is formed in unsigned long: 0 or less gives
    // 512 << 20 = 536870912 bytes, and 64 gives 67108864.
    return static_cast<unsigned long>(mebibytes > 0 ? mebibytes : DEFAULT_MAXBUFFERTOTAL_MIB) << 20;
}


const General* GeneralSection::find(const CONNECTION_T* connection) const {
    // No lock is taken here. The empty Subjects make the connection's profiles the only test, so
    // one rule serves every request of a profile set.
    return static_cast<const General*>(records.first_match(connection->profiles, Subjects{}));
}

int GeneralSection::ctimeout_get(CONNECTION_T* connection) const {
    SectionReadLock hold(*this);
    const General* rule = find(connection);
    // Written to the connection as well as returned, so later code can read the value without
    // another look-up.
    connection->connect_timeout = rule ? rule->ctimeout : GENERAL_DEFAULT_TIMEOUT;
    return connection->connect_timeout;
}

int GeneralSection::timeout_get(CONNECTION_T* connection) const {
    SectionReadLock hold(*this);
    const General* rule = find(connection);
    connection->timeout = rule ? rule->timeout : GENERAL_DEFAULT_TIMEOUT;
    return connection->timeout;
}

int GeneralSection::keeptimeout_get(CONNECTION_T* connection) const {
    SectionReadLock hold(*this);
    const General* rule = find(connection);
    connection->keepalive_timeout = rule ? rule->keeptimeout : GENERAL_DEFAULT_TIMEOUT;
    return connection->keepalive_timeout;
}

uint32_t GeneralSection::maxdbuffer_get(const CONNECTION_T* connection) const {
    SectionReadLock hold(*this);
    const General* rule = find(connection);
    // 0 without a matching rule; the buffer code decides what a 0 limit means.
    return rule ? rule->maxdbuffer : 0;
}

uint32_t GeneralSection::maxubuffer_get(const CONNECTION_T* connection) const {
    SectionReadLock hold(*this);
    const General* rule = find(connection);
    return rule ? rule->maxubuffer : 0;
}

int GeneralSection::bufferwait_get(const CONNECTION_T* connection) const {
    SectionReadLock hold(*this);
    const General* rule = find(connection);
    return rule ? rule->bufferwait : 0;
}

int GeneralSection::compressout_get(const CONNECTION_T* connection) const {
    SectionReadLock hold(*this);
    const General* rule = find(connection);
    // Returns 1 or 0, never the stored bool's raw form.
    return rule && rule->compressout ? 1 : 0;
}

int GeneralSection::compressin_get(const CONNECTION_T* connection) const {
    SectionReadLock hold(*this);
    const General* rule = find(connection);
    // Without a rule, compression of server responses is disabled.
    return rule ? rule->compressin : COMPRESSIN_DISABLED;
}

int GeneralSection::xforwardedfor_get(const CONNECTION_T* connection) const {
    SectionReadLock hold(*this);
    const General* rule = find(connection);
    return rule && rule->xforwardedfor ? 1 : 0;
}

bool GeneralSection::upgrade_allowed(const CONNECTION_T* connection, std::string_view protocol) const {
    SectionReadLock hold(*this);
    const General* rule = find(connection);
    // An empty protocol name never matches, even when the list holds an empty-looking entry.
    if (!rule || protocol.empty()) return false;
    // Linear search with a case-insensitive comparison; a duplicate name changes nothing.
    for (const std::string& name : rule->upgrade)
        if (iequals(name, protocol)) return true;
    return false;
}

int GeneralSection::via_get(const CONNECTION_T* connection) const {
    SectionReadLock hold(*this);
    const General* rule = find(connection);
    return rule && rule->via ? 1 : 0;
}

bool GeneralSection::cportrange_check(const CONNECTION_T* connection, int port) const {
    SectionReadLock hold(*this);
    const General* rule = find(connection);
    // With no matching rule, every CONNECT port passes; with one, the rule's list decides.
    return rule ? rule->cportrange.has(port) : true;
}

bool GeneralSection::forwarded_get(const CONNECTION_T* connection) const {
    SectionReadLock hold(*this);
    const General* rule = find(connection);
    return rule && rule->forwarded;
}

bool GeneralSection::connect_http_check(const CONNECTION_T* connection, int port) const {
    SectionReadLock hold(*this);
    const General* rule = find(connection);
    // Both a missing rule and an empty list give false, unlike cportrange_check(), so plain-HTTP
    // tunnels are opt-in.
    return rule && !rule->connect_http.empty() && rule->connect_http.has(port);
}

bool GeneralSection::encodemime_check(const CONNECTION_T* connection, std::string_view content_type) const {
    SectionReadLock hold(*this);
    const General* rule = find(connection);
    // reg_exec() returns 0 on a match; a null pattern fails before it is called.
    return rule && rule->encodemime && reg_exec(rule->encodemime.get(), content_type) == 0;
}

// One look-up under one lock sets all three time-outs together, so they all come from the same
// rule even if a load happens meanwhile.
void GeneralSection::set_general_properties(CONNECTION_T* connection) const {
    SectionReadLock hold(*this);
    const General* rule = find(connection);
    connection->connect_timeout = rule ? rule->ctimeout : GENERAL_DEFAULT_TIMEOUT;
    connection->timeout = rule ? rule->timeout : GENERAL_DEFAULT_TIMEOUT;
    connection->keepalive_timeout = rule ? rule->keeptimeout : GENERAL_DEFAULT_TIMEOUT;
}

// ---- the general section's values for a request ----

unsigned long general_maxubuffer(CONNECTION_T* c) { return general_section ? general_section->maxubuffer_get(c) : 0; }
// These wrappers return the defaults when the section was never created. Each call takes the read
// lock and looks up the rule again.
unsigned long general_maxdbuffer(CONNECTION_T* c) { return general_section ? general_section->maxdbuffer_get(c) : 0; }
unsigned general_bufferwait(CONNECTION_T* c) {
    // The signed setting is cast to unsigned as it is returned.
    return general_section ? static_cast<unsigned>(general_section->bufferwait_get(c)) : 0;
}
// Without the section this returns 2, COMPRESSIN_AUTO, whereas a section with no matching rule
// gives COMPRESSIN_DISABLED.
int general_compressin(CONNECTION_T* c) { return general_section ? general_section->compressin_get(c) : 2; }
int general_compressout(CONNECTION_T* c) { return general_section ? general_section->compressout_get(c) : 0; }
bool general_encodemime_check(CONNECTION_T* c, const std::string& mime) {
    // Converts the string to a string_view for encodemime_check(); false without the section.
    return general_section && general_section->encodemime_check(c, mime);
}
int general_xforwardedfor(CONNECTION_T* c) { return general_section ? general_section->xforwardedfor_get(c) : 0; }
int general_via(CONNECTION_T* c) { return general_section ? general_section->via_get(c) : 0; }
bool general_forwarded(CONNECTION_T* c) { return general_section && general_section->forwarded_get(c); }
bool general_connect_http(CONNECTION_T* c, int port) {
    // False without the section, as with no matching rule.
    return general_section && general_section->connect_http_check(c, port);
}

// ---- the FTP section ----

FtpSection* ftp_section = nullptr;

// Registers itself in ftp_section as GeneralSection does; update() is empty because the section
// has no rules.
FtpSection::FtpSection() : Section("ftp", SECTION_LOCK_RW) { ftp_section = this; }

FtpSection::~FtpSection() {
    if (ftp_section == this) ftp_section = nullptr;
}

// Reads by position under the read lock, as loading replaces the globals.
int FtpSection::global_int(size_t index) const {
    SectionReadLock hold(*this);
    return index < globals.size() ? globals[index].int_value : 0;
}

std::string FtpSection::global_string(size_t index) const {
    SectionReadLock hold(*this);
    return index < globals.size() ? globals[index].string_value : std::string();
}

// Each getter takes the lock separately and returns 0 or an empty string when the setting is
// absent.
int FtpSection::passive_get() const { return global_int(F_PASSIVE); }
int FtpSection::timeout_get() const { return global_int(F_TIMEOUT); }
int FtpSection::sortorder_get() const { return global_int(F_SORTORDER); }
int FtpSection::sortfield_get() const { return global_int(F_SORTFIELD); }
std::string FtpSection::username_get() const { return global_string(F_USERNAME); }
std::string FtpSection::password_get() const { return global_string(F_PASSWORD); }
