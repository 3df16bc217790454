#include "commands/session_check.hpp"

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "http/http.hpp"

namespace qelto_tools_lib::commands {

namespace {

// "404 Not Found"; a code without a standard phrase keeps only a marker.
std::string status_with_phrase(long status) {
  auto phrase = http::reason_phrase(status);
  return phrase.empty() ? fmt::format("{} <unknown status code>", status)
                        : fmt::format("{} {}", status, phrase);
}

// The greeting's failure text for a failed dashboard exchange.
std::string dashboard_failure(const qelto_service::Error& e) {
  using Kind = qelto_service::Error::Kind;
  switch (e.kind) {
    case Kind::Status:
      return "请求失败，状态码: " + status_with_phrase(e.status);
    case Kind::Body:
      return "读取响应失败: " + e.message;
    case Kind::InvalidSelector:
      return "无效的选择器";
    case Kind::Parse:
      return "解析页面失败: " + e.message;
    case Kind::NoElement:
      return "未找到指定的元素";
    case Kind::Transport:
    case Kind::Decode:
      break;
  }
  return "请求失败: " + e.message;
}

}  // namespace

std::expected<void, std::string> check_session(const qelto_service::ServiceConfig& service,
                                               const std::string& cookie) {
  // Over HTTPS only: this check runs before every feedback and close, and the session must not
  // cross the network in clear text each time.
  auto name = qelto_service::dashboard_name(service, cookie, "https");
  if (name) return {};
  if (name.error().kind == qelto_service::Error::Kind::NoElement) {
    return std::unexpected(std::string(SESSION_EXPIRED));
  }
  return std::unexpected(dashboard_failure(name.error()));
}

// The greeting goes over plain HTTP, as the service names its dashboard's address.
CommandResult get_dashboard_username(CommandContext& ctx) {
  auto cookie = ctx.session.require_cookie();
  if (!cookie) return std::unexpected(cookie.error());
  auto name = qelto_service::dashboard_name(ctx.service(), *cookie, "http");
  if (!name) return std::unexpected(dashboard_failure(name.error()));
  return Json(std::move(*name));
}

}  // namespace qelto_tools_lib::commands
