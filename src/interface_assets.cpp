// The byte arrays generated from web/node_modules (cmake/embed_assets.cmake).
#include "interface_assets.h"

namespace {
#include "interface_assets.inc"
}  // namespace

namespace assets {
// The generated arrays sit in an anonymous namespace, so these views are the only names other
// files reach them by; the leading :: picks the array rather than the view of the same name being
// defined.
const std::string_view jquery_min = ::jquery_min;
const std::string_view magicsuggest_js = ::magicsuggest_js;
const std::string_view magicsuggest_css = ::magicsuggest_css;
const std::string_view jquery_license = ::jquery_license;
const std::string_view magicsuggest_license = ::magicsuggest_license;
const std::string_view jquery_package = ::jquery_package;
const std::string_view magicsuggest_package = ::magicsuggest_package;
const std::string_view uplot_js = ::uplot_js;
const std::string_view uplot_css = ::uplot_css;
const std::string_view uplot_license = ::uplot_license;
const std::string_view uplot_package = ::uplot_package;
const std::string_view charts_js = ::charts_js;

// Appends the sheet between the tags of a style element, each on its own line; the text goes in as
// it is.
void append_style(std::string& page, std::string_view css) {
    page += "<style type=\"text/css\">\n";
    page.append(css);
    page += "\n</style>\n";
}

// The same for a script, inside a script element.
void append_script(std::string& page, std::string_view js) {
    page += "<script type=\"text/javascript\">\n";
    page.append(js);
    page += "\n</script>\n";
}
}  // namespace assets
