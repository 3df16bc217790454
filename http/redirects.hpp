#pragma once

// Where a redirect may lead. The client follows redirects itself, one hop at a time, and asks
// here before each hop:
// - a request that reached HTTPS never goes on to plain HTTP (the session cookie, a password or
//   a key would cross the network in clear text);
// - a POST stays on the origin (scheme, host, port) it was sent to: its form may hold a password
//   and a redirect must not hand it to another server;
// - only http and https are followed.

#include <expected>
#include <string>
#include <string_view>

namespace http {

// Scheme, host (case-insensitive) and port (the scheme's default when none is named) agree.
// Texts that do not parse never agree.
bool same_origin(std::string_view a, std::string_view b);

// The URL to request next when `from` was redirected to `to` (absolute, as libcurl resolved
// it), or the error text naming the refused address. `post`: the request started as a POST.
std::expected<std::string, std::string> check_redirect(std::string_view from, std::string_view to,
                                                       bool post);

}  // namespace http
