// URL records (see url.h).
#include "url.h"

#include "misc.h"

namespace {

bool parse_port(std::string_view digits, int& port) {
    if (digits.empty() || digits.size() > 5) return false;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

// "user:password" before the '@': both parts non-empty and within the limit.
bool parse_credentials(std::string_view text, URL& url) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view user = text.substr(0, colon), password = text.substr(colon + 1);
    if (user.empty() || password.empty()) return false;
    if (user.size() > URL_CREDENTIAL_MAX || password.size() > URL_CREDENTIAL_MAX) return false;
    url.user = std::string(user);
    url.password = std::string(password);
    return true;
}

}  // namespace

std::optional<URL> url_parse(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.size() - colon - 1 < 2) return std::nullopt;
    URL url;
    url.proto = std::string(text.substr(0, colon));
    string_tolower(url.proto);
    std::string_view rest = text.substr(std::min(colon + 3, text.size()));

    size_t slash = rest.find('/');
    size_t at = rest.find('@');
    if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
        if (!parse_credentials(rest.substr(0, at), url)) return std::nullopt;
        rest = rest.substr(at + 1);
        slash = rest.find('/');
    }
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

    size_t port_colon = authority.find(':');
    if (port_colon != std::string_view::npos) {
        if (!parse_port(authority.substr(port_colon + 1), url.port)) return std::nullopt;
        authority = authority.substr(0, port_colon);
    } else {
        url.port = protocol_port(url.proto);
    }
    url.file = path.empty() ? std::string("/") : url_path_fix(path);
    if (url.file.empty()) url.file = "/";
    // A second '@' would make the printed URL read differently.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    url.host = std::string(authority);
    url_strip(url.host);
    string_tolower(url.host);
    return url;
}

std::string url_create(const URL& url) {
    return url.proto + "://" + url.host + ":" + std::to_string(url.port) + url.file;
}

bool urlcmp(const URL& a, const URL& b) {
    if (a.user && b.user && *a.user != *b.user) return false;
    if (a.password && b.password && *a.password != *b.password) return false;
    return a.port == b.port && iequals(a.proto, b.proto) && iequals(a.host, b.host) &&
           a.file == b.file;
}

void url_strip(std::string& s) {
    std::erase_if(s, [](char c) { return static_cast<unsigned char>(c) < '!'; });
}

std::string url_path_fix(std::string_view path) {
    std::string fixed(path.substr(0, path.find('#')));
    url_strip(fixed);
    return fixed;
}

int protocol_port(std::string_view proto) {
    if (iequals(proto, "http")) return 80;
    if (iequals(proto, "ftp")) return 21;
    return 0;
}

std::string path_to_url(std::string_view path) {
    std::string html = "<a href=\"/\">/</a>";
    std::string prefix = "/";
    for (const std::string& segment : string_break(path, '/')) {
        prefix += segment + "/";
        html += "<a href=\"" + string_to_html(prefix, 0) + "\">" + string_to_html(segment, 0) +
                "/</a>";
    }
    return html;
}

std::string resolve_path(std::string_view path) {
    StringArray kept;
    for (const std::string& segment : string_break(path, '/')) {
        if (segment == ".") continue;
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(segment);
    }
    std::string out = "/" + array_merge(kept, '/');
    if (!path.empty() && path.back() == '/' && out.back() != '/') out += '/';
    return out;
}
