#include <fmt/format.h>

#include <algorithm>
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
                                                            const http::Options& options,
                                                            std::string_view scheme) {
  auto fail = [](std::string text) { return std::unexpected(DashboardFailure{std::move(text)}); };
  auto url = service_url(scheme, "/admin/dashboard");
  if (!url) return fail("请求失败: " + url.error().message);
  auto client = http::Client::create(options, /*cookie_jar=*/true);
  if (!client) return fail("请求失败: " + client.error().message);

  // The session goes in the call's own jar, as feedback and close carry it: it stays with the
  // service's host over every redirect (plain HTTP to HTTPS included) and is never sent to
  // another host. The jar dies with the call; cookies set by this answer are not kept.
  // A text that could not travel as a header value (a line break in it) is refused before
  // anything is sent, as it would be as a header of its own.
  const bool control_byte = std::ranges::any_of(cookie, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
  if (control_byte) return fail("请求失败: builder error: invalid value for header Cookie");
  client->seed_session_cookies(cookie, settings().service_host);
  auto answer = client->get(*url);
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
  // Over HTTPS only: this check runs before every feedback and close, and the session must not
  // cross the network in clear text each time.
  auto name = dashboard_name(cookie, options, "https");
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
  auto name = dashboard_name(*cookie, settings().http_options(), "http");
  if (!name) return std::unexpected(std::move(name.error().text));
  return Json(std::move(*name));
}

}  // namespace qelto_tools_lib::commands
