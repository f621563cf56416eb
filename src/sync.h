// Configuration from elsewhere: a slave proxy (-M host:port) takes the
// sections of its master's configuration at start-up and then every -I
// seconds (-S and -E choose the sections), and a configuration file may be
// named by a URL. A document is used only when it is whole and valid (and,
// from a master, signed with the shared key and not older than the one
// taken before, sync_state.h): otherwise nothing changes.
#pragma once

#include <tinyxml2.h>

#include <memory>
#include <string>
#include <string_view>

// One synchronisation attempt with the master (nothing unless this proxy
// is a slave). 0 when the configuration is the master's, -1 on failure
// (logged; the running configuration is as it was, save for sections the
// master's document lacks, which keep their own rules).
int config_sync();
// Starts config_sync() in a thread of its own unless an attempt is running
// (the timer's callback, so that a slow master holds up no other timer).
void config_sync_timer(void* unused);

// Fetches a configuration document named by an http:// URL (status 200
// only) and parses it. Null with the reason otherwise.
std::unique_ptr<tinyxml2::XMLDocument> config_url_read(const std::string& url, std::string& error);

// Whether a section takes part in synchronisation: named in `only` (a
// comma-separated list; all when empty) and not in `except`, ignoring case.
bool sync_section_selected(std::string_view name, std::string_view only, std::string_view except);
