#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/service_url.hpp"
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

CommandResult get_dashboard_username() {
  auto cookie = require_cookie();
  if (!cookie) return std::unexpected(cookie.error());

  auto url = service_url("http", "/admin/dashboard");
  if (!url) return std::unexpected("请求失败: " + url.error().message);
  auto client = http::Client::create(settings().http_options(), /*cookie_jar=*/false);
  if (!client) return std::unexpected("请求失败: " + client.error().message);

  // The stored text goes out unchanged as the Cookie header; this answer's cookies are not kept.
  auto answer = client->get(*url, {{"Cookie", *cookie}});
  if (!answer) return std::unexpected("请求失败: " + answer.error().message);
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected("请求失败，状态码: " + status_with_phrase(answer->status));
  }
  if (answer->body_error) return std::unexpected("读取响应失败: " + answer->body_error->message);

  auto name = html_scraper::first_inner_html(http::decode_text(*answer), "span.username");
  if (!name) {
    // Only a selector that does not compile is "无效的选择器"; a page refused by the scraper
    // (nested too deep to parse in reasonable time) is told as such.
    if (std::holds_alternative<html_scraper::InvalidSelector>(name.error().kind)) {
      return std::unexpected(std::string("无效的选择器"));
    }
    return std::unexpected("解析页面失败: " + name.error().display());
  }
  if (!*name) return std::unexpected(std::string("未找到指定的元素"));
  return Json(**name);
}

}  // namespace qelto_tools_lib::commands
