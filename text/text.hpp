#pragma once

// UTF-8 text helpers shared by the HTTP layer, the page scraper and the page-asset lookup.

#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// U+FFFD in UTF-8.
inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Invalid sequences become U+FFFD, one for each maximal ill-formed subpart (as the WHATWG decoder
// gives them).
std::string decode_utf8_lossy(std::string_view bytes);

// Appends one code point (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// Trims characters with the Unicode White_Space property (no-break space and ideographic space
// included) from both ends of UTF-8 text; bytes that are not valid UTF-8 are never trimmed.
std::string_view trim_unicode_whitespace(std::string_view s);

// Trims the ASCII characters of `blanks` (say " " or " \t") from both ends.
std::string_view trim_ascii(std::string_view s, std::string_view blanks);

}  // namespace text
