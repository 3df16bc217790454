// The settings view's commands: what is configured (never a secret, only whether one is set),
// the three checks of the values in the form, saving, and the restart that puts saved values in
// force. The settings in force never change while the process runs.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "commands/commands.hpp"
#include "http/http.hpp"
#include "openai/openai.hpp"
#include "qelto_service/qelto_service.hpp"
#include "settings/save.hpp"
#include "settings/secret_binding.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"
#include "text/text.hpp"

namespace qelto_tools_lib::commands {

namespace {

// The settings as configured: those in force, or what was saved since.
Settings configured(CommandContext& ctx) {
  std::lock_guard lock(ctx.saved.mutex);
  return ctx.saved.settings ? *ctx.saved.settings : ctx.settings;
}

std::string_view kind_name(SettingKind kind) {
  switch (kind) {
    case SettingKind::Text:
      return "text";
    case SettingKind::Host:
      return "host";
    case SettingKind::HostOrPath:
      return "host_or_path";
    case SettingKind::Secret:
      return "secret";
    case SettingKind::Port:
      return "port";
    case SettingKind::Seconds:
      return "seconds";
    case SettingKind::Mebibytes:
      return "mebibytes";
    case SettingKind::TextList:
      return "list";
    case SettingKind::Choice:
      return "choice";
  }
  return "text";
}

std::string_view group_name(SettingGroup group) {
  switch (group) {
    case SettingGroup::Service:
      return "service";
    case SettingGroup::Database:
      return "database";
    case SettingGroup::Ai:
      return "ai";
    case SettingGroup::Advanced:
      return "advanced";
  }
  return "advanced";
}

std::string_view source_name(SettingSource source) {
  switch (source) {
    case SettingSource::Default:
      return "default";
    case SettingSource::File:
      return "file";
    case SettingSource::Keyring:
      return "keyring";
    case SettingSource::Environment:
      return "environment";
  }
  return "default";
}

Json value_json(const Settings& s, const SettingKey& key) {
  return std::visit([&](auto member) { return Json(s.*member); }, key.member);
}

std::string trimmed(std::string_view v) {
  return std::string(text::trim_ascii(v, " \t"));
}

// A field's value as the page sends it: text for every input, a list of lines for a list. Hosts,
// numbers and list items lose surrounding blanks; other texts are kept as typed.
RawSetting raw_from_form(SettingKind kind, const Json& v) {
  RawSetting raw;
  if (v.is_number_integer()) raw.integer = v.get<int64_t>();
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    const bool blank_insensitive = kind == SettingKind::Host || kind == SettingKind::HostOrPath;
    raw = raw_setting_from_text(kind, blank_insensitive ? trimmed(text) : text);
  }
  if (v.is_array()) {
    std::vector<std::string> items;
    for (const auto& item : v) {
      if (!item.is_string()) return {};
      if (auto t = trimmed(item.get_ref<const std::string&>()); !t.empty()) items.push_back(t);
    }
    raw.list = std::move(items);
  }
  return raw;
}

struct Form {
  Settings next;
  std::map<std::string, SecretChange, std::less<>> secrets;
};

// The configured settings with the form's values over them. A key set by the environment keeps
// its value whatever the form says; a key the form leaves out keeps its value; a secret left
// empty keeps the stored one. Every faulty field is named in the error.
std::expected<Form, std::string> read_form(const Settings& base, const Json& values,
                                           const std::vector<std::string>& clear) {
  Form form{base, {}};
  std::vector<std::string> errors;
  for (const auto& key : setting_keys()) {
    if (base.source(key.name) == SettingSource::Environment) continue;
    const auto it = values.find(key.name);
    if (key.kind == SettingKind::Secret) {
      std::string& secret = form.next.*std::get<std::string Settings::*>(key.member);
      if (std::find(clear.begin(), clear.end(), key.name) != clear.end()) {
        secret.clear();
        form.secrets[std::string(key.name)] = SecretChange::Clear;
      }
      if (it == values.end() || it->is_null()) continue;
      if (!it->is_string()) {
        errors.push_back(fmt::format("{}必须是文本", key.shown_name()));
      } else if (!it->get_ref<const std::string&>().empty()) {
        secret = it->get<std::string>();
        form.secrets[std::string(key.name)] = SecretChange::Replace;
      }
      continue;
    }
    if (it == values.end()) continue;
    if (auto r = assign_setting_from_view(form.next, key, raw_from_form(key.kind, *it)); !r) {
      errors.push_back(std::move(r.error()));
    }
  }
  if (!errors.empty()) return std::unexpected(fmt::format("{}", fmt::join(errors, "；")));
  return form;
}

// The settings a check uses: the form's over the configured ones. `refused` is set when the form
// would send the stored `secret` to another address than the one it was saved for: the check
// then asks for it instead and sends nothing.
struct CheckSettings {
  Settings next;
  std::optional<std::string_view> refused;
};
std::expected<CheckSettings, std::string> form_settings(CommandContext& ctx, const Json& values,
                                                        const std::vector<std::string>& clear,
                                                        std::string_view secret) {
  const Settings base = configured(ctx);
  auto form = read_form(base, values, clear);
  if (!form) return std::unexpected("设置有误: " + form.error());
  auto refused = refused_secret(base, form->next, form->secrets, secret);
  return CheckSettings{std::move(form->next), refused};
}

}  // namespace

CommandResult get_settings(CommandContext& ctx) {
  const Settings& in_force = ctx.settings;
  const Settings now = configured(ctx);
  bool pending = false;
  {
    std::lock_guard lock(ctx.saved.mutex);
    pending = ctx.saved.settings.has_value();
  }
  Json keys = Json::array();
  for (const auto& key : setting_keys()) {
    Json k = Json::object();
    k["key"] = key.name;
    k["label"] = key.shown_name();
    k["group"] = group_name(key.group);
    k["kind"] = kind_name(key.kind);
    k["source"] = source_name(now.source(key.name));
    k["env"] = setting_env_name(key.name);
    if (!key.choices.empty())
      k["choices"] = Json(std::vector<std::string>(key.choices.begin(), key.choices.end()));
    if (key.kind == SettingKind::Secret) {
      k["set"] = !(now.*std::get<std::string Settings::*>(key.member)).empty();
    } else {
      k["value"] = value_json(now, key);
    }
    // Saved, but not yet in force.
    k["pending"] = !same_setting(now, in_force, key);
    keys.push_back(std::move(k));
  }
  Json r = Json::object();
  r["file"] = now.file;
  r["configured"] = in_force.configured();
  r["restart_pending"] = pending;
  r["keys"] = std::move(keys);
  return r;
}

CommandResult save_settings(CommandContext& ctx, const Json& values,
                            const std::vector<std::string>& clear) {
  std::lock_guard one_at_a_time(ctx.saved.one_at_a_time);
  const Settings current = configured(ctx);
  auto form = read_form(current, values, clear);
  if (!form) return std::unexpected("设置有误: " + form.error());
  // A stored secret is not saved for a new address: the user types it again. (One set by the
  // environment is not saved at all.)
  std::vector<std::string_view> refused;
  for (const std::string_view key : {"db_password", "ai_api_key"}) {
    if (current.source(key) == SettingSource::Environment) continue;
    if (auto r = refused_secret(current, form->next, form->secrets, key)) refused.push_back(*r);
  }
  if (!refused.empty()) return std::unexpected(fmt::format("{}", fmt::join(refused, "；")));
  auto result = qelto_tools_lib::save_settings(current, form->next, form->secrets);
  if (!result) return std::unexpected("保存设置失败: " + result.error());
  {
    std::lock_guard lock(ctx.saved.mutex);
    ctx.saved.settings = std::move(result->saved);
  }
  Json r = Json::object();
  r["secrets_in_file"] = result->secrets_in_file;
  r["file"] = current.file;
  return r;
}

CommandResult check_service_connection(CommandContext& ctx, const Json& values,
                                       const std::vector<std::string>& clear) {
  auto form = form_settings(ctx, values, clear, {});
  if (!form) return std::unexpected(std::move(form.error()));
  const Settings* s = &form->next;
  if (s->service_host.empty()) return std::unexpected(std::string("服务地址未设置"));
  auto status = qelto_service::front_page_status({s->service_host, s->http_options()});
  if (!status) return std::unexpected("无法连接服务: " + status.error().message);
  const std::string_view phrase = http::reason_phrase(*status);
  return Json(fmt::format("服务可以访问: HTTP {}{}{}", *status, phrase.empty() ? "" : " ", phrase));
}

CommandResult check_database_connection(CommandContext& ctx, const Json& values,
                                        const std::vector<std::string>& clear) {
  auto form = form_settings(ctx, values, clear, "db_password");
  if (!form) return std::unexpected(std::move(form.error()));
  const Settings* s = &form->next;
  if (s->db_host.empty()) return std::unexpected(std::string("数据库地址未设置"));
  if (form->refused) return std::unexpected(std::string(*form->refused));
  auto conn = store::open_store(*s);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto r = store::check_connection(*conn); !r) {
    return std::unexpected("数据库查询失败: " + r.error());
  }
  return Json("数据库连接成功");
}

CommandResult check_ai_endpoint(CommandContext& ctx, const Json& values,
                                const std::vector<std::string>& clear) {
  auto form = form_settings(ctx, values, clear, "ai_api_key");
  if (!form) return std::unexpected(std::move(form.error()));
  const Settings* s = &form->next;
  if (s->ai_host.empty()) return std::unexpected(std::string("AI 地址未设置"));
  if (form->refused) return std::unexpected(std::string(*form->refused));
  const openai::AiConfig config{s->ai_host, s->ai_api_key, s->ai_model, s->http_options()};
  auto answer = openai::ask_openai(config, "ping", "Answer with the single word OK.");
  if (!answer) return std::unexpected("AI 接口请求失败: " + answer.error().message);
  if (*answer == openai::NO_RESPONSE) {
    return Json("AI 接口有应答，格式正确，但没有给出回答 (choices 为空)");
  }
  return Json("AI 接口可用，收到了格式正确的回答");
}

}  // namespace qelto_tools_lib::commands
