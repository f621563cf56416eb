// The reports of the web interface: a day's or a week's top users, hosts,
// blacklist categories, refusals and traffic, and what one user did, read
// from the report index; every table also as CSV.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "report_index.h"

// The general section's report settings.
struct ReportSettings {
    bool per_user = true;
    int keep_days = 31;
};
ReportSettings report_settings();

// The variables of a report: the day, "day" or "week", the rows per table,
// the user of a per-user report.
using ReportVariables = std::map<std::string, std::string>;

// The report page ("report") and the per-user page ("user"). They only
// read: their variables come from the query of any request that may see
// the interface, so that a report's address can be kept and opened again.
void report_page(std::string& page, const ReportVariables& vars);
void report_user_page(std::string& page, const ReportVariables& vars);

// One table of either page as CSV ("table" names it). False when there is
// no such table (or per-user reports are off and it is one of theirs).
bool report_csv(const ReportVariables& vars, std::string& csv, std::string& filename);

// One table as both pages show it and as its CSV holds it, so the two
// always agree.
struct ReportCell {
    std::string text;   // as shown
    bool number = false;
    uint64_t value = 0;  // a number's exact value (bytes unformatted)
    std::string link;    // the target of a link on the text, already escaped for an attribute
};
struct ReportTable {
    std::string id, caption;
    std::vector<std::string> columns;
    std::vector<std::vector<ReportCell>> rows;
    std::string chart_columns;  // columns a chart draws ("1,2"), empty: no chart; its table folds under it
    bool wide = false;          // spans the page's width
};
// The CSV of a table: a head line, then one line per row (numbers exact);
// fields quoted as needed, and a text that a spreadsheet would take for a
// formula is kept as text.
std::string report_table_csv(const ReportTable& table);
// The HTML of a table (class "list", numbers in data-v attributes), with
// its CSV link; a charted table folds under "Table" below where its chart
// goes.
void report_table_html(std::string& page, const ReportTable& table, const std::string& csv_link);
