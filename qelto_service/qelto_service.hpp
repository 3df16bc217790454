#pragma once

// Client of the remote work-order service: login, the dashboard, the update endpoint (feedback
// and close) and the service's short JSON answer record.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace qelto_service {

// Where the service is and how to reach it; filled by the caller from its settings.
struct ServiceConfig {
  std::string host;  // host name (optionally host:port); URLs are "https://" + host + path
  http::Options http;
};

// A failed exchange with the service. `message` is the text the user sees after the caller's
// prefix (the Chinese texts are the caller's); it never holds a cookie or a password.
struct Error {
  enum class Kind {
    Transport,        // no answer: not built or not sent (client, host, cookie, TLS, redirects)
    Status,           // the final answer's status is not 2xx; it is in `status`
    Body,             // the final answer's body could not be read: the HTTP client's text
    Decode,           // the answer is not the service's JSON record: ApiResponse::parse's text
    InvalidSelector,  // a page selector did not compile: the scraper's text
    Parse,            // the scraper refused the page: its display() text
    NoElement,        // the page lacks the element looked for: not a signed-in user's page
  };
  std::string message;
  Kind kind = Kind::Transport;
  long status = 0;  // with Kind::Status
};

// The one test of an answer's status for every exchange with the service: 200 to 299.
bool is_success(long status);

// The service's answer to an ajax call: a JSON object with one text member "msg"; other members
// are ignored. The one reader of such answers: login's verdict and ticket creation's alike.
struct ApiResponse {
  std::string msg;

  // Fails with the parser's message when the text is not JSON, not an object, or its "msg" is
  // missing, not a text, or present twice (refused, not picked: see the definition).
  static std::expected<ApiResponse, std::string> parse(std::string_view text);
};

// What the login answer brought when its status was 2xx.
struct LoginAnswer {
  // The answer's first Set-Cookie header value when it is usable as the session cookie (visible
  // ASCII and tabs only); kept even when the verdict fails.
  std::optional<std::string> cookie;
  // The service's verdict ("登录成功" or its refusal in `msg`), or why it could not be read:
  // Body (the HTTP client's text) or Decode (ApiResponse::parse's text).
  std::expected<ApiResponse, Error> verdict;
};

// Posts username and password as a form to https://{host}/user/ajax_login in a client with a
// cookie jar of its own. Fails before any verdict: Transport with the HTTP client's text (or "the
// service_host setting is not set" for an empty host), or Status for a non-2xx answer, whose
// message is then the answer's body as text (http::decode_text), or "无法读取API错误响应" when
// that body could not be read.
std::expected<LoginAnswer, Error> login(const ServiceConfig& config, std::string_view username,
                                        std::string_view password);

// The user's display name on the dashboard, {scheme}://{host}/admin/dashboard: the inner HTML
// of its first "span.username", fetched with the session cookie text seeded in the call's own jar
// (it stays with the service's host over every redirect and dies with the call). Fails with
// Transport (the HTTP client's text; "the service_host setting is not set" for an empty host;
// "builder error: invalid value for header Cookie" for a cookie text holding a control byte, and
// then nothing is sent), Status (message: http::status_error_text of it), Body, InvalidSelector,
// Parse, or NoElement when the page has no span.username: the service no longer knows the session.
std::expected<std::string, Error> dashboard_name(const ServiceConfig& config,
                                                 std::string_view cookie, std::string_view scheme);

// The status of the service's front page, https://{host}/, fetched without a cookie: that the
// service answers at all. Fails with Transport (the HTTP client's text; "the service_host setting
// is not set" for an empty host) when no answer came.
std::expected<long, Error> front_page_status(const ServiceConfig& config);

// The service's answer to an update, whatever it says.
struct UpdateAnswer {
  std::string body;  // UTF-8, invalid bytes replaced
  // A redirect led away from the update endpoint: the final URL's path is another one (a login
  // page, say). The answer then tells nothing about the update itself.
  bool redirected = false;
};

// Posts the handling text of a work order to the update endpoint with act=confirm_feedback.
// Completes with the answer when the final status is 2xx. Fails with the HTTP client's text as
// Transport (the request cannot be built or sent, its redirects exceed the limit) or Body (the
// body cannot be read), or as Status when the final status is not 2xx, with the
// http::status_error_text of it.
std::expected<UpdateAnswer, Error> feedback(const ServiceConfig& config,
                                            std::string_view cookie_text, std::string_view message,
                                            std::string_view code);

// Closes a work order (act=close_workorder); results as for feedback.
std::expected<UpdateAnswer, Error> close(const ServiceConfig& config, std::string_view cookie_text,
                                         std::string_view code);

}  // namespace qelto_service
