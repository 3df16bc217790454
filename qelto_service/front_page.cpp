// Whether the service answers at all: its front page, whatever it says.

#include "qelto_service/exchange.hpp"
#include "qelto_service/qelto_service.hpp"

namespace qelto_service {

std::expected<long, Error> front_page_status(const ServiceConfig& config) {
  auto url = service_url(config, "https", "/");
  if (!url) return std::unexpected(std::move(url.error()));
  auto client = http::Client::create(config.http, /*cookie_jar=*/false);
  if (!client) return std::unexpected(client_error(std::move(client.error())));
  auto answer = client->get(*url);
  if (!answer) return std::unexpected(client_error(std::move(answer.error())));
  return answer->status;
}

}  // namespace qelto_service
