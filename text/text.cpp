/*
 * Decodes, encodes and trims UTF-8 text without keeping state between calls. Lossy decoding and
 * Unicode trimming rest on one validator, which reports how many bytes to take and whether they
 * form a character. The trimmers return views into the caller's bytes, which must outlive the
 * result.
 */
#include "text/text.hpp"

namespace text {

namespace {

struct Utf8Sequence {
  std::size_t length;  // bytes consumed: the whole character, or the maximal ill-formed subpart
  bool valid;
};

// The UTF-8 sequence starting at `i`, checked against Unicode table 3-7. An ill-formed one spans
// its maximal subpart, so each gets one U+FFFD as the WHATWG decoder gives it.
Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t i) {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {1, true};
  std::size_t need = 0;
  // These bounds apply to the second byte only. The special cases below narrow them to shut out
  // overlong forms (E0 80, F0 80), surrogates (ED A0) and values above U+10FFFF (F4 90).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    const unsigned char lower_bound = k == 0 ? lo : 0x80;
    const unsigned char upper_bound = k == 0 ? hi : 0xBF;
    // The offending byte is not consumed: E2 82 41 gives length 2, and 41 is then read as its own
    // character. The length is at least 1, so a caller's loop always advances.
    if (j >= bytes.size() || byte(j) < lower_bound || byte(j) > upper_bound) return {j - i, false};
  }
  return {j - i, true};
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the well-formed UTF-8 character at the start of `s`; returns its length, 0 if none.
std::size_t decode_one(std::string_view s, std::uint32_t& cp) {
  if (s.empty()) return 0;
  const auto [len, valid] = utf8_sequence_at(s, 0);
  // cp is left untouched on failure, so callers must test the length first.
  if (!valid) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  // Keeps the lead byte's payload bits, then adds six per continuation byte: E3 80 80 starts as 3
  // and ends as 0x3000.
  cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3Fu);
  return len;
}

}  // namespace

std::string_view trim_ascii(std::string_view s, std::string_view blanks) {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::uint32_t cp = 0;
  while (!s.empty()) {
    const std::size_t len = decode_one(s, cp);
    if (len == 0 || !is_white_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes to find where the last character may start.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::size_t len = decode_one(s.substr(start), cp);
    // The character must reach exactly to the end. For 20 80 the decoded space covers one byte of
    // two, so trimming stops at the stray 80.
    if (len != s.size() - start || !is_white_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

// The range of cp is not checked here. U+00A0 takes the two-byte branch and becomes C2 A0.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: one bad byte grows into a three-byte replacement.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto [len, valid] = utf8_sequence_at(bytes, i);
    if (valid) {
      out.append(bytes.substr(i, len));
    } else {
      out += REPLACEMENT;
    }
    i += len;
  }
  return out;
}

}  // namespace text
