// application/x-www-form-urlencoded bodies and queries.

#include <string>
#include <string_view>

#include "http/http.hpp"
#include "http/http_internal.hpp"

namespace http {

namespace {

void append_form_component(std::string& out, std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // A literal plus becomes %2B, so it cannot be read back as a space: "a b+c~" gives
    // "a+b%2Bc%7E".
    if (ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_percent_encoded(out, c);
    }
  }
}

}  // namespace

std::string form_urlencode(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each pair appends at least "=", so out is empty only before the first pair, even when names
    // and values are empty.
    if (!out.empty()) out += '&';
    append_form_component(out, name);
    out += '=';
    append_form_component(out, value);
  }
  return out;
}

}  // namespace http
