// The report pages (see report_page.h). Every value from the logs (user
// names, hosts, URLs, reasons) goes through escape.h on its way into a
// page, a link or a CSV line.
#include "report_page.h"

#include <algorithm>
#include <cstdio>

#include "access_record.h"
#include "escape.h"
#include "globals.h"
#include "misc.h"
#include "section.h"

namespace {

// The only row counts a page accepts: period_of takes "rows" only when it equals one of these
// texts exactly, so "50" or "025" keeps DEFAULT_ROWS, and period_form offers the same list.
constexpr const char* ROW_CHOICES[] = {"10", "25", "100", "1000"};
// Must be one of ROW_CHOICES, or period_form would mark no option as selected for a page opened
// without "rows".
constexpr size_t DEFAULT_ROWS = 25;

// Made on the first call and never deleted, so it lives until the process exits; the log path is
// elogfile as it stands at that first call.
ReportIndex& report_index() {
    // Process lifetime: the one index of the extended access log.
    static ReportIndex* index = new ReportIndex(install_dir() + "/reports", elogfile);
    return *index;
}

// A missing variable gives an empty string, so callers treat absent and empty the same.
std::string var(const ReportVariables& vars, const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
}

// The period a page shows.
struct Period {
    // `day` is the chosen day and [from, to] the span asked of the index; for a single day all
    // three are equal.
    Day day, from, to;
    bool week = false;
    size_t rows = DEFAULT_ROWS;
};

// A missing or invalid day falls back to the newest indexed day (days() is newest first), or to
// today when nothing is indexed yet. With span=week and a Wednesday, from is the Monday before it
// and to is day_add(Monday, 6), the Sunday after.
Period period_of(const ReportVariables& vars, const std::vector<Day>& days) {
    Period p;
    p.day = var(vars, "day");
    if (!day_valid(p.day)) p.day = days.empty() ? day_of(time(nullptr)) : days.front();
    p.week = var(vars, "span") == "week";
    p.from = p.week ? week_start(p.day) : p.day;
    p.to = p.week ? day_add(p.from, 6) : p.day;
    const std::string rows = var(vars, "rows");
    // Matching text rather than parsing means std::stoul only ever sees one of the fixed digit
    // strings.
    for (const char* choice : ROW_CHOICES)
        if (rows == choice) p.rows = std::stoul(rows);
    return p;
}

std::string period_title(const Period& p) {
    return p.week ? "the week of " + p.from + " to " + p.to : p.day;
}

// A link to a page of the reports (they only read, so they need no form token).
std::string link(const std::string& target, const Period& p,
                 const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    // Day, span and rows always travel in the query, so the target page shows the same period.
    // Values are URL-escaped, but the names in `extra` are not, so callers pass fixed names. The
    // whole URL is then HTML-escaped for an href, which is why report_table_html inserts cell
    // links without escaping them again.
    std::string query = "day=" + url_component(p.day) + "&span=" + (p.week ? "week" : "day") +
                        "&rows=" + std::to_string(p.rows);
    for (const auto& [name, value] : extra) query += "&" + name + "=" + url_component(value);
    return html_escape(target + "?" + query);
}

// A text cell; `target`, when given, must already be a result of link(). count_cell marks the cell
// numeric so the value, not the text, goes into CSV and data-v.
ReportCell text_cell(const std::string& text, const std::string& target = {}) { return {text, false, 0, target}; }
ReportCell count_cell(uint64_t n) { return {std::to_string(n), true, n, {}}; }
// Below 1024 the exact count is shown; above, the value is divided by 1024 until it is under 1024
// or the unit is PiB. Example: 1536 gives "1.5 KiB", 1048576 gives "1.0 MiB".
std::string bytes_text(uint64_t n) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    if (n < 1024) return std::to_string(n) + " B";
    double value = static_cast<double>(n);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// The text is rounded for reading, while the value keeps the exact byte count for CSV and data-v.
ReportCell bytes_cell(uint64_t n) { return {bytes_text(n), true, n, {}}; }

// Appends requests, refused, bytes in that order, matching the column order of every table that
// uses it.
void tally_cells(std::vector<ReportCell>& row, const Tally& t) {
    row.push_back(count_cell(t.requests));
    row.push_back(count_cell(t.refused));
    row.push_back(bytes_cell(t.bytes));
}

// The proxy's local time, as day_of uses for days.
std::string time_text(time_t t) {
    tm local{};
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// ---- the tables ----

ReportTable summary_table(const Report& r) {
    // Fields in order: id, caption, columns, rows, chart columns, wide. The Users and Hosts
    // figures count the entries in the report's lists, so an "(others)" entry counts as one.
    ReportTable t{"summary", "Summary", {"Requests", "Refused", "Bytes", "Users", "Hosts"}, {}, {}, true};
    std::vector<ReportCell> row;
    tally_cells(row, r.total);
    row.push_back(count_cell(r.per_user ? r.users.size() : 0));
    row.push_back(count_cell(r.hosts.size()));
    // The 0 is pushed first so the Hosts cell stays at index 4; the users cell then becomes "-",
    // which the CSV writes as text.
    if (!r.per_user) row[3] = text_cell("-");
    t.rows.push_back(std::move(row));
    return t;
}

// "1,2" names the Requests and Refused columns for the data-chart attribute. Unlike the other
// tables, every period is shown, whatever p.rows is.
ReportTable traffic_table(const Report& r, bool week) {
    ReportTable t{"traffic", week ? "Traffic by day" : "Traffic by hour",
                  {week ? "Day" : "Hour", "Requests", "Refused", "Bytes"}, {}, "1,2", true};
    for (const NamedTally& p : r.periods) {
        std::vector<ReportCell> row{text_cell(p.name)};
        tally_cells(row, p.tally);
        t.rows.push_back(std::move(row));
    }
    return t;
}

// Only the first p.rows users are shown. Each links to its user page except "(others)", which
// stands for the users beyond the index limit.
ReportTable users_table(const Report& r, const Period& p) {
    ReportTable t{"users", "Top users", {"User", "Requests", "Refused", "Bytes"}, {}, {}};
    for (size_t i = 0; i < r.users.size() && i < p.rows; ++i) {
        const NamedTally& u = r.users[i];
        std::vector<ReportCell> row{text_cell(u.name, u.name == "(others)" ? "" : link("user", p, {{"user", u.name}}))};
        tally_cells(row, u.tally);
        t.rows.push_back(std::move(row));
    }
    return t;
}

// Shared by the report and the user page; `id` tells the two apart when report_csv looks a table
// up.
ReportTable hosts_table(const std::vector<NamedTally>& hosts, const Period& p, const char* id) {
    ReportTable t{id, "Top hosts", {"Host", "Requests", "Refused", "Bytes"}, {}, {}};
    for (size_t i = 0; i < hosts.size() && i < p.rows; ++i) {
        std::vector<ReportCell> row{text_cell(hosts[i].name)};
        tally_cells(row, hosts[i].tally);
        t.rows.push_back(std::move(row));
    }
    return t;
}

ReportTable categories_table(const Report& r, const Period& p) {
    ReportTable t{"categories", "Blacklist categories refused", {"Category", "Refused"}, {}, {}};
    for (size_t i = 0; i < r.categories.size() && i < p.rows; ++i)
        t.rows.push_back({text_cell(r.categories[i].name), count_cell(r.categories[i].count)});
    return t;
}

// The Kind column is derived from the filter name through refusal_class.
ReportTable refusals_table(const std::vector<RefusalCount>& refusals, const Period& p, const char* id) {
    ReportTable t{id, "Refusals by reason", {"Kind", "Filter", "Reason", "Refused"}, {}, {}};
    for (size_t i = 0; i < refusals.size() && i < p.rows; ++i) {
        const RefusalCount& r = refusals[i];
        t.rows.push_back({text_cell(refusal_class_name(refusal_class(r.filter))), text_cell(r.filter),
                          text_cell(r.reason), count_cell(r.count)});
    }
    return t;
}

ReportTable user_summary_table(const UserReport& u) {
    ReportTable t{"user-summary", "Summary", {"Requests", "Refused", "Bytes", "Hosts"}, {}, {}, true};
    std::vector<ReportCell> row;
    tally_cells(row, u.total);
    row.push_back(count_cell(u.hosts.size()));
    t.rows.push_back(std::move(row));
    return t;
}

// u.refused is in time order, so reading from the end puts the latest first: with 3 records, i = 0
// takes index 2. A negative status shows as 0, because count_cell takes an unsigned value.
ReportTable refused_table(const UserReport& u, const Period& p) {
    ReportTable t{"user-refused", "Refused requests", {"Time", "URL", "Filter", "Reason", "Status"}, {}, {}, true};
    // the latest first
    for (size_t i = 0; i < u.refused.size() && i < p.rows; ++i) {
        const UserReport::Refused& r = u.refused[u.refused.size() - 1 - i];
        t.rows.push_back({text_cell(time_text(r.start)), text_cell(r.url), text_cell(r.filter), text_cell(r.reason),
                          count_cell(static_cast<uint64_t>(std::max(0, r.status)))});
    }
    return t;
}

// ---- the page parts ----

std::string csv_link(const ReportTable& table, const Period& p, const std::string& user = {}) {
    // report_csv rebuilds the tables from these same variables and picks the one whose id matches;
    // the user is added only for user tables.
    std::vector<std::pair<std::string, std::string>> extra{{"table", table.id}};
    if (!user.empty()) extra.emplace_back("user", user);
    return link("report.csv", p, extra);
}

// A GET form back to `action`; the user travels in a hidden field so the user page keeps its user.
void period_form(std::string& page, const char* action, const Period& p, const std::vector<Day>& days,
                 const std::string& user) {
    page += std::string("<form method=\"get\" action=\"") + action + "\" class=\"reportform\">";
    if (!user.empty()) page += "<input type=\"hidden\" name=\"user\" value=\"" + html_escape(user) + "\">";
    page += "<label>Day <select name=\"day\">";
    std::vector<Day> choices = days;
    // A day with no figures, such as today before any traffic or a typed day, is put first so the
    // list can still show it as selected.
    if (std::find(choices.begin(), choices.end(), p.day) == choices.end()) choices.insert(choices.begin(), p.day);
    for (const Day& day : choices)
        page += "<option value=\"" + html_escape(day) + "\"" + (day == p.day ? " selected" : "") + ">" +
                html_escape(day) + "</option>";
    page += "</select></label> <label>Span <select name=\"span\"><option value=\"day\"";
    page += p.week ? "" : " selected";
    page += ">that day</option><option value=\"week\"";
    page += p.week ? " selected" : "";
    page += ">its week (Monday to Sunday)</option></select></label> <label>Rows <select name=\"rows\">";
    for (const char* choice : ROW_CHOICES)
        page += std::string("<option") + (p.rows == std::stoul(choice) ? " selected" : "") + ">" + choice +
                "</option>";
    page += "</select></label> <input type=\"submit\" value=\"Show\"></form>\n";
}

// Brings the index up to date before a page or a CSV reads it.
std::vector<Day> indexed_days() {
    // Each page and CSV request brings the index up to date before it reads, using the current
    // settings and the default IndexLimits.
    const ReportSettings settings = report_settings();
    IndexPolicy policy;
    policy.per_user = settings.per_user;
    policy.keep_days = settings.keep_days;
    ReportIndex& index = report_index();
    index.update(policy);
    return index.days();
}

// The note appears only when no extended log is configured; figures already in the index are still
// shown.
void no_log_note(std::string& page) {
    if (elogfile.empty())
        page += "<p class=\"reportnote\">Reports count the extended access log, and this proxy writes none: start "
                "it with <code>-e FILE</code>. Days counted before are still shown.</p>\n";
}

const char* PER_USER_OFF = "Per-user reports are turned off (general setting \"Per-user reports\").";

}  // namespace

// Defaults are kept when there is no "general" section. Fields are read under the section's read
// lock. Per-user stays on unless the value is exactly "false", and report_days is taken only when
// positive.
ReportSettings report_settings() {
    ReportSettings settings;
    auto it = Section::map.find("general");
    if (it == Section::map.end()) return settings;
    SectionReadLock hold(*it->second);
    for (const Field& field : it->second->globals) {
        if (field.name == "reports_per_user") settings.per_user = field.string_value != "false";
        else if (field.name == "report_days" && field.int_value > 0) settings.keep_days = field.int_value;
    }
    return settings;
}

// Lines end in CRLF. Numeric cells write their raw value, so bytes appear exact rather than as
// "1.5 KiB"; text goes through csv_field.
std::string report_table_csv(const ReportTable& table) {
    std::string out;
    for (size_t i = 0; i < table.columns.size(); ++i) out += (i ? "," : "") + csv_field(table.columns[i]);
    out += "\r\n";
    for (const auto& row : table.rows) {
        for (size_t i = 0; i < row.size(); ++i)
            out += (i ? "," : "") + (row[i].number ? std::to_string(row[i].value) : csv_field(row[i].text));
        out += "\r\n";
    }
    return out;
}

// The caption is escaped before the CSV link is appended, since `csv` is already an escaped link.
// A charted table gets a heading and its table folded into a details element.
void report_table_html(std::string& page, const ReportTable& table, const std::string& csv) {
    const bool charted = !table.chart_columns.empty();
    const std::string caption = html_escape(table.caption) + " <a class=\"csv\" href=\"" + csv + "\">CSV</a>";
    page += std::string("<div class=\"reporttable") + (table.wide ? " wide" : "") + "\">";
    if (charted) page += "<h3>" + caption + "</h3><details class=\"charttable\"><summary>Table</summary>";
    page += "<table class=\"list report\" id=\"" + html_escape(table.id) + "\"";
    if (charted) page += " data-chart=\"" + html_escape(table.chart_columns) + "\"";
    page += "><caption>" + caption + "</caption>\n<tr class=\"listhead\">";
    for (size_t i = 0; i < table.columns.size(); ++i) {
        // A header is marked numeric when the first row's cell in that column is; an empty table
        // gets plain headers.
        const bool number = !table.rows.empty() && i < table.rows.front().size() && table.rows.front()[i].number;
        page += std::string(number ? "<th class=\"num\">" : "<th>") + html_escape(table.columns[i]) + "</th>";
    }
    page += "</tr>\n";
    int n = 0;
    for (const auto& row : table.rows) {
        page += n++ % 2 == 0 ? "<tr class=\"listeven\">" : "<tr class=\"listodd\">";
        for (const ReportCell& cell : row) {
            if (cell.number) {
                // data-v carries the raw value beside the shown text, for example 1536 for "1.5
                // KiB".
                page += "<td class=\"num\" data-v=\"" + std::to_string(cell.value) + "\">" + html_escape(cell.text) + "</td>";
            } else if (!cell.link.empty()) {
                page += "<td><a href=\"" + cell.link + "\">" + html_escape(cell.text) + "</a></td>";
            } else {
                page += "<td>" + html_escape(cell.text) + "</td>";
            }
        }
        page += "</tr>\n";
    }
    // An empty table gets one "none" row spanning every column.
    if (table.rows.empty())
        page += "<tr class=\"listeven\"><td colspan=\"" + std::to_string(table.columns.size()) + "\">none</td></tr>\n";
    page += "</table>";
    if (charted) page += "</details>";
    page += "</div>\n";
}

// indexed_days runs first, so the report reads figures that include the latest log lines.
void report_page(std::string& page, const ReportVariables& vars) {
    const std::vector<Day> days = indexed_days();
    const Period p = period_of(vars, days);
    const ReportSettings settings = report_settings();
    const Report r = report_index().report(p.from, p.to);
    page += "<div class=\"reports\" id=\"reports\">\n<h2>Report for " + html_escape(period_title(p)) + "</h2>\n";
    period_form(page, "report", p, days, {});
    no_log_note(page);
    std::vector<ReportTable> tables{summary_table(r), traffic_table(r, p.week)};
    // Both are needed: the setting can be on while the index holds no users for these days, or off
    // while older days still have users.
    const bool users = settings.per_user && r.per_user;
    if (users) tables.push_back(users_table(r, p));
    tables.push_back(hosts_table(r.hosts, p, "hosts"));
    tables.push_back(categories_table(r, p));
    tables.push_back(refusals_table(r.refusals, p, "refusals"));
    page += "<div class=\"reportgrid\">\n";
    for (const ReportTable& table : tables) report_table_html(page, table, csv_link(table, p));
    page += "</div>\n";
    // The note is shown when the setting is off, even if a users table came from older days.
    if (!settings.per_user) page += "<p class=\"reportnote\">" + html_escape(PER_USER_OFF) + "</p>\n";
    page += "<p class=\"reportnote\">Counted from the extended access log and its rotated copies; a request counts "
            "on the day it began, and as refused when a filter refused it. Tables show the first " +
            std::to_string(p.rows) + " rows, most requests first; each CSV holds the same rows.</p>\n</div>\n";
}

// The setting is checked before the index is updated, so a user page with the setting off does no
// log reading.
void report_user_page(std::string& page, const ReportVariables& vars) {
    const ReportSettings settings = report_settings();
    page += "<div class=\"reports\" id=\"reports\">\n";
    if (!settings.per_user) {
        page += "<p class=\"reportnote\">" + html_escape(PER_USER_OFF) + "</p>\n</div>\n";
        return;
    }
    const std::vector<Day> days = indexed_days();
    const Period p = period_of(vars, days);
    const std::string user = var(vars, "user");
    UserReport u;
    // The tables are built from `u` whatever user_report returns.
    report_index().user_report(p.from, p.to, user, u);
    page += "<h2>" + html_escape(user) + " in " + html_escape(period_title(p)) + "</h2>\n";
    page += "<p><a href=\"" + link("report", p) + "\">Back to the report</a></p>\n";
    period_form(page, "user", p, days, user);
    std::vector<ReportTable> tables{user_summary_table(u), hosts_table(u.hosts, p, "user-hosts"),
                                    refusals_table(u.refusals, p, "user-refusals"), refused_table(u, p)};
    page += "<div class=\"reportgrid\">\n";
    for (const ReportTable& table : tables) report_table_html(page, table, csv_link(table, p, user));
    // The count quoted is the default limit, which is the one indexed_days passes to update.
    page += "</div>\n<p class=\"reportnote\">The refused requests are read from the logs where the index points; "
            "the index keeps the places of the last " +
            std::to_string(IndexLimits{}.refused_records_per_user) +
            " refusals of each user and day, and a log file deleted since takes its records with it.</p>\n</div>\n";
}

// Returns false when the table id is unknown, or names a user table while per-user reports are
// off.
bool report_csv(const ReportVariables& vars, std::string& csv, std::string& filename) {
    const std::vector<Day> days = indexed_days();
    const Period p = period_of(vars, days);
    const ReportSettings settings = report_settings();
    const std::string id = var(vars, "table");
    const std::string user = var(vars, "user");
    std::vector<ReportTable> tables;
    // A prefix test: "users", "user-summary", "user-hosts", "user-refusals" and "user-refused" all
    // start with "user".
    if (id.rfind("user", 0) == 0) {
        if (!settings.per_user) return false;
        if (id == "users") {
            const Report r = report_index().report(p.from, p.to);
            // When the index keeps no users for these days, no table matches and the function
            // returns false.
            if (r.per_user) tables.push_back(users_table(r, p));
        } else {
            UserReport u;
            report_index().user_report(p.from, p.to, user, u);
            tables = {user_summary_table(u), hosts_table(u.hosts, p, "user-hosts"),
                      refusals_table(u.refusals, p, "user-refusals"), refused_table(u, p)};
        }
    } else {
        const Report r = report_index().report(p.from, p.to);
        tables = {summary_table(r), traffic_table(r, p.week), hosts_table(r.hosts, p, "hosts"), categories_table(r, p),
                  refusals_table(r.refusals, p, "refusals")};
    }
    for (const ReportTable& table : tables) {
        if (table.id != id) continue;
        csv = report_table_csv(table);
        // The id reaches the file name only after matching a fixed table id; for example
        // "report-hosts-" followed by the first day and "-week.csv".
        filename = "report-" + id + "-" + p.from + (p.week ? "-week" : "") + ".csv";
        return true;
    }
    return false;
}
