#include "settings/settings.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "settings/keyring.hpp"
#include "settings/secret_binding.hpp"
#include "settings/settings_file.hpp"

extern char** environ;

namespace qelto_tools_lib {

namespace {

using G = SettingGroup;
constexpr std::string_view SSL_MODES[] = {"disable", "prefer", "require", "verify-full"};

const SettingKey KEYS[] = {
    {"service_host", SettingKind::Host, &Settings::service_host, "服务地址", G::Service},
    {"db_host", SettingKind::HostOrPath, &Settings::db_host, "数据库地址", G::Database},
    {"db_port", SettingKind::Port, &Settings::db_port, "端口", G::Database},
    {"db_user", SettingKind::Text, &Settings::db_user, "用户", G::Database},
    {"db_password", SettingKind::Secret, &Settings::db_password, "密码", G::Database},
    {"db_name", SettingKind::Text, &Settings::db_name, "数据库名", G::Database},
    {"db_sslmode", SettingKind::Choice, &Settings::db_sslmode, "SSL 模式", G::Database, SSL_MODES},
    {"ai_host", SettingKind::Host, &Settings::ai_host, "AI 地址", G::Ai},
    {"ai_api_key", SettingKind::Secret, &Settings::ai_api_key, "API 密钥", G::Ai},
    {"ai_model", SettingKind::Text, &Settings::ai_model, "模型", G::Ai},
    {"ca_file", SettingKind::Text, &Settings::ca_file, "CA 证书文件"},
    {"connect_to", SettingKind::TextList, &Settings::connect_to, "连接映射"},
    {"http_connect_timeout", SettingKind::Seconds, &Settings::http_connect_timeout,
     "HTTP 连接超时（秒）"},
    {"http_stall_timeout", SettingKind::Seconds, &Settings::http_stall_timeout,
     "HTTP 停滞超时（秒）"},
    {"db_connect_timeout", SettingKind::Seconds, &Settings::db_connect_timeout,
     "数据库连接超时（秒）"},
    {"http_max_body_mb", SettingKind::Mebibytes, &Settings::http_max_body_mb, "响应体上限（MiB）"},
};

bool is_host(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || u == 0x7f) {
      return false;
    }
  }
  return true;
}

bool is_socket_folder(std::string_view v) {
  if (!v.starts_with('/')) return false;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// What a key of each kind needs, in the words of start-up's messages and of the settings view.
struct Need {
  std::string_view english;
  std::string_view chinese;
};

Need need_of(SettingKind kind) {
  switch (kind) {
    case SettingKind::Text:
    case SettingKind::Secret:
      return {"a string", "必须是文本"};
    case SettingKind::Host:
      return {"a host name (optionally with :port), without scheme or path",
              "只能填写主机名（可带 :端口），不能包含协议或路径"};
    case SettingKind::HostOrPath:
      return {
          "a host name or address without scheme or path, or the absolute path of a "
          "Unix-socket folder",
          "只能填写主机名或 IP 地址，不能包含协议或路径（或 Unix 套接字目录的绝对路径）"};
    case SettingKind::Port:
      return {"an integer from 1 to 65535", "必须是 1 到 65535 之间的整数"};
    case SettingKind::Seconds:
      return {"an integer number of seconds from 0 to 86400", "必须是 0 到 86400 之间的整数（秒）"};
    case SettingKind::Mebibytes:
      return {"an integer number of MiB from 0 to 4096", "必须是 0 到 4096 之间的整数（MiB）"};
    case SettingKind::TextList:
      return {"a list of strings", "必须是文本列表"};
    case SettingKind::Choice:
      return {"one of", "只能是以下之一:"};
  }
  return {"a valid value", "无效"};
}

// Checks a value against its key's kind and stores it; false when it does not fit.
bool store(Settings& s, const SettingKey& key, const RawSetting& raw) {
  switch (key.kind) {
    case SettingKind::Text:
    case SettingKind::Secret:
    case SettingKind::Host:
    case SettingKind::HostOrPath:
      if (!raw.text) return false;
      if (key.kind == SettingKind::Host && !is_host(*raw.text)) return false;
      if (key.kind == SettingKind::HostOrPath && !is_host(*raw.text) &&
          !is_socket_folder(*raw.text)) {
        return false;
      }
      s.*std::get<std::string Settings::*>(key.member) = *raw.text;
      return true;
    case SettingKind::Port:
    case SettingKind::Seconds:
    case SettingKind::Mebibytes: {
      const int64_t low = key.kind == SettingKind::Port ? 1 : 0;
      const int64_t high = key.kind == SettingKind::Port      ? 65535
                           : key.kind == SettingKind::Seconds ? 86400
                                                              : 4096;
      if (!raw.integer || *raw.integer < low || *raw.integer > high) return false;
      s.*std::get<int Settings::*>(key.member) = static_cast<int>(*raw.integer);
      return true;
    }
    case SettingKind::TextList:
      if (!raw.list) return false;
      s.*std::get<std::vector<std::string> Settings::*>(key.member) = *raw.list;
      return true;
    case SettingKind::Choice:
      if (!raw.text || std::ranges::find(key.choices, *raw.text) == key.choices.end()) {
        return false;
      }
      s.*std::get<std::string Settings::*>(key.member) = *raw.text;
      return true;
  }
  return false;
}

// "disable, prefer, require, verify-full" for a Choice key; empty for the others.
std::string choice_list(const SettingKey& key) {
  std::string out;
  for (auto c : key.choices) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// The `[saved_for]` table of a settings file: for each secret, the address it was saved for.
std::expected<void, std::string> apply_saved_for(Settings& s, const toml::node& node,
                                                 const std::string& path) {
  const std::string where = fmt::format("{}:{}", path, node.source().begin.line);
  const toml::table* table = node.as_table();
  if (table == nullptr) return std::unexpected(where + ": saved_for must be a table");
  for (auto&& [name, value] : *table) {
    const SettingKey* key = find_setting_key(name.str());
    if (key == nullptr || key->kind != SettingKind::Secret) {
      return std::unexpected(
          fmt::format("{}: saved_for names '{}', which is not a secret key", where, name.str()));
    }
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
      if (all_strings) raw.list = std::move(items);
    }
    if (auto r = assign_setting(s, *key, raw, where); !r) return std::unexpected(r.error());
    s.sources[std::string(key->name)] = SettingSource::File;
    if (key->kind == SettingKind::Secret) holds_secret = true;
  }
  return holds_secret;
}

std::expected<void, std::string> apply_file(Settings& s, const std::string& path,
                                            bool explicit_path) {
  auto read = read_settings_file(path);
  if (!read) return std::unexpected(read.error());
  if (!read->exists) {
    if (explicit_path) return std::unexpected(fmt::format("{}: settings file not found", path));
    return {};
  }
  const auto holds_secret = apply_table(s, read->table, path);
  if (!holds_secret) return std::unexpected(holds_secret.error());
  if (*holds_secret && (read->mode & (S_IRWXG | S_IRWXO)) != 0) {
    return std::unexpected(fmt::format(
        "{}: the settings file holds a secret (db_password or ai_api_key) but can be read by "
        "group or others; restrict it with: chmod 600 {}",
        path, path));
  }
  return {};
}

std::optional<int64_t> parse_integer(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

void apply_keyring(Settings& s, const std::map<std::string, std::string>& env,
                   const SecretReader& keyring) {
  std::vector<std::string_view> wanted;
  for (const auto& key : KEYS) {
    if (key.kind == SettingKind::Secret && s.source(key.name) == SettingSource::Default &&
        !env.contains(setting_env_name(key.name))) {
      wanted.push_back(key.name);
    }
  }
  if (wanted.empty()) return;
  const StoredSecrets found = keyring(wanted);
  for (const auto& [name, secret] : found.secrets) {
    const SettingKey* key = find_setting_key(name);
    if (key == nullptr || std::find(wanted.begin(), wanted.end(), key->name) == wanted.end()) {
      continue;
    }
    s.*std::get<std::string Settings::*>(key->member) = secret;
    s.sources[std::string(key->name)] = SettingSource::Keyring;
    if (const auto at = found.saved_for.find(name); at != found.saved_for.end()) {
      s.saved_for[std::string(key->name)] = at->second;
    } else if (const auto it = s.saved_for.find(key->name); it != s.saved_for.end()) {
      s.saved_for.erase(it);
    }
  }
}

std::expected<void, std::string> apply_environment(Settings& s,
                                                   const std::map<std::string, std::string>& env) {
  for (const auto& key : KEYS) {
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

struct Position {
  std::size_t line;
  std::size_t column;  // in characters
};

// Moves `at` from the byte `from` of `text` to the byte `to`: a line break starts a new line, a
// character counts at its first byte.
void advance(Position& at, std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
      ++at.column;
    }
  }
}

struct Stray {
  Position at;
  std::string_view what;
};

// toml++ 3.3's test for non-ASCII white space (is_non_ascii_horizontal_whitespace, a generated
// table) reaches a point it marks unreachable, which is undefined behaviour, for most characters
// from U+00A1 to U+0499 and some others. It makes that test wherever a key, a value or white
// space may stand (`ai_model = é`, `[é]`), and inside a multi-line basic string after a
// backslash, on the first character that is not white space or a line break (`"""a\ é"""`).
// Debian's build happens to report an error; another build may do anything. TOML allows
// characters outside ASCII only inside strings and comments, so the first one anywhere else, or
// after such a backslash, is reported here and toml++ never reads the file. Strings are
// delimited as toml++ does (escapes, runs of up to five closing quotes), and a quote opens one
// only where a key, a part of a dotted key or a value starts (after a line break, "=", "[", "{",
// "," or "."), and never
// inside a bare value (a number, a boolean, a date): toml++ reads such a value up to white space,
// ",", "]", "}" or "#", so in `x = 0o'é'` and `x = 0(0_01="é` the quote is part of the value.
// Where unsure, the guard refuses: a valid file only ever holds those characters in strings and
// comments that start where this scan says. The settings fuzz target checks all this with toml++
// compiled in. Remove once the toml++ in use passes that target's seeds `stray_non_ascii`,
// `after_line_ending_backslash`, `quote_inside_a_bare_value`, `equals_inside_a_bare_value` and
// `hash_in_a_quoted_key_part` without this guard.
std::optional<Stray> stray_non_ascii(std::string_view text) {
  enum class In { code, comment, basic, literal, multiline_basic, multiline_literal };
  In in = In::code;
  Position at{1, 1};
  char last = '\n';  // the last character of code that is not a space or a tab
  // The brackets open around the scan: '[' an array, '{' an inline table, 'h' a table header.
  std::string open;
  bool bare_value = false;  // inside a value that is neither a string nor an array nor a table
  const auto run_of = [&](std::size_t i, char quote) {
    std::size_t n = 0;
    while (i + n < text.size() && text[i + n] == quote) ++n;
    return n;
  };
  const auto non_ascii = [&](std::size_t i) { return static_cast<unsigned char>(text[i]) >= 0x80; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const std::size_t here = i;
    switch (in) {
      case In::code: {
        if (non_ascii(i)) return Stray{at, "is only allowed inside a string or a comment"};
        const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (bare_value) {
          if (!space && std::string_view(",]}#").find(c) == std::string_view::npos) break;
          bare_value = false;
        }
        if (c == '#') {
          in = In::comment;
        } else if ((c == '"' || c == '\'') &&
                   std::string_view("\n=[{,.").find(last) != std::string_view::npos) {
          const bool multiline = run_of(i, c) >= 3;
          if (multiline) i += 2;
          in = c == '"' ? (multiline ? In::multiline_basic : In::basic)
                        : (multiline ? In::multiline_literal : In::literal);
          last = c;
        } else if (c == '\n') {
          last = c;
        } else if (!space) {
          const bool in_array = !open.empty() && open.back() == '[';
          const bool value_starts =
              last == '=' || (in_array && (last == '[' || last == ',' || last == '\n'));
          if (c == '[') {
            const bool header = (open.empty() && last == '\n') ||
                                (last == '[' && !open.empty() && open.back() == 'h');
            open.push_back(header ? 'h' : '[');
          } else if (c == '{') {
            open.push_back('{');
          } else if (c == ']' || c == '}') {
            if (!open.empty()) open.pop_back();
          } else if (value_starts) {
            bare_value = true;
          }
          last = c;
        }
        break;
      }
      case In::comment:
        if (c == '\n') {
          in = In::code;
          last = c;
        }
        break;
      case In::basic:
      case In::multiline_basic:
      case In::literal:
      case In::multiline_literal: {
        const bool basic = in == In::basic || in == In::multiline_basic;
        const bool multiline = in == In::multiline_basic || in == In::multiline_literal;
        if (basic && c == '\\') {
          if (multiline) {
            std::size_t next = i + 1;
            while (next < text.size() &&
                   std::string_view(" \t\r\n").find(text[next]) != std::string_view::npos) {
              ++next;
            }
            if (next < text.size() && non_ascii(next)) {
              Position there = at;
              advance(there, text, i, next);
              return Stray{there, "cannot follow a backslash in a multi-line string"};
            }
          }
          ++i;  // the escaped character, whatever it is
        } else if (c == '\n' && !multiline) {
          in = In::code;  // an unterminated string: toml++ reports it
        } else if (c == (basic ? '"' : '\'')) {
          const std::size_t run = run_of(i, c);
          if (!multiline) {
            in = In::code;
          } else if (run >= 3) {
            i += std::min<std::size_t>(run, 5) - 1;
            in = In::code;
          }
        }
        break;
      }
    }
    advance(at, text, here, i + 1);
  }
  return std::nullopt;
}

Settings& installed() {
  static Settings s;
  return s;
}

}  // namespace

std::expected<toml::table, std::string> parse_settings_text(std::string_view text,
                                                            const std::string& path) {
  if (const auto stray = stray_non_ascii(text)) {
    return std::unexpected(fmt::format("{}:{}:{}: a character outside ASCII {}", path,
                                       stray->at.line, stray->at.column, stray->what));
  }
  try {
    return toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    // The parser's description names the fault, not the value, so no secret is echoed.
    return std::unexpected(fmt::format("{}:{}:{}: {}", path, e.source().begin.line,
                                       e.source().begin.column, e.description()));
  }
}

std::expected<bool, std::string> apply_settings_text(Settings& s, std::string_view text,
                                                     const std::string& path) {
  auto table = parse_settings_text(text, path);
  if (!table) return std::unexpected(table.error());
  return apply_table(s, *table, path);
}

std::expected<SettingsFile, std::string> read_settings_file(const std::string& path) {
  SettingsFile out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: cannot read the settings file", path));
  std::stringstream buf;
  buf << in.rdbuf();
  auto table = parse_settings_text(buf.str(), path);
  if (!table) return std::unexpected(table.error());
  out.table = std::move(*table);
  out.exists = true;
  out.mode = st.st_mode;
  return out;
}

RawSetting raw_setting_from_text(SettingKind kind, std::string_view v) {
  RawSetting raw;
  switch (kind) {
    case SettingKind::Text:
    case SettingKind::Host:
    case SettingKind::HostOrPath:
    case SettingKind::Secret:
    case SettingKind::Choice:
      raw.text = std::string(v);
      break;
    case SettingKind::Port:
    case SettingKind::Seconds:
    case SettingKind::Mebibytes:
      raw.integer = parse_integer(v);
      break;
    case SettingKind::TextList: {
      std::vector<std::string> items;
      std::string_view rest = v;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        auto item = rest.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) items.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      raw.list = std::move(items);
      break;
    }
  }
  return raw;
}

std::expected<void, std::string> assign_setting(Settings& s, const SettingKey& key,
                                                const RawSetting& raw, std::string_view where) {
  if (store(s, key, raw)) return {};
  if (key.kind == SettingKind::Choice) {
    return std::unexpected(
        fmt::format("{}: key {} must be one of {}", where, key.name, choice_list(key)));
  }
  return std::unexpected(
      fmt::format("{}: key {} must be {}", where, key.name, need_of(key.kind).english));
}

std::expected<void, std::string> assign_setting_from_view(Settings& s, const SettingKey& key,
                                                          const RawSetting& raw) {
  if (store(s, key, raw)) return {};
  if (key.kind == SettingKind::Choice) {
    return std::unexpected(
        fmt::format("{}{} {}", key.shown_name(), need_of(key.kind).chinese, choice_list(key)));
  }
  return std::unexpected(fmt::format("{}{}", key.shown_name(), need_of(key.kind).chinese));
}

bool same_setting(const Settings& a, const Settings& b, const SettingKey& key) {
  return std::visit([&](auto member) { return a.*member == b.*member; }, key.member);
}

http::Options Settings::http_options() const {
  http::Options o;
  o.ca_file = ca_file;
  o.connect_to = connect_to;
  o.connect_timeout_s = http_connect_timeout;
  o.stall_timeout_s = http_stall_timeout;
  o.max_body_bytes = static_cast<std::size_t>(http_max_body_mb) << 20;
  return o;
}

SettingSource Settings::source(std::string_view key) const {
  auto it = sources.find(key);
  return it == sources.end() ? SettingSource::Default : it->second;
}

std::string settings_file_path(const std::map<std::string, std::string>& env) {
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

std::expected<Settings, std::string> load_settings(const std::map<std::string, std::string>& env,
                                                   const SecretReader& keyring) {
  Settings s;
  s.file = settings_file_path(env);
  const bool explicit_path =
      env.contains("QELTO_TOOLS_CONFIG") && !env.at("QELTO_TOOLS_CONFIG").empty();
  if (!s.file.empty()) {
    if (auto r = apply_file(s, s.file, explicit_path); !r) return std::unexpected(r.error());
  }
  if (keyring) apply_keyring(s, env, keyring);
  if (auto r = apply_environment(s, env); !r) return std::unexpected(r.error());
  bind_secrets_at_start(s);
  return s;
}

std::expected<Settings, std::string> load_settings_from_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = entry.substr(0, eq);
    if (name.starts_with("QELTO_TOOLS_") || name == "XDG_CONFIG_HOME" || name == "HOME") {
      env.emplace(std::string(name), std::string(entry.substr(eq + 1)));
    }
  }
  return load_settings(env, keyring::read_at_startup);
}

std::span<const SettingKey> setting_keys() {
  return KEYS;
}

const SettingKey* find_setting_key(std::string_view name) {
  for (const auto& k : KEYS) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::string setting_env_name(std::string_view key) {
  std::string out = "QELTO_TOOLS_";
  for (char c : key) out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

const Settings& settings() {
  return installed();
}

void install_settings(Settings s) {
  installed() = std::move(s);
}

}  // namespace qelto_tools_lib
