// URL texts: the browser-like clean-up before parsing, and the parts shown in error texts.

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "http/http.hpp"
#include "http/http_internal.hpp"
#include "owned/owned.hpp"

namespace http {

std::string normalise_url_text(std::string_view text) {
  // Without the unsigned cast, a UTF-8 byte such as 0xC3 is negative where char is signed and
  // would be stripped as a control character.
  auto strip = [](char ch) { return static_cast<unsigned char>(ch) <= 0x20; };
  while (!text.empty() && strip(text.front())) text.remove_prefix(1);
  while (!text.empty() && strip(text.back())) text.remove_suffix(1);
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // A percent sign passes unchanged, so existing escapes are not encoded twice: "/a b%20c"
    // becomes "/a%20b%20c".
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`') {
      append_percent_encoded(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

Url parse_url(const std::string& text) {
  Url url(curl_url());
  // CURLU_NON_SUPPORT_SCHEME accepts schemes libcurl cannot fetch, which lets check_redirect name
  // the scheme it refuses.
  if (url &&
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    url.reset();
  }
  return url;
}

std::string url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  // libcurl allocated raw, so curl_free must release it; the owner does this after the copy, even
  // if copying throws.
  const qelto::owned<char, curl_free> owned(raw);
  return std::string(owned.get());
}

std::string url_for_messages(std::string_view text) {
  if (text.empty()) return {};
  const Url url = parse_url(normalise_url_text(text));
  if (!url) return {};
  std::string out =
      url_part(url.get(), CURLUPART_SCHEME) + "://" + url_part(url.get(), CURLUPART_HOST);
  const std::string port = url_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  if (!port.empty()) out += ":" + port;
  out += url_part(url.get(), CURLUPART_PATH);
  return out;
}

std::string url_path(std::string_view text) {
  const Url url = parse_url(normalise_url_text(text));
  if (!url) return {};
  return url_part(url.get(), CURLUPART_PATH);
}

}  // namespace http
