#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/http.hpp"

namespace qelto_tools_lib {

// Where a value in force came from. Start-up reads the settings file, then the keyring for a
// secret the file does not hold, then the environment; the last one that sets a key wins.
enum class SettingSource { Default, File, Keyring, Environment };

// Deployment data, read once at start-up and read-only afterwards. The member initialisers are
// the defaults; setting_keys() names every member that a settings file or the environment sets.
struct Settings {
  std::string service_host;  // empty: not configured
  std::string db_host;       // empty: not configured
  int db_port = 5432;
  std::string db_user = "qeltotools";
  std::string db_password;  // secret
  std::string db_name = "qeltotools";
  std::string db_sslmode = "prefer";  // libpq's sslmode: disable, prefer, require, verify-full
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

  // Where each value came from; a key not listed has its default. Filled by load_settings.
  std::map<std::string, SettingSource, std::less<>> sources;
  // For each stored secret, the address it was saved for (secret_binding.hpp): it is sent
  // nowhere else until typed again. A secret without an entry belongs to the address in force.
  std::map<std::string, std::string, std::less<>> saved_for;
  // The settings file: the one read at start-up, and the one the settings view writes. Empty
  // when there is no place for it (no QELTO_TOOLS_CONFIG, XDG_CONFIG_HOME or HOME).
  std::string file;

  http::Options http_options() const;
  // The service and the store are named: signing in can be tried.
  bool configured() const { return !service_host.empty() && !db_host.empty(); }
  SettingSource source(std::string_view key) const;
};

enum class SettingKind {
  Text,        // any string
  Host,        // a host name, optionally with :port, without scheme or path
  HostOrPath,  // a host name or address without scheme, or (libpq) a Unix-socket folder's path
  Secret,      // a string that is never written to any output
  Port,        // an integer from 1 to 65535
  Seconds,     // an integer number of seconds from 0 to 86400
  Mebibytes,   // an integer number of MiB from 0 to 4096
  TextList,    // a list of strings; in the environment a comma-separated list
  Choice,      // one of the texts the key names
};

// The groups of the settings view; a key without one of its own is shown under "高级".
enum class SettingGroup { Service, Database, Ai, Advanced };

// One settings key: its name in the file (the environment variable is QELTO_TOOLS_ + the name in
// upper case), its kind, the member of Settings it sets, and how the settings view shows it (the
// field's label; the key's name when none is given).
struct SettingKey {
  std::string_view name;
  SettingKind kind;
  std::variant<std::string Settings::*, int Settings::*, std::vector<std::string> Settings::*>
      member;
  std::string_view label = {};
  SettingGroup group = SettingGroup::Advanced;
  std::span<const std::string_view> choices = {};  // the values of a Choice key

  std::string_view shown_name() const { return label.empty() ? name : label; }
};

// One value as a settings file, the environment or the settings view supplies it, before it is
// checked against its key's kind.
struct RawSetting {
  std::optional<std::string> text;
  std::optional<int64_t> integer;
  std::optional<std::vector<std::string>> list;
};

// Every key, in the order the documentation lists them.
std::span<const SettingKey> setting_keys();

const SettingKey* find_setting_key(std::string_view name);

// "QELTO_TOOLS_DB_PORT" for "db_port".
std::string setting_env_name(std::string_view key);

// Whether `a` and `b` hold the same value for `key`.
bool same_setting(const Settings& a, const Settings& b, const SettingKey& key);

// A value given as text (the environment, a field of the settings view): integers are parsed
// (surrounding spaces allowed), a list is split at commas with each item trimmed of spaces.
RawSetting raw_setting_from_text(SettingKind kind, std::string_view text);

// Checks `raw` against the key's kind and stores it in `s`. Two wordings of the same rules: for
// start-up ("{where}: key db_port must be …") and for the settings view, in Chinese, naming the
// field by its label ("端口必须是 …"). Neither quotes the value.
std::expected<void, std::string> assign_setting(Settings& s, const SettingKey& key,
                                                const RawSetting& raw, std::string_view where);
std::expected<void, std::string> assign_setting_from_view(Settings& s, const SettingKey& key,
                                                          const RawSetting& raw);

// What a keyring holds for the secret keys asked for: the secrets, and the address each was
// saved for when the item names one. What it cannot give is left out.
struct StoredSecrets {
  std::map<std::string, std::string> secrets;
  std::map<std::string, std::string> saved_for;
};
using SecretReader = std::function<StoredSecrets(const std::vector<std::string_view>& keys)>;

// Loads the settings file (QELTO_TOOLS_CONFIG, else $XDG_CONFIG_HOME/qelto_tools/settings.toml,
// else ~/.config/qelto_tools/settings.toml; a missing file is fine), asks `keyring` (when given)
// for each secret that neither the file nor the environment sets, and applies the
// QELTO_TOOLS_<KEY> environment overrides. The error text names the file, line and key and never
// carries a secret value.
std::expected<Settings, std::string> load_settings(const std::map<std::string, std::string>& env,
                                                   const SecretReader& keyring = {});
// The same with the process's environment and the desktop keyring.
std::expected<Settings, std::string> load_settings_from_environment();

// Applies the keys of a settings file's text to `s` (what load_settings does with the file's
// content); `path` names the file in the error text. True when the text sets a secret, for the
// caller's check of the file's permissions.
std::expected<bool, std::string> apply_settings_text(Settings& s, std::string_view text,
                                                     const std::string& path);

}  // namespace qelto_tools_lib
