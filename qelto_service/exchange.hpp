#pragma once

// Pieces every exchange with the service is made of; not part of the module's interface.

#include <expected>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "qelto_service/qelto_service.hpp"

namespace qelto_service {

// The HTTP client's failure as the service layer's: Body and Status stay what they are, every
// failure before an answer (building the request included) is Transport.
Error client_error(http::Error error);

// A non-2xx final status, with the HTTP layer's text naming it.
Error status_error(long status);

// scheme + "://" + host + path, or Transport when no host is configured.
std::expected<std::string, Error> service_url(const ServiceConfig& config, std::string_view scheme,
                                              std::string_view path);

}  // namespace qelto_service
