#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/http.hpp"

namespace qelto_tools_lib {

// Deployment data, read once at start-up and read-only afterwards. The member initialisers are
// the defaults; setting_keys() names every member that a settings file or the environment sets.
struct Settings {
  std::string service_host;  // empty: not configured
  std::string db_host;       // empty: not configured
  int db_port = 5432;
  std::string db_user = "qeltotools";
  std::string db_password;  // secret
  std::string db_name = "qeltotools";
  std::string ai_host;
  std::string ai_api_key;  // secret
  std::string ai_model = "gemini-2.5-flash";

  // Extras for tests and private deployments.
  std::string ca_file;  // PEM bundle used instead of the system's for HTTPS
  std::vector<std::string>
      connect_to;                 // curl --connect-to entries HOST:PORT:CONNECT_HOST:CONNECT_PORT
  int http_connect_timeout = 30;  // seconds; 0 = none
  int http_stall_timeout = 300;   // seconds below 1 byte/s before a transfer is abandoned; 0 = none
  int db_connect_timeout = 15;    // seconds; 0 = none
  int http_max_body_mb = 32;      // MiB of one answer body; 0 = no limit

  http::Options http_options() const;
};

enum class SettingKind {
  Text,       // any string
  Host,       // a host name, optionally with :port, without scheme or path
  Secret,     // a string that is never written to any output
  Port,       // an integer from 1 to 65535
  Seconds,    // an integer number of seconds from 0 to 86400
  Mebibytes,  // an integer number of MiB from 0 to 4096
  TextList,   // a list of strings; in the environment a comma-separated list
};

// One settings key: its name in the file (the environment variable is QELTO_TOOLS_ + the name in
// upper case), its kind, and the member of Settings it sets.
struct SettingKey {
  std::string_view name;
  SettingKind kind;
  std::variant<std::string Settings::*, int Settings::*, std::vector<std::string> Settings::*>
      member;
};

// Every key, in the order the documentation lists them.
std::span<const SettingKey> setting_keys();

// "QELTO_TOOLS_DB_PORT" for "db_port".
std::string setting_env_name(std::string_view key);

// Loads the settings file (QELTO_TOOLS_CONFIG, else $XDG_CONFIG_HOME/qelto_tools/settings.toml,
// else ~/.config/qelto_tools/settings.toml; a missing file is fine) and applies the
// QELTO_TOOLS_<KEY> environment overrides. The error text names the file, line and key and never
// carries a secret value.
std::expected<Settings, std::string> load_settings(const std::map<std::string, std::string>& env);
std::expected<Settings, std::string> load_settings_from_environment();

// Applies the keys of a settings file's text to `s` (what load_settings does with the file's
// content); `path` names the file in the error text. True when the text sets a secret, for the
// caller's check of the file's permissions.
std::expected<bool, std::string> apply_settings_text(Settings& s, std::string_view text,
                                                     const std::string& path);

// Process-wide settings, set once by start-up (or by a test) before any command runs.
const Settings& settings();
void install_settings(Settings s);

}  // namespace qelto_tools_lib
