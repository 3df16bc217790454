/*
 * Decides whether a redirect may be followed by reducing both addresses to scheme, host and port
 * and comparing these. Both public functions go through origin_of, which parses with libcurl's URL
 * API and yields nothing for text it cannot use. No state is kept between calls.
 */
#include "http/redirects.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "http/http_internal.hpp"
#include "owned/owned.hpp"

namespace http {

namespace {

using Url = qelto::owned<CURLU, curl_url_cleanup>;
using CurlString = qelto::owned<char, curl_free>;

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Copies one URL part out of libcurl's allocation, which CurlString then frees. A failed lookup
// and an absent part both come back as an empty string.
std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  CurlString owned(raw);
  return std::string(owned.get());
}

std::optional<Origin> origin_of(std::string_view text) {
  Url url(curl_url());
  const std::string copy(text);
  // CURLU_NON_SUPPORT_SCHEME lets other schemes parse too, so that check_redirect can name the
  // scheme it refuses.
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  // CURLU_DEFAULT_PORT fills in a port left out of the text, so an https address without one
  // equals the same address with 443.
  Origin o{part(url.get(), CURLUPART_SCHEME), part(url.get(), CURLUPART_HOST),
           part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  std::ranges::transform(o.scheme, o.scheme.begin(),
                         [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  std::ranges::transform(o.host, o.host.begin(),
                         [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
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
  // The scheme counts as well: a POST from http to https on the same host is refused, since scheme
  // and default port (80 against 443) differ.
  if (post && !(*source == *target)) {
    return std::unexpected(fmt::format("redirect of a POST to another origin refused: {}", shown));
  }
  return std::string(to);
}

}  // namespace http
