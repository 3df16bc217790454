/*
 * Turns the text of a settings file into changes on a Settings: the text is guarded, parsed by
 * toml++ into a table, and its top-level keys are assigned one by one. A path goes through
 * read_settings_file first, while apply_settings_text starts from text already in memory; both
 * routes meet in parse_settings_text and apply_table. Failures come back as error strings, and the
 * first one ends the work. Keys applied before it stay in `s`, so a caller that gets an error
 * holds a partly updated Settings.
 */
#include "settings/settings_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "settings/secret_binding.hpp"
#include "settings/settings.hpp"
#include "settings/settings_internal.hpp"
#include "settings/toml_guard.hpp"

namespace qelto_tools_lib {

namespace {

// The `[saved_for]` table of a settings file: for each secret, the address it was saved for.
std::expected<void, std::string> apply_saved_for(Settings& s, const toml::node& node,
                                                 const std::string& path) {
  // Taken once from the table's node, so an error about an entry further down still gives the line
  // of the table itself.
  const std::string where = fmt::format("{}:{}", path, node.source().begin.line);
  const toml::table* table = node.as_table();
  if (table == nullptr) return std::unexpected(where + ": saved_for must be a table");
  for (auto&& [name, value] : *table) {
    const SettingKey* key = find_setting_key(name.str());
    if (key == nullptr || key->kind != SettingKind::Secret) {
      return std::unexpected(
          fmt::format("{}: saved_for names '{}', which is not a secret key", where, name.str()));
    }
    // value_exact does not convert: `5` is refused here, not read as "5".
    auto text = value.value_exact<std::string>();
    if (!text) {
      return std::unexpected(fmt::format("{}: saved_for.{} must be a string", where, name.str()));
    }
    s.saved_for[std::string(key->name)] = *text;
  }
  return {};
}

// Applies the keys of a parsed settings file to `s`. True when it sets a secret.
std::expected<bool, std::string> apply_table(Settings& s, const toml::table& table,
                                             const std::string& path) {
  bool holds_secret = false;
  // toml++ keeps a table sorted by key, so with two faulty keys the one reported is first by name,
  // not by place in the file.
  for (auto&& [name, node] : table) {
    const auto line = node.source().begin.line;
    const std::string where = fmt::format("{}:{}", path, line);
    if (name.str() == SAVED_FOR_TABLE) {
      if (auto r = apply_saved_for(s, node, path); !r) return std::unexpected(r.error());
      continue;
    }
    const SettingKey* key = find_setting_key(name.str());
    if (key == nullptr) {
      return std::unexpected(fmt::format("{}: unknown key '{}'", where, name.str()));
    }
    // At most one member gets filled, by the node's exact type: `5` fills integer, `1.5` or `true`
    // fills none, and assign_setting is called either way.
    RawSetting raw;
    if (auto v = node.value_exact<std::string>()) raw.text = *v;
    if (auto v = node.value_exact<int64_t>()) raw.integer = *v;
    if (const auto* arr = node.as_array()) {
      std::vector<std::string> items;
      bool all_strings = true;
      for (auto&& item : *arr) {
        if (auto v = item.value_exact<std::string>()) {
          items.push_back(*v);
        } else {
          all_strings = false;
        }
      }
      // One item of another type drops the whole list: ["a", 1] leaves raw.list untouched instead
      // of passing on just "a".
      if (all_strings) raw.list = std::move(items);
    }
    if (auto r = assign_setting(s, *key, raw, where); !r) return std::unexpected(r.error());
    s.sources[std::string(key->name)] = SettingSource::File;
    if (key->kind == SettingKind::Secret) holds_secret = true;
  }
  return holds_secret;
}

}  // namespace

std::expected<toml::table, std::string> parse_settings_text(std::string_view text,
                                                            const std::string& path) {
  if (auto refused = toml_guard_refusal(text, path)) return std::unexpected(std::move(*refused));
  try {
    return toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    // The parser's description names the fault, not the value, so no secret is echoed.
    return std::unexpected(fmt::format("{}:{}:{}: {}", path, e.source().begin.line,
                                       e.source().begin.column, e.description()));
  }
}

std::expected<SettingsFile, std::string> read_settings_file(const std::string& path) {
  SettingsFile out;
  struct stat st {};
  // An empty path fails here too, so the empty result of settings_file_path reads as a missing
  // file.
  if (::stat(path.c_str(), &st) != 0) return out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: cannot read the settings file", path));
  std::stringstream buf;
  // An empty file sets failbit on buf, but str() still gives empty text, which parses to an empty
  // table.
  buf << in.rdbuf();
  auto table = parse_settings_text(buf.str(), path);
  if (!table) return std::unexpected(table.error());
  out.table = std::move(*table);
  out.exists = true;
  out.mode = st.st_mode;
  return out;
}

std::string settings_file_path(const std::map<std::string, std::string>& env) {
  // An empty variable counts as unset and falls through to the next; this one is used as it
  // stands, without a suffix.
  if (auto it = env.find("QELTO_TOOLS_CONFIG"); it != env.end() && !it->second.empty()) {
    return it->second;
  }
  if (auto it = env.find("XDG_CONFIG_HOME"); it != env.end() && !it->second.empty()) {
    return it->second + "/qelto_tools/settings.toml";
  }
  if (auto it = env.find("HOME"); it != env.end() && !it->second.empty()) {
    return it->second + "/.config/qelto_tools/settings.toml";
  }
  return {};
}

std::expected<bool, std::string> apply_settings_text(Settings& s, std::string_view text,
                                                     const std::string& path) {
  auto table = parse_settings_text(text, path);
  if (!table) return std::unexpected(table.error());
  return apply_table(s, *table, path);
}

std::expected<void, std::string> apply_settings_file(Settings& s, const std::string& path,
                                                     bool explicit_path) {
  auto read = read_settings_file(path);
  if (!read) return std::unexpected(read.error());
  if (!read->exists) {
    if (explicit_path) return std::unexpected(fmt::format("{}: settings file not found", path));
    return {};
  }
  const auto holds_secret = apply_table(s, read->table, path);
  if (!holds_secret) return std::unexpected(holds_secret.error());
  // Only the applied keys tell whether a secret is present, so this comes after apply_table. Any
  // group or other bit counts: 0640 leaves 040 and is refused, 0600 leaves 0.
  if (*holds_secret && (read->mode & (S_IRWXG | S_IRWXO)) != 0) {
    return std::unexpected(fmt::format(
        "{}: the settings file holds a secret (db_password or ai_api_key) but can be read by "
        "group or others; restrict it with: chmod 600 {}",
        path, path));
  }
  return {};
}

}  // namespace qelto_tools_lib
