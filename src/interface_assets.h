// Third-party scripts and style sheets of the web interface and their
// licence texts, compiled in from web/node_modules at build time.
#pragma once

#include <string>
#include <string_view>

namespace assets {
extern const std::string_view jquery_min;
extern const std::string_view magicsuggest_js;
extern const std::string_view magicsuggest_css;
extern const std::string_view uplot_js;
extern const std::string_view uplot_css;
// The interface's own script: the dashboard's and the reports' charts.
extern const std::string_view charts_js;
// An embedded style sheet or script, inline in a page's head.
void append_style(std::string& page, std::string_view css);
void append_script(std::string& page, std::string_view js);
// What ships with them: licence texts and the package descriptions.
extern const std::string_view jquery_license;
extern const std::string_view magicsuggest_license;
extern const std::string_view jquery_package;
extern const std::string_view magicsuggest_package;
extern const std::string_view uplot_license;
extern const std::string_view uplot_package;
}  // namespace assets
