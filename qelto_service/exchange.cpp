// The status test and the error mapping that every exchange with the service shares.

#include "qelto_service/exchange.hpp"

#include <utility>

namespace qelto_service {

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

Error client_error(http::Error error) {
  switch (error.kind) {
    case http::Error::Kind::Body:
      return Error{std::move(error.message), Error::Kind::Body};
    case http::Error::Kind::Status:
      return Error{std::move(error.message), Error::Kind::Status};
    case http::Error::Kind::Build:
    case http::Error::Kind::Transport:
      break;
  }
  return Error{std::move(error.message), Error::Kind::Transport};
}

Error status_error(long status) {
  return Error{http::status_error_text(status), Error::Kind::Status, status};
}

std::expected<std::string, Error> service_url(const ServiceConfig& config, std::string_view scheme,
                                              std::string_view path) {
  if (config.host.empty()) {
    return std::unexpected(Error{"the service_host setting is not set", Error::Kind::Transport});
  }
  return std::string(scheme) + "://" + config.host + std::string(path);
}

}  // namespace qelto_service
