#pragma once

// Client of the remote work-order service: the update endpoint (feedback and close) and the
// service's short JSON answer record.

#include <expected>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace qelto_service {

// Where the service is and how to reach it; filled by the caller from its settings.
struct ServiceConfig {
  std::string host;  // host name (optionally host:port); URLs are "https://" + host + path
  http::Options http;
};

// The service's answer to an ajax call: a JSON object with one text member "msg"; other members
// are ignored. The one reader of such answers: login's verdict and ticket creation's alike.
struct ApiResponse {
  std::string msg;

  // Fails with the parser's message when the text is not JSON, not an object, or its "msg" is
  // missing, not a text, or present twice (refused, not picked: see the definition).
  static std::expected<ApiResponse, std::string> parse(std::string_view text);
};

// The service's answer to an update, whatever it says.
struct UpdateAnswer {
  std::string body;  // UTF-8, invalid bytes replaced
  // A redirect led away from the update endpoint: the final URL's path is another one (a login
  // page, say). The answer then tells nothing about the update itself.
  bool redirected = false;
};

// Posts the handling text of a work order to the update endpoint with act=confirm_feedback.
// Completes with the answer when the final status is 2xx. Fails with the HTTP client's error text
// when the request cannot be built or sent, its redirects exceed the limit, the body cannot be
// read, or the final status is not 2xx (then the text names the status).
std::expected<UpdateAnswer, http::Error> feedback(const ServiceConfig& config,
                                                  std::string_view cookie_text,
                                                  std::string_view message, std::string_view code);

// Closes a work order (act=close_workorder); results as for feedback.
std::expected<UpdateAnswer, http::Error> close(const ServiceConfig& config,
                                               std::string_view cookie_text, std::string_view code);

}  // namespace qelto_service
