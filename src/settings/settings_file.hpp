#pragma once

// The settings file as TOML, shared by start-up's reading and the settings view's writing.

#include <sys/types.h>
#include <toml++/toml.h>

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace qelto_tools_lib {

struct SettingsFile {
  bool exists = false;  // false: no file at that path (not an error)
  toml::table table;
  mode_t mode = 0;
};

// Parses a settings file's text; `path` names it in the error, which gives the line and column
// but never quotes a value.
std::expected<toml::table, std::string> parse_settings_text(std::string_view text,
                                                            const std::string& path);

// Reads and parses the file; the error names the file, line and column but never quotes a value.
std::expected<SettingsFile, std::string> read_settings_file(const std::string& path);

// QELTO_TOOLS_CONFIG, else $XDG_CONFIG_HOME/qelto_tools/settings.toml, else
// ~/.config/qelto_tools/settings.toml; empty when none of them is set.
std::string settings_file_path(const std::map<std::string, std::string>& env);

}  // namespace qelto_tools_lib
