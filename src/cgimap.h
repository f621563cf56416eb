// The variables of a web-interface request: the query string of a GET or
// the url-encoded body of a form POST, as name -> value.
#pragma once

#include <map>
#include <string>
#include <string_view>

class CGIMap {
public:
    // Parses "a=1&b=x%20y" (pluses are spaces). A later pair replaces an
    // earlier one of the same name, except names ending in "[]" (one input
    // per value, as list widgets post them): their values are joined with
    // "," under the name without the brackets.
    void parse(std::string_view text);

    // The value, or the empty string (which is then stored under the name).
    std::string& operator[](const std::string& name) { return vars[name]; }
    bool has(const std::string& name) const { return vars.count(name) != 0; }
    const std::map<std::string, std::string>& all() const { return vars; }

private:
    std::map<std::string, std::string> vars;
};
