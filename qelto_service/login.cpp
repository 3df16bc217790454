// Login: the form POST of a user's name and password, and what its answer brought.

#include <algorithm>
#include <string>

#include "qelto_service/exchange.hpp"
#include "qelto_service/qelto_service.hpp"

namespace qelto_service {

namespace {

constexpr std::string_view LOGIN_PATH = "/user/ajax_login";
// The message of a non-2xx answer whose body could not be read.
constexpr std::string_view UNREADABLE_ERROR_ANSWER = "无法读取API错误响应";

// Only a value of visible ASCII and tabs is kept as the session cookie.
bool usable_cookie(std::string_view value) {
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::expected<ApiResponse, Error> read_verdict(const http::Response& answer) {
  if (answer.body_error) return std::unexpected(client_error(*answer.body_error));
  auto verdict = ApiResponse::parse(http::decode_text(answer));
  if (!verdict) return std::unexpected(Error{std::move(verdict.error()), Error::Kind::Decode});
  return std::move(*verdict);
}

}  // namespace

std::expected<LoginAnswer, Error> login(const ServiceConfig& config, std::string_view username,
                                        std::string_view password) {
  auto url = service_url(config, "https", LOGIN_PATH);
  if (!url) return std::unexpected(std::move(url.error()));
  auto client = http::Client::create(config.http, /*cookie_jar=*/true);
  if (!client) return std::unexpected(client_error(std::move(client.error())));

  auto answer = client->post_form(
      *url, {{"username", std::string(username)}, {"password", std::string(password)}});
  if (!answer) return std::unexpected(client_error(std::move(answer.error())));

  if (!is_success(answer->status)) {
    std::string body =
        answer->body_error ? std::string(UNREADABLE_ERROR_ANSWER) : http::decode_text(*answer);
    return std::unexpected(Error{std::move(body), Error::Kind::Status, answer->status});
  }

  LoginAnswer result{.cookie = std::nullopt, .verdict = read_verdict(*answer)};
  if (auto cookie = answer->header("set-cookie"); cookie && usable_cookie(*cookie)) {
    result.cookie = std::move(*cookie);
  }
  return result;
}

}  // namespace qelto_service
