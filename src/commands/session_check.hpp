#pragma once

// Whether the service still knows the session, and the greeting: the dashboard exchange, with
// the failure texts of the commands.

#include <expected>
#include <string>
#include <string_view>

#include "qelto_service/qelto_service.hpp"

namespace qelto_tools_lib::commands {

// The failure text of a command whose session the service no longer knows.
inline constexpr std::string_view SESSION_EXPIRED = "登录已过期，请重新登录";

// Fetches the dashboard over HTTPS with this cookie. The session is alive when the page holds a
// "span.username"; a page without one fails with SESSION_EXPIRED; a request that fails (not
// sent, a non-2xx status, an unreadable body) fails with the greeting command's own text.
// `service` may carry a batch run's connection cache, so that its checks reuse its connection.
std::expected<void, std::string> check_session(const qelto_service::ServiceConfig& service,
                                               const std::string& cookie);

}  // namespace qelto_tools_lib::commands
