// The dashboard: the signed-in user's display name, and with it whether the session is alive.

#include <algorithm>
#include <string>
#include <variant>

#include "html_scraper/html_scraper.hpp"
#include "qelto_service/exchange.hpp"
#include "qelto_service/qelto_service.hpp"

namespace qelto_service {

namespace {

constexpr std::string_view DASHBOARD_PATH = "/admin/dashboard";
constexpr std::string_view USERNAME_SELECTOR = "span.username";

// What the HTTP layer refuses in a header value. The cookie goes in the jar, which would skip
// such a part silently; it is refused as a Cookie header of its own would be.
bool has_control_byte(std::string_view text) {
  return std::ranges::any_of(text, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

}  // namespace

std::expected<std::string, Error> dashboard_name(const ServiceConfig& config,
                                                 std::string_view cookie, std::string_view scheme) {
  auto url = service_url(config, scheme, DASHBOARD_PATH);
  if (!url) return std::unexpected(std::move(url.error()));
  auto client = http::Client::create(config.http, /*cookie_jar=*/true);
  if (!client) return std::unexpected(client_error(std::move(client.error())));

  // In the call's own jar the session stays with the service's host over every redirect (plain
  // HTTP to HTTPS included) and is never sent to another host; cookies this answer sets die with
  // the call.
  if (has_control_byte(cookie)) {
    return std::unexpected(
        Error{"builder error: invalid value for header Cookie", Error::Kind::Transport});
  }
  client->seed_session_cookies(cookie, config.host);
  auto answer = client->get(*url);
  if (!answer) return std::unexpected(client_error(std::move(answer.error())));
  if (!is_success(answer->status)) return std::unexpected(status_error(answer->status));
  if (answer->body_error) return std::unexpected(client_error(std::move(*answer->body_error)));

  auto name = html_scraper::first_inner_html(http::decode_text(*answer), USERNAME_SELECTOR);
  if (!name) {
    const bool selector = std::holds_alternative<html_scraper::InvalidSelector>(name.error().kind);
    return std::unexpected(Error{name.error().display(),
                                 selector ? Error::Kind::InvalidSelector : Error::Kind::Parse});
  }
  if (!*name) {
    return std::unexpected(Error{"no span.username on the page", Error::Kind::NoElement});
  }
  return std::move(**name);
}

}  // namespace qelto_service
