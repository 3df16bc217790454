#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "qelto_service/qelto_service.hpp"
#include "settings/settings.hpp"

namespace qelto_tools_lib::commands {

// scheme + "://" + service_host + path, or a client error when the host is not configured.
inline std::expected<std::string, http::Error> service_url(std::string_view scheme,
                                                           std::string_view path) {
  const std::string& host = settings().service_host;
  if (host.empty()) {
    return std::unexpected(http::Error{"the service_host setting is not set"});
  }
  return std::string(scheme) + "://" + host + std::string(path);
}

// Where the service is and how to reach it, from the installed settings.
inline qelto_service::ServiceConfig service_config() {
  return {settings().service_host, settings().http_options()};
}

}  // namespace qelto_tools_lib::commands
