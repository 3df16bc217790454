#pragma once

// What the settings sources share among themselves; not for use outside src/settings.

#include <expected>
#include <string>

#include "settings/settings.hpp"

namespace qelto_tools_lib {

// Applies the settings file at `path` to `s`, and refuses one that holds a secret but can be
// read by group or others. A missing file is fine unless `explicit_path` (QELTO_TOOLS_CONFIG
// named it).
std::expected<void, std::string> apply_settings_file(Settings& s, const std::string& path,
                                                     bool explicit_path);

}  // namespace qelto_tools_lib
