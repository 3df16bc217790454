#include "settings/save.hpp"

#include <fmt/format.h>

#include <set>
#include <sstream>

#include "files/files.hpp"
#include "settings/keyring.hpp"
#include "settings/settings_file.hpp"

namespace qelto_tools_lib {

namespace {

// Storing may make the desktop ask the user to unlock the keyring: give them time to answer.
constexpr std::chrono::milliseconds KEYRING_DEADLINE{120'000};

std::string& secret_of(Settings& s, const SettingKey& key) {
  return s.*std::get<std::string Settings::*>(key.member);
}
const std::string& secret_of(const Settings& s, const SettingKey& key) {
  return s.*std::get<std::string Settings::*>(key.member);
}

// "name = value" for one key, in TOML.
std::string toml_line(std::string_view name, const toml::node& value) {
  toml::table one;
  one.insert(name, value);
  std::ostringstream out;
  out << one << '\n';
  return out.str();
}

void put(toml::table& t, const Settings& s, const SettingKey& key) {
  std::visit(
      [&](auto member) {
        const auto& v = s.*member;
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          toml::array a;
          for (const auto& item : v) a.push_back(item);
          t.insert_or_assign(key.name, std::move(a));
        } else if constexpr (std::is_same_v<V, int>) {
          t.insert_or_assign(key.name, static_cast<int64_t>(v));
        } else {
          t.insert_or_assign(key.name, v);
        }
      },
      key.member);
}

}  // namespace

std::expected<SaveResult, std::string> save_settings(
    const Settings& current, const Settings& next,
    const std::map<std::string, SecretChange, std::less<>>& secrets) {
  if (current.file.empty()) {
    return std::unexpected(std::string(
        "there is no place for the settings file: none of QELTO_TOOLS_CONFIG, XDG_CONFIG_HOME "
        "and HOME is set"));
  }
  auto file = read_settings_file(current.file);
  if (!file) return std::unexpected(file.error());

  SaveResult result{next, false};
  Settings& saved = result.saved;
  const Settings defaults;
  auto from_environment = [&](const SettingKey& key) {
    return current.source(key.name) == SettingSource::Environment;
  };

  // Secrets first, so a keyring that refuses leaves the file as it was.
  bool no_keyring = false;
  std::set<std::string_view> in_file;
  for (const auto& key : setting_keys()) {
    if (key.kind != SettingKind::Secret || from_environment(key)) continue;
    const std::string name(key.name);
    const auto it = secrets.find(key.name);
    SecretChange change = it == secrets.end() ? SecretChange::Keep : it->second;
    std::string& value = secret_of(saved, key);
    if (change == SecretChange::Replace && value.empty()) change = SecretChange::Clear;
    // A typed secret belongs to the address it is saved with; a kept one stays where it was
    // (the settings view refuses to keep one for another address).
    const std::string saved_for = change == SecretChange::Replace
                                      ? secret_address(next, key.name)
                                      : bound_address(current, key.name);
    saved.saved_for.erase(name);
    if (change == SecretChange::Keep) {
      value = secret_of(current, key);
      saved.sources.erase(name);
      if (!value.empty()) saved.saved_for[name] = saved_for;
      if (current.source(key.name) == SettingSource::Keyring) {
        saved.sources[name] = SettingSource::Keyring;
        continue;
      }
      if (current.source(key.name) != SettingSource::File) continue;
    }

    if (change == SecretChange::Clear) {
      value.clear();
      saved.sources.erase(name);
      saved.saved_for.erase(name);
      if (no_keyring) continue;
      auto cleared = keyring::clear(key.name, KEYRING_DEADLINE);
      const bool unreachable =
          !cleared && cleared.error().kind == keyring::Error::Kind::Unavailable;
      if (unreachable) no_keyring = true;
      if (!cleared && !unreachable) {
        return std::unexpected(fmt::format("cannot remove {} from the keyring: {}", key.name,
                                           cleared.error().message));
      }
      continue;
    }

    // Replaced, or kept from the settings file: into the keyring when there is one.
    saved.saved_for[name] = saved_for;
    if (!no_keyring) {
      auto stored = keyring::store(key.name, value, saved_for, KEYRING_DEADLINE);
      if (stored) {
        saved.sources[name] = SettingSource::Keyring;
        continue;
      }
      if (stored.error().kind == keyring::Error::Kind::Unavailable) {
        no_keyring = true;
      } else if (change == SecretChange::Replace) {
        return std::unexpected(
            fmt::format("cannot store {} in the keyring: {}", key.name, stored.error().message));
      }
      // A secret kept from the file that the keyring refuses stays in the file.
    }
    in_file.insert(key.name);
    saved.sources[name] = SettingSource::File;
  }

  toml::table& table = file->table;
  table.erase(SAVED_FOR_TABLE);
  for (const auto& key : setting_keys()) {
    if (from_environment(key)) continue;
    table.erase(key.name);
    const std::string name(key.name);
    if (key.kind == SettingKind::Secret) {
      if (in_file.contains(key.name)) put(table, saved, key);
      continue;
    }
    if (same_setting(saved, defaults, key)) {
      saved.sources.erase(name);
    } else {
      put(table, saved, key);
      saved.sources[name] = SettingSource::File;
    }
  }

  // Keys in the order of the key table; anything else the file held stays, after them.
  std::string content =
      "# qelto_tools settings, written by its settings view.\n"
      "# Secrets are kept in the desktop keyring when there is one.\n";
  for (const auto& key : setting_keys()) {
    if (const toml::node* v = table.get(key.name)) content += toml_line(key.name, *v);
  }
  for (auto&& [name, v] : table) {
    if (find_setting_key(name.str()) == nullptr) content += toml_line(name.str(), v);
  }
  // The addresses the file's secrets were saved for, as a table after every plain key.
  if (!in_file.empty()) {
    toml::table bindings;
    for (const std::string_view key : in_file)
      bindings.insert(key, saved.saved_for[std::string(key)]);
    toml::table outer;
    outer.insert(SAVED_FOR_TABLE, std::move(bindings));
    std::ostringstream out;
    out << outer << '\n';
    content += out.str();
  }
  if (auto written = files::write_atomically(current.file, content); !written) {
    return std::unexpected(written.error());
  }
  result.secrets_in_file = !in_file.empty();
  return result;
}

}  // namespace qelto_tools_lib
