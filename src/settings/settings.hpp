#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "http.hpp"

namespace qelto_tools_lib {

// Deployment data, read once at start-up and read-only afterwards.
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
  std::string ca_file;                  // PEM bundle used instead of the system's for HTTPS
  std::vector<std::string> connect_to;  // curl --connect-to entries HOST:PORT:CONNECT_HOST:CONNECT_PORT
  int http_connect_timeout = 30;        // seconds; 0 = none
  int http_stall_timeout = 300;         // seconds below 1 byte/s before a transfer is abandoned; 0 = none
  int db_connect_timeout = 15;          // seconds; 0 = none

  qelto::http::Options http_options() const;
};

// Loads the settings file (QELTO_TOOLS_CONFIG, else $XDG_CONFIG_HOME/qelto_tools/settings.toml,
// else ~/.config/qelto_tools/settings.toml; a missing file is fine) and applies the
// QELTO_TOOLS_<KEY> environment overrides. The error text names the file, line and key and never
// carries a secret value.
std::expected<Settings, std::string> load_settings(const std::map<std::string, std::string>& env);
std::expected<Settings, std::string> load_settings_from_environment();

// Process-wide settings, set once by start-up (or by a test) before any command runs.
const Settings& settings();
void install_settings(Settings s);

}  // namespace qelto_tools_lib
