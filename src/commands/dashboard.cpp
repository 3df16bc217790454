#include <fmt/format.h>

#include <variant>

#include "commands/commands.hpp"
#include "commands/service_url.hpp"
#include "commands/session_check.hpp"
#include "html_scraper/html_scraper.hpp"
#include "http/http.hpp"
#include "session/session.hpp"

namespace qelto_tools_lib::commands {

namespace {

// "404 Not Found"; a code without a standard phrase keeps only a marker.
std::string status_with_phrase(long status) {
  auto phrase = http::reason_phrase(status);
  return phrase.empty() ? fmt::format("{} <unknown status code>", status)
                        : fmt::format("{} {}", status, phrase);
}

}  // namespace

std::expected<std::string, DashboardFailure> dashboard_name(const std::string& cookie,
                                                            const http::Options& options) {
  auto fail = [](std::string text) { return std::unexpected(DashboardFailure{std::move(text)}); };
  auto url = service_url("http", "/admin/dashboard");
  if (!url) return fail("请求失败: " + url.error().message);
  auto client = http::Client::create(options, /*cookie_jar=*/false);
  if (!client) return fail("请求失败: " + client.error().message);

  // The stored text goes out unchanged as the Cookie header; this answer's cookies are not kept.
  auto answer = client->get(*url, {{"Cookie", cookie}});
  if (!answer) return fail("请求失败: " + answer.error().message);
  if (answer->status < 200 || answer->status > 299) {
    return fail("请求失败，状态码: " + status_with_phrase(answer->status));
  }
  if (answer->body_error) return fail("读取响应失败: " + answer->body_error->message);

  auto name = html_scraper::first_inner_html(http::decode_text(*answer), "span.username");
  if (!name) {
    // Only a selector that does not compile is "无效的选择器"; a page refused by the scraper
    // (nested too deep to parse in reasonable time) is told as such.
    if (std::holds_alternative<html_scraper::InvalidSelector>(name.error().kind)) {
      return fail("无效的选择器");
    }
    return fail("解析页面失败: " + name.error().display());
  }
  if (!*name) return std::unexpected(DashboardFailure{"未找到指定的元素", /*no_element=*/true});
  return std::move(**name);
}

std::expected<void, std::string> check_session(const std::string& cookie,
                                               const http::Options& options) {
  auto name = dashboard_name(cookie, options);
  if (name) return {};
  if (name.error().no_element) return std::unexpected(std::string(SESSION_EXPIRED));
  return std::unexpected(std::move(name.error().text));
}

std::expected<void, std::string> check_session(const std::string& cookie) {
  return check_session(cookie, settings().http_options());
}

CommandResult get_dashboard_username() {
  auto cookie = require_cookie();
  if (!cookie) return std::unexpected(cookie.error());
  auto name = dashboard_name(*cookie, settings().http_options());
  if (!name) return std::unexpected(std::move(name.error().text));
  return Json(std::move(*name));
}

}  // namespace qelto_tools_lib::commands
