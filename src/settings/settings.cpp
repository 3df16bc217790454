#include "settings/settings.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

extern char** environ;

namespace qelto_tools_lib {

namespace {

const SettingKey KEYS[] = {
    {"service_host", SettingKind::Host, &Settings::service_host},
    {"db_host", SettingKind::Text, &Settings::db_host},
    {"db_port", SettingKind::Port, &Settings::db_port},
    {"db_user", SettingKind::Text, &Settings::db_user},
    {"db_password", SettingKind::Secret, &Settings::db_password},
    {"db_name", SettingKind::Text, &Settings::db_name},
    {"ai_host", SettingKind::Host, &Settings::ai_host},
    {"ai_api_key", SettingKind::Secret, &Settings::ai_api_key},
    {"ai_model", SettingKind::Text, &Settings::ai_model},
    {"ca_file", SettingKind::Text, &Settings::ca_file},
    {"connect_to", SettingKind::TextList, &Settings::connect_to},
    {"http_connect_timeout", SettingKind::Seconds, &Settings::http_connect_timeout},
    {"http_stall_timeout", SettingKind::Seconds, &Settings::http_stall_timeout},
    {"db_connect_timeout", SettingKind::Seconds, &Settings::db_connect_timeout},
    {"http_max_body_mb", SettingKind::Mebibytes, &Settings::http_max_body_mb},
};

const SettingKey* find_key(std::string_view name) {
  for (const auto& k : KEYS) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// One value as read from the file or the environment, before it is checked and stored.
struct Raw {
  std::optional<std::string> text;
  std::optional<int64_t> integer;
  std::optional<std::vector<std::string>> list;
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

// Checks a value against its key's kind and stores it; the error names where it came from and
// what the key needs, never the value.
std::expected<void, std::string> store(Settings& s, const SettingKey& key, const Raw& raw,
                                       const std::string& where) {
  auto bad = [&](std::string_view expected) {
    return std::unexpected(fmt::format("{}: key {} must be {}", where, key.name, expected));
  };
  switch (key.kind) {
    case SettingKind::Text:
    case SettingKind::Secret:
    case SettingKind::Host:
      if (!raw.text) return bad("a string");
      if (key.kind == SettingKind::Host && !is_host(*raw.text)) {
        return bad("a host name (optionally with :port), without scheme or path");
      }
      s.*std::get<std::string Settings::*>(key.member) = *raw.text;
      return {};
    case SettingKind::Port:
      if (!raw.integer || *raw.integer < 1 || *raw.integer > 65535) {
        return bad("an integer from 1 to 65535");
      }
      s.*std::get<int Settings::*>(key.member) = static_cast<int>(*raw.integer);
      return {};
    case SettingKind::Seconds:
      if (!raw.integer || *raw.integer < 0 || *raw.integer > 86400) {
        return bad("an integer number of seconds from 0 to 86400");
      }
      s.*std::get<int Settings::*>(key.member) = static_cast<int>(*raw.integer);
      return {};
    case SettingKind::Mebibytes:
      if (!raw.integer || *raw.integer < 0 || *raw.integer > 4096) {
        return bad("an integer number of MiB from 0 to 4096");
      }
      s.*std::get<int Settings::*>(key.member) = static_cast<int>(*raw.integer);
      return {};
    case SettingKind::TextList:
      if (!raw.list) return bad("a list of strings");
      s.*std::get<std::vector<std::string> Settings::*>(key.member) = *raw.list;
      return {};
  }
  return {};
}

std::string config_path(const std::map<std::string, std::string>& env) {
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
// only where a key or a value starts (after a line break, "=", "[", "{" or ","): elsewhere, as
// in `x = 0o'é'`, toml++ reads it as part of a bare value. The settings fuzz target checks all
// this with toml++ compiled in. Remove once the toml++ in use passes that target's seeds
// `stray_non_ascii`, `after_line_ending_backslash` and `quote_inside_a_bare_value` without this
// guard.
std::optional<Stray> stray_non_ascii(std::string_view text) {
  enum class In { code, comment, basic, literal, multiline_basic, multiline_literal };
  In in = In::code;
  Position at{1, 1};
  char last = '\n';  // the last character of code that is not a space or a tab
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
      case In::code:
        if (non_ascii(i)) return Stray{at, "is only allowed inside a string or a comment"};
        if (c == '#') {
          in = In::comment;
        } else if ((c == '"' || c == '\'') &&
                   std::string_view("\n=[{,").find(last) != std::string_view::npos) {
          const bool multiline = run_of(i, c) >= 3;
          if (multiline) i += 2;
          in = c == '"' ? (multiline ? In::multiline_basic : In::basic)
                        : (multiline ? In::multiline_literal : In::literal);
          last = c;
        } else if (c != ' ' && c != '\t') {
          last = c;
        }
        break;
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
            while (next < text.size() && std::string_view(" \t\r\n").find(text[next]) !=
                                             std::string_view::npos) {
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

std::expected<bool, std::string> apply_text(Settings& s, std::string_view content,
                                            const std::string& path) {
  if (const auto stray = stray_non_ascii(content)) {
    return std::unexpected(fmt::format("{}:{}:{}: a character outside ASCII {}", path,
                                       stray->at.line, stray->at.column, stray->what));
  }
  toml::table table;
  try {
    table = toml::parse(content, path);
  } catch (const toml::parse_error& e) {
    // The parser's description names the fault, not the value, so no secret is echoed.
    return std::unexpected(fmt::format("{}:{}:{}: {}", path, e.source().begin.line,
                                       e.source().begin.column, e.description()));
  }

  bool holds_secret = false;
  for (auto&& [name, node] : table) {
    const auto line = node.source().begin.line;
    const std::string where = fmt::format("{}:{}", path, line);
    const SettingKey* key = find_key(name.str());
    if (key == nullptr) {
      return std::unexpected(fmt::format("{}: unknown key '{}'", where, name.str()));
    }
    Raw raw;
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
    if (auto r = store(s, *key, raw, where); !r) return std::unexpected(r.error());
    if (key->kind == SettingKind::Secret) holds_secret = true;
  }
  return holds_secret;
}

std::expected<void, std::string> apply_file(Settings& s, const std::string& path,
                                            bool explicit_path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (explicit_path) {
      return std::unexpected(fmt::format("{}: settings file not found", path));
    }
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: cannot read the settings file", path));
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string content = buf.str();

  const auto holds_secret = apply_text(s, content, path);
  if (!holds_secret) return std::unexpected(holds_secret.error());
  if (*holds_secret && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return std::unexpected(fmt::format(
        "{}: the settings file holds a secret (db_password or ai_api_key) but can be read by "
        "group or others; restrict it with: chmod 600 {}",
        path, path));
  }
  return {};
}

std::expected<void, std::string> apply_environment(Settings& s,
                                                   const std::map<std::string, std::string>& env) {
  for (const auto& key : KEYS) {
    const std::string var = setting_env_name(key.name);
    auto it = env.find(var);
    if (it == env.end()) continue;
    const std::string& v = it->second;
    Raw raw;
    switch (key.kind) {
      case SettingKind::Text:
      case SettingKind::Host:
      case SettingKind::Secret:
        raw.text = v;
        break;
      case SettingKind::Port:
      case SettingKind::Seconds:
      case SettingKind::Mebibytes: {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc() && p == v.data() + v.size() && !v.empty()) raw.integer = n;
        break;
      }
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
    if (auto r = store(s, key, raw, "environment variable " + var); !r) return r;
  }
  return {};
}

Settings& installed() {
  static Settings s;
  return s;
}

}  // namespace

http::Options Settings::http_options() const {
  http::Options o;
  o.ca_file = ca_file;
  o.connect_to = connect_to;
  o.connect_timeout_s = http_connect_timeout;
  o.stall_timeout_s = http_stall_timeout;
  o.max_body_bytes = static_cast<std::size_t>(http_max_body_mb) << 20;
  return o;
}

std::expected<Settings, std::string> load_settings(const std::map<std::string, std::string>& env) {
  Settings s;
  const std::string path = config_path(env);
  const bool explicit_path =
      env.contains("QELTO_TOOLS_CONFIG") && !env.at("QELTO_TOOLS_CONFIG").empty();
  if (!path.empty()) {
    if (auto r = apply_file(s, path, explicit_path); !r) return std::unexpected(r.error());
  }
  if (auto r = apply_environment(s, env); !r) return std::unexpected(r.error());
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
  return load_settings(env);
}

std::expected<bool, std::string> apply_settings_text(Settings& s, std::string_view text,
                                                     const std::string& path) {
  return apply_text(s, text, path);
}

std::span<const SettingKey> setting_keys() {
  return KEYS;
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
