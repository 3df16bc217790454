#pragma once

// Helpers shared by the files of the HTTP layer; not part of its interface.

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "owned/owned.hpp"

namespace http {

using Url = qelto::owned<CURLU, curl_url_cleanup>;

// Upper-case hex digits, as percent-encoding writes them.
inline constexpr std::string_view HEX_DIGITS = "0123456789ABCDEF";

inline void append_percent_encoded(std::string& out, unsigned char c) {
  out += '%';
  out += HEX_DIGITS[c >> 4];
  out += HEX_DIGITS[c & 0x0F];
}

inline bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

inline std::string_view trim_ascii_whitespace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f";
  const std::size_t first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// A URL as a browser would send it: surrounding control characters and spaces dropped, tabs and
// line breaks removed, spaces, quotes, angle brackets and non-ASCII bytes percent-encoded.
std::string normalise_url_text(std::string_view text);

// The text parsed as an absolute URL of any scheme; null when it does not parse.
Url parse_url(const std::string& text);

// One part of a parsed URL; empty when the URL has none.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0);

// scheme://host[:port]/path of a URL, for error texts: user info, query and fragment left out.
// Empty when the text does not parse as a URL.
std::string url_for_messages(std::string_view url);

// libcurl's process-wide set-up, done once before the first handle is made.
void global_init();

// A libcurl share of connections, TLS sessions and DNS entries, with one lock per kind of data.
struct ConnectionCache::Impl {
  // Declared first so that they outlive the share: cleaning it up takes a lock.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  qelto::owned<CURLSH, curl_share_cleanup> share;  // null when it could not be set up

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept;
  static void unlock(CURL*, curl_lock_data data, void* user) noexcept;
};

}  // namespace http
