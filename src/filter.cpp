// URL filter: allow and deny lists of host and path patterns with address
// ranges, the mode that combines them, the refusal and the "filter" page.
#include "filter.h"

#include <arpa/inet.h>

#include <cctype>
#include <optional>

#include "connection.h"
#include "http_header.h"
#include "interface.h"
#include "log.h"
#include "modules.h"
#include "network.h"
#include "reply.h"

FilterSection* filter_section = nullptr;

namespace {

// Item fields after the conventional head.
enum { FF_HOST = 3, FF_FILE = 4, FF_ADDRESSES = 5, FF_TEMPLATE = 6, FF_COUNT = 7 };
// Global fields.
enum { FG_ENABLED = 0, FG_MODE = 1, FG_TEMPLATE = 2 };
// Subsections.
enum { FS_ALLOW = 0, FS_DENY = 1 };
// Pattern columns.
enum { COLUMN_HOST = 0, COLUMN_FILE = 1, COLUMNS = 2 };

std::unique_ptr<Rule> filter_from_item(const Item& item) {
    auto rule = std::make_unique<Filter>();
    if (!rule_head(*rule, item, FF_COUNT)) return rule;
    const FieldVector& f = item.fields;
    rule->patterns = {f[FF_HOST].string_value, f[FF_FILE].string_value};
    rule->addresses = f[FF_ADDRESSES].ip_ranges;
    rule->template_name = f[FF_TEMPLATE].string_value;
    return rule;
}

}  // namespace

// The host's first IPv4 address as dotted text (its first address when it
// has only IPv6 ones), looked up at most once per
// check; nullopt when it does not resolve.
class AddressOnce {
public:
    explicit AddressOnce(std::string host) : host_(std::move(host)) {}
    // Looks the host up now: before the section's lock is taken.
    void resolve() { get(); }
    const std::optional<std::string>& get() {
        if (!done_) {
            done_ = true;
            if (auto entry = net_dns(host_.c_str())) address_ = ip_text(entry->first_v4().value_or(entry->first()));
        }
        return address_;
    }

private:
    std::string host_;
    bool done_ = false;
    std::optional<std::string> address_;
};

std::string filter_host(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string out(host);
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

FilterSection::FilterSection() : Section("url-filtering", SECTION_LOCK_RW) {
    filter_section = this;
    processors.Add(filter_reqcheck, STAGE_REQUEST_CHECK);
    update();
}

void FilterSection::update() {
    enabled_ = globals.size() > FG_ENABLED && globals[FG_ENABLED].int_value != 0;
    bool deny_mode = globals.size() > FG_MODE && globals[FG_MODE].int_value == 1;
    template_ = globals.size() > FG_TEMPLATE ? globals[FG_TEMPLATE].string_value : "";
    policy = policy_in_force(COLUMNS, subsections.size() > FS_ALLOW ? &subsections[FS_ALLOW].items : nullptr,
                             subsections.size() > FS_DENY ? &subsections[FS_DENY].items : nullptr, filter_from_item,
                             QLOG_URLFILTER, "url filter");
    policy->deny_by_default = deny_mode;
    address_rules_ = false;
    for (const Subsection& list : subsections)
        for (const Item& item : list.items)
            if (item.fields.size() > FF_ADDRESSES && !item.fields[FF_ADDRESSES].ip_ranges.empty()) address_rules_ = true;
}

bool FilterSection::validate(const SectionStage& stage, std::string& error) const {
    auto items = [&](size_t index) { return stage.items.size() > index ? &stage.items[index] : nullptr; };
    if (policy_build(COLUMNS, items(FS_ALLOW), items(FS_DENY), filter_from_item, &error, false)) return true;
    error = "url-filtering: " + error;
    return false;
}

const Rule* FilterSection::check(CONNECTION_T* c) const {
    if (!c->request) return nullptr;
    AddressOnce address(filter_host(c->request->host));
    return check(c, address);
}

const Rule* FilterSection::check(CONNECTION_T* c, AddressOnce& address) const {
    if (!policy_active(enabled_, c, BYPASS_URL_FILTER) || !c->request) return nullptr;
    const HEADER& r = *c->request;
    const std::string host = filter_host(r.host);
    const bool offline = (c->flags & RF_OFFLINE) != 0;
    auto in_range = [&](const Rule& rule) {
        const auto& ranges = static_cast<const Filter&>(rule).addresses;
        if (ranges.empty() || offline) return true;
        const std::optional<std::string>& resolved = address.get();
        return !resolved || ranges.has(*resolved);  // unresolvable counts as in range
    };
    return policy->decide(c->profiles, Subjects{std::string_view(host), std::string_view(r.file)}, in_range);
}

bool FilterSection::check_and_block(CONNECTION_T* c) {
    if (!c->request) return false;
    // A rule with address ranges resolves the host: that look-up waits on
    // the network, so it is made before the lock is taken.
    AddressOnce address(filter_host(c->request->host));
    bool resolve_first = false;
    {
        SectionReadLock hold(*this);
        resolve_first = enabled_ && address_rules_ && !(c->flags & RF_OFFLINE);
    }
    if (resolve_first) address.resolve();
    Refusal refusal;
    {
        SectionReadLock hold(*this);
        const Rule* rule = check(c, address);
        if (!rule) return false;
        std::string reason = rule_reason(*rule, policy->default_rule);
        refusal = Refusal{refusal_template(*rule, template_), "URL Filter", reason, "url-filter", reason, {}};
    }
    // Refused without the lock: a blocked CONNECT under inspection waits
    // for the client's request inside the tunnel before the page goes.
    const HEADER& r = *c->request;
    putlog(QLOG_URLFILTER, "[IP:%s] blocked: %s%s", c->ip.c_str(), r.host.c_str(), r.file.c_str());
    refuse(c, refusal);
    return true;
}

void FilterSection::check_show(CONNECTION_T* c) {
    SectionReadLock hold(*this);
    const HEADER& r = *c->request;
    policy_show(c, "URL filter match for " + r.host + r.file, check(c), policy->default_rule, 105);
}

int filter_reqcheck(CONNECTION_T* c, Filebuf*) {
    if (!filter_section || isthis_interface_request(c)) return 0;
    return filter_section->check_and_block(c) ? 1 : 0;
}
