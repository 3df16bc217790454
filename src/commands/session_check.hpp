#pragma once

// Whether the service still knows the session: the dashboard exchange, with its own rules.

#include <expected>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace qelto_tools_lib::commands {

// The failure text of a command whose session the service no longer knows.
inline constexpr std::string_view SESSION_EXPIRED = "登录已过期，请重新登录";

// The user's display name on the service's dashboard: the inner HTML of its first
// "span.username", fetched over `scheme` ("http" for the greeting, whose address the service
// names; "https" for the session check) with the session in the call's cookie jar. `no_element`
// marks the one failure that means the page is not the dashboard of a signed-in user; `text` is
// the command's failure text in every case.
struct DashboardFailure {
  std::string text;
  bool no_element = false;
};
std::expected<std::string, DashboardFailure> dashboard_name(const std::string& cookie,
                                                            const http::Options& options,
                                                            std::string_view scheme);

// Fetches the dashboard over HTTPS with this cookie. The session is alive when the page holds a
// "span.username"; a page without one fails with SESSION_EXPIRED; a request that fails (not
// sent, a non-2xx status, an unreadable body) fails with the dashboard command's own text.
// `options` carry a batch run's connection cache, so that its checks reuse its connection.
std::expected<void, std::string> check_session(const std::string& cookie,
                                               const http::Options& options);
std::expected<void, std::string> check_session(const std::string& cookie);  // installed settings

}  // namespace qelto_tools_lib::commands
