/*
 * Turns a request path into the key of a compiled-in asset and that key into a content type. The
 * web view's scheme handler first calls resolve_asset, which decodes the path and tries candidate
 * keys against the caller's predicate, then passes the key found to content_type_for. No state is
 * kept between calls; the one shared piece is a constant extension table.
 */
#include "app/assets.hpp"

#include <array>
#include <utility>

#include "http/http.hpp"
#include "text/text.hpp"

namespace qelto_tools_lib::app {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

constexpr std::array<TypeEntry, 18> CONTENT_TYPES{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
}};

}  // namespace

std::string percent_decode_lossy(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a cut-off "%2" at the end is copied as it stands.
    // "%41" gives 4 * 16 + 1 = 65, the byte 'A'.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hex_value(s[i + 1]);
      const int l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    bytes.push_back(s[i]);
  }

  // Decoding to UTF-8 waits until all bytes are gathered, because one character may be spread over
  // several escapes, as in "%C3%A9".
  return text::decode_utf8_lossy(bytes);
}

std::optional<std::string> resolve_asset(std::string_view request_path,
                                         const std::function<bool(const std::string&)>& exists) {
  // One trailing slash goes before decoding, so "/docs/" and "/docs" give the same key, and "/"
  // becomes empty and means index.html.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode_lossy(request_path);
  std::string key = path.empty() ? "index.html" : (path.starts_with('/') ? path.substr(1) : path);

  // The order decides: an exact key wins over a page of that name, then a directory's index. The
  // last candidate answers unknown paths with the start page, so a misspelt asset name yields HTML
  // rather than an error.
  for (const std::string& candidate :
       {key, key + ".html", key + "/index.html", std::string("index.html")}) {
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
  // The dot is sought in the last path segment alone; otherwise "v1.2/readme" would get the
  // extension "2/readme".
  const auto slash = key.rfind('/');
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot + 1));
    for (auto& c : ext) {
      // The table holds lower-case extensions, so "PNG" must be folded to "png" to match.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& e : CONTENT_TYPES) {
      if (e.ext == ext) return e.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace qelto_tools_lib::app
