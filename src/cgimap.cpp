// Form and query variables of web-interface requests.
#include "cgimap.h"

#include <set>

#include "misc.h"

// Pairs are split on '&' and then on the first '='; both halves are url-decoded. A pair with no
// '=' is dropped. A name of two characters or fewer, including a bare "[]", is stored as a plain
// name.
void CGIMap::parse(std::string_view text) {
    std::set<std::string> lists;  // "[]" names seen in this text
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;  // browsers never send these
        std::string name = url_decode(pair.substr(0, eq));
        std::string value = url_decode(pair.substr(eq + 1));
        if (name.size() <= 2 || name.compare(name.size() - 2, 2, "[]") != 0) {
            vars[name] = std::move(value);
            continue;
        }
        name.resize(name.size() - 2);
        std::string& list = vars[name];
        // The first "[]" pair of a name in this call clears any value from an earlier call or
        // plain pair. Later pairs add a comma only between two non-empty values, so
        // "a[]=1&a[]=&a[]=2" gives a = "1,2".
        if (lists.insert(name).second) list.clear();
        else if (!list.empty() && !value.empty()) list += ",";
        list += value;
    }
}
