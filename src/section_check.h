// Start-up checks of the two XML files until the configuration model loads
// them: both must be well-formed documents.
#pragma once

#include <string>

int section_file_check(const std::string& path, std::string& error);
int config_file_check(const std::string& path, std::string& error);
// Opens the listeners the configuration declares.
void listeners_from_config();
