#include "settings/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>
#include <toml++/toml.h>

extern char** environ;

namespace qelto_tools_lib {

namespace {

enum class Kind { Text, Secret, Port, Seconds, TextList };

struct Key {
  std::string_view name;
  Kind kind;
};

constexpr Key KEYS[] = {
    {"service_host", Kind::Text},       {"db_host", Kind::Text},
    {"db_port", Kind::Port},            {"db_user", Kind::Text},
    {"db_password", Kind::Secret},      {"db_name", Kind::Text},
    {"ai_host", Kind::Text},            {"ai_api_key", Kind::Secret},
    {"ai_model", Kind::Text},           {"ca_file", Kind::Text},
    {"connect_to", Kind::TextList},     {"http_connect_timeout", Kind::Seconds},
    {"http_stall_timeout", Kind::Seconds}, {"db_connect_timeout", Kind::Seconds},
};

const Key* find_key(std::string_view name) {
  for (const auto& k : KEYS) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::string env_name(std::string_view key) {
  std::string out = "QELTO_TOOLS_";
  for (char c : key) out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// One value as read from the file or the environment, before it is checked and stored.
struct Raw {
  std::optional<std::string> text;
  std::optional<int64_t> integer;
  std::optional<std::vector<std::string>> list;
};

std::expected<void, std::string> check_host(std::string_view key, const std::string& v,
                                            const std::string& where) {
  if (v.empty()) return {};
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || u == 0x7f) {
      return std::unexpected(fmt::format(
          "{}: key {} must be a host name (optionally with :port), without scheme or path", where,
          key));
    }
  }
  return {};
}

std::expected<void, std::string> store(Settings& s, const Key& key, const Raw& raw,
                                       const std::string& where) {
  auto bad = [&](std::string_view expected) {
    return std::unexpected(fmt::format("{}: key {} must be {}", where, key.name, expected));
  };
  switch (key.kind) {
    case Kind::Text:
    case Kind::Secret: {
      if (!raw.text) return bad("a string");
      const std::string& v = *raw.text;
      if (key.name == "service_host") {
        if (auto r = check_host(key.name, v, where); !r) return r;
        s.service_host = v;
      } else if (key.name == "ai_host") {
        if (auto r = check_host(key.name, v, where); !r) return r;
        s.ai_host = v;
      } else if (key.name == "db_host") {
        s.db_host = v;
      } else if (key.name == "db_user") {
        s.db_user = v;
      } else if (key.name == "db_password") {
        s.db_password = v;
      } else if (key.name == "db_name") {
        s.db_name = v;
      } else if (key.name == "ai_api_key") {
        s.ai_api_key = v;
      } else if (key.name == "ai_model") {
        s.ai_model = v;
      } else if (key.name == "ca_file") {
        s.ca_file = v;
      }
      return {};
    }
    case Kind::Port:
      if (!raw.integer || *raw.integer < 1 || *raw.integer > 65535) {
        return bad("an integer from 1 to 65535");
      }
      s.db_port = static_cast<int>(*raw.integer);
      return {};
    case Kind::Seconds: {
      if (!raw.integer || *raw.integer < 0 || *raw.integer > 86400) {
        return bad("an integer number of seconds from 0 to 86400");
      }
      int v = static_cast<int>(*raw.integer);
      if (key.name == "http_connect_timeout") s.http_connect_timeout = v;
      if (key.name == "http_stall_timeout") s.http_stall_timeout = v;
      if (key.name == "db_connect_timeout") s.db_connect_timeout = v;
      return {};
    }
    case Kind::TextList:
      if (!raw.list) return bad("a list of strings");
      s.connect_to = *raw.list;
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
    const Key* key = find_key(name.str());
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
    if (auto r = store(s, *key, raw, where); !r) return r;
    if (key->kind == Kind::Secret) holds_secret = true;
  }

  if (holds_secret && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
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
    const std::string var = env_name(key.name);
    auto it = env.find(var);
    if (it == env.end()) continue;
    const std::string& v = it->second;
    Raw raw;
    switch (key.kind) {
      case Kind::Text:
      case Kind::Secret:
        raw.text = v;
        break;
      case Kind::Port:
      case Kind::Seconds: {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc() && p == v.data() + v.size() && !v.empty()) raw.integer = n;
        break;
      }
      case Kind::TextList: {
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

qelto::http::Options Settings::http_options() const {
  qelto::http::Options o;
  o.ca_file = ca_file;
  o.connect_to = connect_to;
  o.connect_timeout_s = http_connect_timeout;
  o.stall_timeout_s = http_stall_timeout;
  return o;
}

std::expected<Settings, std::string> load_settings(const std::map<std::string, std::string>& env) {
  Settings s;
  const std::string path = config_path(env);
  const bool explicit_path = env.contains("QELTO_TOOLS_CONFIG") && !env.at("QELTO_TOOLS_CONFIG").empty();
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

const Settings& settings() { return installed(); }

void install_settings(Settings s) { installed() = std::move(s); }

}  // namespace qelto_tools_lib
