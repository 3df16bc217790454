/*
 * Decides whether a redirect hop may be followed by reducing both URLs to scheme, host and port. A
 * text that does not parse yields no origin, so it matches nothing, and a hop with such a text on
 * either side is refused. The checks go from parsing to scheme, downgrade and POST origin, and the
 * first that fails supplies the error text.
 */
#include "http/redirects.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <optional>
#include <string>

#include "http/http_internal.hpp"

namespace http {

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::optional<Origin> origin_of(std::string_view text) {
  const Url url = parse_url(std::string(text));
  if (!url) return std::nullopt;
  Origin o{ascii_lowercase(url_part(url.get(), CURLUPART_SCHEME)),
           ascii_lowercase(url_part(url.get(), CURLUPART_HOST)),
           url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (o.scheme.empty() || o.host.empty()) return std::nullopt;
  return o;
}

}  // namespace

bool same_origin(std::string_view a, std::string_view b) {
  const auto x = origin_of(a);
  const auto y = origin_of(b);
  return x && y && *x == *y;
}

std::expected<std::string, std::string> check_redirect(std::string_view from, std::string_view to,
                                                       bool post) {
  const auto source = origin_of(from);
  const auto target = origin_of(to);
  std::string shown = url_for_messages(to);
  if (shown.empty()) shown = "(an address that does not parse)";
  if (!source || !target) {
    return std::unexpected(fmt::format("redirect to an unusable address refused: {}", shown));
  }
  if (target->scheme != "http" && target->scheme != "https") {
    return std::unexpected(
        fmt::format("redirect to a {} address refused: {}", target->scheme, shown));
  }
  if (source->scheme == "https" && target->scheme == "http") {
    return std::unexpected(fmt::format("redirect from HTTPS to plain HTTP refused: {}", shown));
  }
  if (post && !(*source == *target)) {
    return std::unexpected(fmt::format("redirect of a POST to another origin refused: {}", shown));
  }
  return std::string(to);
}

}  // namespace http
