// A plug-in built only for the tests. It declares its own section, checks
// requests, modifies responses (and, when its section says so, response
// heads), runs at configuration time and takes over the "qrtest" scheme,
// each in a way the tests can observe.
#include <optional>
#include <string>
#include <string_view>

#include "filebuf.h"
#include "log.h"
#include "modules.h"
#include "process.h"
#include "section.h"

namespace {

class QrtestSection : public Section {
public:
    QrtestSection() : Section("qrtest", SECTION_LOCK_RW) {}
    void update() override {}

    std::string text(std::string_view field) const {
        SectionReadLock lock(*this);
        for (const Field& f : globals)
            if (f.name == field) return f.string_value;
        return "";
    }
    bool flag(std::string_view field) const {
        SectionReadLock lock(*this);
        for (const Field& f : globals)
            if (f.name == field) return f.int_value != 0;
        return false;
    }
};

// Lives as long as the plug-in stays loaded.
std::optional<QrtestSection> section;

// Request check: notes each call; blocks when the request asks for it.
int qrtest_reqcheck(CONNECTION_T* connection, Filebuf*) {
    connection->variables["QRTEST_CALLS"] += "qrtest;";
    return connection->variables.count("QRTEST_BLOCK") ? 1 : 0;
}

// Response modification: appends the section's marker. It returns 1, which
// must not keep later modifiers from running.
int qrtest_respmod(CONNECTION_T*, Filebuf* body) {
    body->Add(section->text("marker"));
    return 1;
}

// Response head text: a head that carries an "X-Qrtest-Pass" line gets one
// more each time it passes, so that a test can count the passes. Others
// pass unchanged.
int qrtest_head(CONNECTION_T*, Filebuf* head) {
    const std::string_view text = head->view();
    const size_t end = text.rfind("\r\n\r\n");
    if (text.find("\r\nX-Qrtest-Pass:") == std::string_view::npos || end == std::string_view::npos) return 0;
    head->Replace(end + 2, end + 2, "X-Qrtest-Pass: " + section->text("marker") + "\r\n");
    return 0;
}

int qrtest_configured(void*, void*) {
    putlog(QLOG_MODULE, "qrtest: configuration loaded, marker %s", section->text("marker").c_str());
    return 0;
}

int qrtest_scheme(CONNECTION_T* connection) {
    connection->variables["QRTEST_SCHEME"] = "taken";
    return 7;
}

}  // namespace

extern "C" int qrtest_module_load() {
    putlog(QLOG_MODULE, "initializing qrtest module");
    try {
        section.emplace();
    } catch (const SectionFileError& e) {
        putlog(QLOG_ERROR | QLOG_MODULE, "qrtest: %s", e.what());
        return 0;
    }
    processors.Add(qrtest_reqcheck, STAGE_REQUEST_CHECK);
    processors.Add(qrtest_respmod, STAGE_RESPONSE_MODIFY);
    if (section->flag("heads")) processors.Add(qrtest_head, STAGE_RESPONSE_HEADER);
    hooks.Add(qrtest_configured, HOOK_CONFIG_LOADED);
    protocols.Add(qrtest_scheme, "qrtest");
    // Not ready is 0x100: only the low byte of the result counts.
    return section->flag("ready") ? 1 : 0x100;
}
