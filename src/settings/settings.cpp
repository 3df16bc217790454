// The settings keys: the table of them and the rules each kind of value follows.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <variant>

#include "settings/settings.hpp"
#include "text/text.hpp"

namespace qelto_tools_lib {

namespace {

using G = SettingGroup;
// KEYS keeps a span over this array, so it needs static storage. The order here is also the order
// in which error messages list the choices.
constexpr std::string_view SSL_MODES[] = {"disable", "prefer", "require", "verify-full"};

// The kind of a row must fit the type of its member: store() picks the variant alternative by
// kind, so a Port row pointing at a string member would throw std::bad_variant_access. The row
// order is the order in which start-up applies variables and saving writes the file. Rows without
// a group fall under Advanced.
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
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters;
    // the cast lets UTF-8 names through.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || u == 0x7f) {
      return false;
    }
  }
  return true;
}

// Looser than is_host once the leading slash is there: spaces, '@' and further slashes are
// allowed, and only control characters are refused.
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

// The ranges in these texts repeat the limits in store(), so the two must change together. The
// Choice texts are only a lead-in, as the permitted values depend on the key.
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
      // Either form is enough: "localhost" passes as a host, and "/var/run/postgresql" fails
      // is_host but passes as a folder.
      if (key.kind == SettingKind::HostOrPath && !is_host(*raw.text) &&
          !is_socket_folder(*raw.text)) {
        return false;
      }
      s.*std::get<std::string Settings::*>(key.member) = *raw.text;
      return true;
    case SettingKind::Port:
    case SettingKind::Seconds:
    case SettingKind::Mebibytes: {
      // Zero is refused for a port but valid for the other two kinds, where it switches the limit
      // off.
      const int64_t low = key.kind == SettingKind::Port ? 1 : 0;
      const int64_t high = key.kind == SettingKind::Port      ? 65535
                           : key.kind == SettingKind::Seconds ? 86400
                                                              : 4096;
      // The range is checked in 64 bits before the cast, so 4294967297 is refused instead of being
      // cut down to 1.
      if (!raw.integer || *raw.integer < low || *raw.integer > high) return false;
      s.*std::get<int Settings::*>(key.member) = static_cast<int>(*raw.integer);
      return true;
    }
    case SettingKind::TextList:
      if (!raw.list) return false;
      s.*std::get<std::vector<std::string> Settings::*>(key.member) = *raw.list;
      return true;
    case SettingKind::Choice:
      // The match is exact and case-sensitive: "Require" is refused.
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

// `v` without the spaces (only ' ') at either end.
std::string_view trim_spaces(std::string_view v) {
  return text::trim_ascii(v, " ");
}

// std::from_chars skips no leading whitespace, hence the trim. " 42 " gives 42; an empty text, a
// leading '+' or a number beyond int64_t gives nothing.
std::optional<int64_t> parse_integer(std::string_view v) {
  v = trim_spaces(v);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Comparing `p` with the end refuses trailing text: for "30s" parsing stops at the 's', so the
  // whole value is rejected instead of being read as 30.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

std::span<const SettingKey> setting_keys() {
  return KEYS;
}

// Matches the name exactly. The pointer leads into the static table, so it stays valid for the
// whole run and callers do not own it.
const SettingKey* find_setting_key(std::string_view name) {
  for (const auto& k : KEYS) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::string setting_env_name(std::string_view key) {
  std::string out = "QELTO_TOOLS_";
  // Only a to z are changed, independent of the locale; underscores and digits pass through as
  // they are.
  for (char c : key) out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// Only converts, without checking ranges. A number that does not parse leaves `integer` empty,
// which store() then refuses, so the caller gets the same message as for a value out of range.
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
        auto item = trim_spaces(rest.substr(0, comma));
        // Empty items are dropped: "a, ,b," gives "a" and "b". An empty text gives an empty list,
        // which is still a set value and so replaces an earlier list.
        if (!item.empty()) items.emplace_back(item);
        // Needed after the last item: npos + 1 wraps to 0, so remove_prefix would remove nothing
        // and the loop would never end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      raw.list = std::move(items);
      break;
    }
  }
  return raw;
}

// A refused port from the environment reads "environment variable QELTO_TOOLS_DB_PORT: key db_port
// must be an integer from 1 to 65535".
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

// The visitor gets the key's member pointer and applies it to both objects, so any member type
// with == works. save_settings compares with a default Settings this way to decide which keys to
// write.
bool same_setting(const Settings& a, const Settings& b, const SettingKey& key) {
  return std::visit([&](auto member) { return a.*member == b.*member; }, key.member);
}

http::Options Settings::http_options() const {
  http::Options o;
  o.ca_file = ca_file;
  o.connect_to = connect_to;
  o.connect_timeout_s = http_connect_timeout;
  o.stall_timeout_s = http_stall_timeout;
  // The cast has to come before the shift: the highest value, 4096 MiB, is 4294967296 bytes and
  // does not fit in a 32-bit int. The default of 32 gives 33554432, and 0 stays 0 for no limit.
  o.max_body_bytes = static_cast<std::size_t>(http_max_body_mb) << 20;
  return o;
}

// A missing entry means the default is in force, which is why saving erases the entry of a key
// that is back at its default.
SettingSource Settings::source(std::string_view key) const {
  auto it = sources.find(key);
  return it == sources.end() ? SettingSource::Default : it->second;
}

}  // namespace qelto_tools_lib
