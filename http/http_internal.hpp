#pragma once

// Helpers shared by the files of the HTTP layer; not part of its interface.

#include <string>
#include <string_view>

namespace http {

std::string_view trim_ascii_whitespace(std::string_view s);

// scheme://host[:port]/path of a URL, for error texts: user info, query and fragment left out.
// Empty when the text does not parse as a URL.
std::string url_for_messages(std::string_view url);

}  // namespace http
