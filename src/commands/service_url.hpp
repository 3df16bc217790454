#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "http.hpp"
#include "settings/settings.hpp"

namespace qelto_tools_lib::commands {

// scheme + "://" + service_host + path, or a client error when the host is not configured.
inline std::expected<std::string, qelto::http::Error> service_url(std::string_view scheme,
                                                                  std::string_view path) {
  const std::string& host = settings().service_host;
  if (host.empty()) {
    return std::unexpected(qelto::http::Error{"the service_host setting is not set"});
  }
  return std::string(scheme) + "://" + host + std::string(path);
}

}  // namespace qelto_tools_lib::commands
