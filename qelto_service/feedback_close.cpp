// Feedback and close: one form POST each to the service's work-order update endpoint.

#include <string>

#include "qelto_service/exchange.hpp"
#include "qelto_service/qelto_service.hpp"
#include "text/text.hpp"

namespace qelto_service {

namespace {

constexpr std::string_view UPDATE_PATH = "/admin/workorder/ajax_update";

std::expected<UpdateAnswer, Error> post_update(const ServiceConfig& config,
                                               std::string_view cookie_text,
                                               const http::Fields& fields) {
  auto client = http::Client::create(config.http, /*cookie_jar=*/true);
  if (!client) return std::unexpected(client_error(std::move(client.error())));
  client->seed_session_cookies(cookie_text, config.host);

  const std::string url = "https://" + config.host + std::string(UPDATE_PATH);
  auto response = client->post_form(url, fields);
  if (!response) return std::unexpected(client_error(std::move(response.error())));
  // The service answers an error page with a non-2xx status; counting that as done would mark
  // the work order fed back or closed although the service refused it.
  if (!is_success(response->status)) return std::unexpected(status_error(response->status));
  if (response->body_error) return std::unexpected(client_error(std::move(*response->body_error)));
  return UpdateAnswer{text::decode_utf8_lossy(response->body),
                      http::url_path(response->url) != UPDATE_PATH};
}

}  // namespace

std::expected<UpdateAnswer, Error> feedback(const ServiceConfig& config,
                                            std::string_view cookie_text, std::string_view message,
                                            std::string_view code) {
  return post_update(config, cookie_text,
                     {{"message", std::string(message)},
                      {"input_file[]", ""},
                      {"id", std::string(code)},
                      {"act", "confirm_feedback"}});
}

std::expected<UpdateAnswer, Error> close(const ServiceConfig& config, std::string_view cookie_text,
                                         std::string_view code) {
  return post_update(config, cookie_text, {{"id", std::string(code)}, {"act", "close_workorder"}});
}

}  // namespace qelto_service
