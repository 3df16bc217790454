// Answer bodies as text: the byte-order mark, the Content-Type charset, then UTF-8.

#include <glib.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "http/http_internal.hpp"
#include "text/text.hpp"

namespace http {

namespace {

// Turns the raw bytes of a response body into UTF-8 text, picking the decoder in a fixed order. A
// byte-order mark decides first; without one, the Content-Type charset is looked up in a fixed
// label table; a missing or unlisted charset, or one iconv cannot open, ends in the lossy UTF-8
// decoder. UTF-16 is decoded by hand here, and the other listed encodings except UTF-8 go through
// an iconv descriptor opened and closed within the call. Malformed input is not reported as an
// error: it shows up as U+FFFD in the result.
std::string decode_utf16_lossy(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  auto unit_at = [&](std::size_t at) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[at]);
    const auto b = static_cast<unsigned char>(bytes[at + 1]);
    return big_endian ? (static_cast<std::uint32_t>(a) << 8 | b)
                      : (static_cast<std::uint32_t>(b) << 8 | a);
  };
  // Both bytes of a unit must be present, so a lone last byte ends the loop with i still pointing
  // at it.
  while (i + 1 < bytes.size()) {
    const std::uint32_t unit = unit_at(i);
    i += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        // The next unit is only peeked at, and i moves past it only when it is a low surrogate.
        // Otherwise it is decoded on its own in the next round: D83D 0041 gives U+FFFD followed by
        // "A".
        const std::uint32_t low = unit_at(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) +
          // 0x200 = 0x1F600.
          text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      out += text::REPLACEMENT;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += text::REPLACEMENT;
    } else {
      text::append_utf8(out, unit);
    }
  }
  if (i < bytes.size()) out += text::REPLACEMENT;  // odd trailing byte
  return out;
}

// Lossy conversion through iconv: each byte that does not start a valid sequence becomes U+FFFD.
std::string decode_with_iconv(std::string_view bytes, GIConv cd) {
  std::string out;
  std::array<char, 4096> buffer{};
  auto* in = const_cast<char*>(bytes.data());  // iconv's signature; the input is not written
  gsize in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer.data();
    gsize dst_left = buffer.size();
    // Moves `in` and `in_left` past what was converted, also when it fails, so each round resumes
    // where the last one stopped.
    const gsize rc = g_iconv(cd, &in, &in_left, &dst, &dst_left);
    // Appended before the result is checked, because the text converted ahead of an error is
    // already in the buffer.
    out.append(buffer.data(), buffer.size() - dst_left);
    if (rc != static_cast<gsize>(-1)) break;
    // Only the output buffer was full; the next round goes on with an empty one and no input is
    // lost.
    if (errno == E2BIG) continue;
    out += text::REPLACEMENT;
    // However many bytes the cut-off sequence has, they share the single U+FFFD just added.
    if (errno == EINVAL) break;  // truncated sequence at the end
    ++in;                        // EILSEQ: skip one byte and go on
    --in_left;
  }
  return out;
}

// Labels are stored in lower case, since the lookup lowercases only its key. The three names
// decoded here are compared exactly, so their spelling must match the checks in decode_text.
struct Label {
  std::string_view label;
  std::string_view encoding;  // iconv name; "utf-8", "utf-16le", "utf-16be" are decoded here
};

// Labels of the WHATWG Encoding Standard that name an encoding iconv decodes the same way.
// Anything not listed is an unknown charset and falls back to UTF-8.
constexpr std::array LABELS = std::to_array<Label>({
    {"utf-8", "utf-8"},
    {"utf8", "utf-8"},
    {"unicode-1-1-utf-8", "utf-8"},
    {"unicode11utf8", "utf-8"},
    {"unicode20utf8", "utf-8"},
    {"x-unicode20utf8", "utf-8"},
    {"utf-16", "utf-16le"},
    {"utf-16le", "utf-16le"},
    {"unicode", "utf-16le"},
    {"ucs-2", "utf-16le"},
    {"csunicode", "utf-16le"},
    {"iso-10646-ucs-2", "utf-16le"},
    {"unicodefeff", "utf-16le"},
    {"utf-16be", "utf-16be"},
    {"unicodefffe", "utf-16be"},
    {"gbk", "GB18030"},
    {"gb2312", "GB18030"},
    {"chinese", "GB18030"},
    {"csgb2312", "GB18030"},
    {"csiso58gb231280", "GB18030"},
    {"gb_2312", "GB18030"},
    {"gb_2312-80", "GB18030"},
    {"iso-ir-58", "GB18030"},
    {"x-gbk", "GB18030"},
    {"gb18030", "GB18030"},
    {"big5", "BIG5-HKSCS"},
    {"big5-hkscs", "BIG5-HKSCS"},
    {"cn-big5", "BIG5-HKSCS"},
    {"csbig5", "BIG5-HKSCS"},
    {"x-x-big5", "BIG5-HKSCS"},
    {"euc-jp", "EUC-JP"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"shift_jis", "CP932"},
    {"shift-jis", "CP932"},
    {"sjis", "CP932"},
    {"csshiftjis", "CP932"},
    {"ms932", "CP932"},
    {"ms_kanji", "CP932"},
    {"windows-31j", "CP932"},
    {"x-sjis", "CP932"},
    {"euc-kr", "CP949"},
    {"cseuckr", "CP949"},
    {"korean", "CP949"},
    {"windows-949", "CP949"},
    {"ks_c_5601-1987", "CP949"},
    {"ascii", "WINDOWS-1252"},
    {"us-ascii", "WINDOWS-1252"},
    {"iso-8859-1", "WINDOWS-1252"},
    {"iso8859-1", "WINDOWS-1252"},
    {"iso_8859-1", "WINDOWS-1252"},
    {"latin1", "WINDOWS-1252"},
    {"l1", "WINDOWS-1252"},
    {"cp1252", "WINDOWS-1252"},
    {"windows-1252", "WINDOWS-1252"},
    {"x-cp1252", "WINDOWS-1252"},
    {"iso-8859-2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-15", "ISO-8859-15"},
    {"latin9", "ISO-8859-15"},
    {"koi8-r", "KOI8-R"},
    {"koi8-u", "KOI8-U"},
    {"windows-1250", "WINDOWS-1250"},
    {"windows-1251", "WINDOWS-1251"},
    {"cp1251", "WINDOWS-1251"},
    {"windows-1253", "WINDOWS-1253"},
    {"windows-1254", "WINDOWS-1254"},
    {"windows-1255", "WINDOWS-1255"},
    {"windows-1256", "WINDOWS-1256"},
    {"windows-1257", "WINDOWS-1257"},
    {"windows-1258", "WINDOWS-1258"},
    {"windows-874", "CP874"},
    {"ibm866", "IBM866"},
    {"cp866", "IBM866"},
    {"macintosh", "MACINTOSH"},
    {"mac", "MACINTOSH"},
});

// The result views a string literal of the table, so it outlives the label passed in. It is empty
// for an unknown or empty label.
std::string_view encoding_for_label(std::string_view label) {
  const std::string key = ascii_lowercase(label);
  for (const auto& entry : LABELS) {
    if (entry.label == key) return entry.encoding;
  }
  return {};
}

// The charset parameter of a Content-Type value, unquoted; empty when absent.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    // `next` counts from pos + 1, hence the sum. In "text/html; a=b; charset=x" pos is 9 and next
    // is 4, so pos becomes 14, the second semicolon. This has to come before the `continue`s
    // below, or a skipped parameter would be read forever.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
    param = trim_ascii_whitespace(param);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_lowercase(trim_ascii_whitespace(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim_ascii_whitespace(param.substr(eq + 1));
    // The size check keeps a lone quote, which is both front and back, from making size() - 2 wrap
    // around.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // The first charset parameter wins, even when its value is empty or unknown.
    return std::string(value);
  }
  return {};
}

}  // namespace

std::string decode_text(const Response& response) {
  const std::string_view body = response.body;
  // The mark overrides any charset in the header and is cut off, so it does not appear in the
  // text.
  if (body.starts_with("\xEF\xBB\xBF")) return text::decode_utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_utf16_lossy(body.substr(2), false);
  if (body.starts_with("\xFE\xFF")) return decode_utf16_lossy(body.substr(2), true);

  const std::string charset = charset_of(response.header("content-type").value_or(""));
  // Trimmed again because charset_of keeps blanks that stood inside the quotes, as in charset="
  // utf-8 ".
  const std::string_view encoding = encoding_for_label(trim_ascii_whitespace(charset));
  if (encoding == "utf-16le") return decode_utf16_lossy(body, false);
  if (encoding == "utf-16be") return decode_utf16_lossy(body, true);
  if (!encoding.empty() && encoding != "utf-8") {
    // g_iconv_open needs a NUL-terminated name, which a string_view does not promise.
    const std::string name(encoding);
    GIConv cd = g_iconv_open("UTF-8", name.c_str());
    if (cd !=
        reinterpret_cast<GIConv>(-1)) {  // NOLINT(performance-no-int-to-ptr): iconv's failure value
      std::string text = decode_with_iconv(body, cd);
      g_iconv_close(cd);
      return text;
    }
  }
  return text::decode_utf8_lossy(body);
}

}  // namespace http
