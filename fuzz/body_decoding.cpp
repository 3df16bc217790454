// Body decoding: the byte-order mark, the Content-Type charset (through GLib's converters), the
// lossy UTF-8 reading and the Unicode white-space trim. Input: the Content-Type value, a line
// break, then the body.

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "text/text.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool valid_utf8(std::string_view s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) == TRUE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  http::Response response;
  if (newline != std::string_view::npos) {
    response.headers.emplace_back("Content-Type", std::string(input.substr(0, newline)));
    response.body = std::string(input.substr(newline + 1));
  } else {
    response.body = std::string(input);
  }

  // Every decoding gives well-formed UTF-8 (NUL bytes are kept, so validate piecewise).
  const std::string decoded = http::decode_text(response);
  const std::string lossy = text::decode_utf8_lossy(response.body);
  for (const std::string* s : {&decoded, &lossy}) {
    std::string_view rest = *s;
    while (!rest.empty()) {
      const std::size_t nul = rest.find('\0');
      require(valid_utf8(rest.substr(0, nul)));
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
  }
  // Valid UTF-8 comes through the lossy reading unchanged.
  if (valid_utf8(response.body)) require(lossy == response.body);

  // The trim gives a part of its input, and trimming again changes nothing.
  const std::string_view trimmed = text::trim_unicode_whitespace(input);
  require(trimmed.empty() || (trimmed.data() >= input.data() &&
                              trimmed.data() + trimmed.size() <= input.data() + input.size()));
  require(text::trim_unicode_whitespace(trimmed) == trimmed);
  return 0;
}
