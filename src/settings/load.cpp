// Start-up's layering: the settings file, then the keyring, then the environment.

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "settings/keyring.hpp"
#include "settings/secret_binding.hpp"
#include "settings/settings.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_internal.hpp"

// Builds the Settings in force in layers over the member defaults, with later layers overwriting
// earlier ones and `sources` recording where a value came from. load_settings_from_environment
// gathers the process variables that matter and passes them, with the desktop keyring's reader, to
// load_settings, which runs the layers. The keyring step looks at the sources left so far, so it
// has to follow the settings file. An error from the file or the environment ends the load, while
// the keyring step has no error to return.
extern char** environ;

namespace qelto_tools_lib {

namespace {

void apply_keyring(Settings& s, const std::map<std::string, std::string>& env,
                   const SecretReader& keyring) {
  std::vector<std::string_view> wanted;
  for (const auto& key : setting_keys()) {
    // A variable that is present counts even when its value is empty, so an empty
    // QELTO_TOOLS_DB_PASSWORD keeps db_password from being asked for.
    if (key.kind == SettingKind::Secret && s.source(key.name) == SettingSource::Default &&
        !env.contains(setting_env_name(key.name))) {
      wanted.push_back(key.name);
    }
  }
  if (wanted.empty()) return;
  const StoredSecrets found = keyring(wanted);
  for (const auto& [name, secret] : found.secrets) {
    const SettingKey* key = find_setting_key(name);
    // The reader may return names that were not asked for; taking them would overwrite a value the
    // file set.
    if (key == nullptr || std::find(wanted.begin(), wanted.end(), key->name) == wanted.end()) {
      continue;
    }
    s.*std::get<std::string Settings::*>(key->member) = secret;
    s.sources[std::string(key->name)] = SettingSource::Keyring;
    if (const auto at = found.saved_for.find(name); at != found.saved_for.end()) {
      s.saved_for[std::string(key->name)] = at->second;
    } else if (const auto it = s.saved_for.find(key->name); it != s.saved_for.end()) {
      // A binding already in `s` belongs to some other secret, so it must not be attached to the
      // one just read.
      s.saved_for.erase(it);
    }
  }
}

std::expected<void, std::string> apply_environment(Settings& s,
                                                   const std::map<std::string, std::string>& env) {
  for (const auto& key : setting_keys()) {
    const std::string var = setting_env_name(key.name);
    auto it = env.find(var);
    if (it == env.end()) continue;
    if (auto r = assign_setting(s, key, raw_setting_from_text(key.kind, it->second),
                                "environment variable " + var);
        !r) {
      return r;
    }
    s.sources[std::string(key.name)] = SettingSource::Environment;
  }
  return {};
}

}  // namespace

std::expected<Settings, std::string> load_settings(const std::map<std::string, std::string>& env,
                                                   const SecretReader& keyring) {
  Settings s;
  s.file = settings_file_path(env);
  // An empty QELTO_TOOLS_CONFIG counts as not naming a file.
  const bool explicit_path =
      env.contains("QELTO_TOOLS_CONFIG") && !env.at("QELTO_TOOLS_CONFIG").empty();
  if (!s.file.empty()) {
    if (auto r = apply_settings_file(s, s.file, explicit_path); !r) {
      return std::unexpected(r.error());
    }
  }
  if (keyring) apply_keyring(s, env, keyring);
  if (auto r = apply_environment(s, env); !r) return std::unexpected(r.error());
  // Runs last because the environment may still change an address that a secret without a binding
  // is tied to.
  bind_secrets_at_start(s);
  return s;
}

std::expected<Settings, std::string> load_settings_from_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=', so a value may itself contain that sign.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = entry.substr(0, eq);
    if (name.starts_with("QELTO_TOOLS_") || name == "XDG_CONFIG_HOME" || name == "HOME") {
      env.emplace(std::string(name), std::string(entry.substr(eq + 1)));
    }
  }
  return load_settings(env, keyring::read_at_startup);
}

}  // namespace qelto_tools_lib
