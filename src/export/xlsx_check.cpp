/*
 * Reads the whole file into memory and follows it from the back: the end record leads to the
 * central directory, the directory to the entries, and check_entry to the data of each. Entries
 * are inflated piece by piece into an EntryScan, which keeps only the ends and a row count, so no
 * inflated entry is held whole. Positions taken from the file are held against a bound before the
 * bytes there are read. The first fault found ends the check and becomes the error.
 */
#include "export/xlsx_check.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

namespace qelto_tools_lib::exports {

namespace {

constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
// The fixed part of each record; names, extra fields and comments follow it, with their lengths
// stored inside it.
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::string_view SHEET = "xl/worksheets/sheet1.xml";

// Reads a little-endian number of up to four bytes, highest byte first: 50 4B 05 06 gives
// 0x06054b50. The caller must make sure that the bytes exist.
std::uint32_t le(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) {
    // Without the cast, a byte of 0x80 or more could be sign-extended and spoil the higher bits.
    v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

struct Entry {
  std::string name;
  std::uint32_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t packed = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

// What an XML entry must show at its ends, and how many rows the sheet has; fed as it inflates.
struct EntryScan {
  std::string head;   // the first bytes
  std::string tail;   // the last bytes
  std::string carry;  // the end of the last piece, for a "<row " split between two
  std::size_t rows = 0;
  bool count_rows = false;

  void feed(std::string_view piece) {
    if (head.size() < 512) head.append(piece.substr(0, 512 - head.size()));
    // Pieces can be shorter than 64 bytes, so the tail is added to and then trimmed, not replaced.
    tail.append(piece.substr(piece.size() > 64 ? piece.size() - 64 : 0));
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    if (!count_rows) return;
    std::string joined = carry;
    joined.append(piece);
    // The space in the pattern keeps longer names such as "<rowBreaks" from being counted.
    for (std::size_t at = joined.find("<row "); at != std::string::npos;
         at = joined.find("<row ", at + 1)) {
      ++rows;
    }
    // Four bytes, one less than "<row ", so the carry cannot hold a whole match and no row counts
    // twice. A piece ending in "<ro" followed by one starting with "w " is still found once.
    carry = joined.substr(joined.size() > 4 ? joined.size() - 4 : 0);
  }

  // Empty when the entry ends with the closing tag of the element it begins with.
  std::string unclosed() const {
    std::size_t at = 0;
    // Steps over the XML declaration and comments to the root element: for "<?xml ...?><worksheet
    // xmlns=...>" the closing tag looked for is "</worksheet>".
    while ((at = head.find('<', at)) != std::string::npos &&
           (head.compare(at, 2, "<?") == 0 || head.compare(at, 2, "<!") == 0)) {
      ++at;
    }
    if (at == std::string::npos) return "no element";
    const std::size_t end = head.find_first_of(" \t\r\n/>", at + 1);
    if (end == std::string::npos) return "no element";
    const std::string closing = "</" + head.substr(at + 1, end - at - 1) + ">";
    std::string_view t = tail;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) {
      t.remove_suffix(1);
    }
    if (t.ends_with(closing)) return {};
    return fmt::format("does not end with {}", closing);
  }
};

// data_end is where the central directory starts; an entry's header and data must lie before it.
std::expected<void, std::string> check_entry(std::string_view file, const Entry& e,
                                             std::size_t data_end, std::size_t rows) {
  auto bad = [&](std::string_view what) {
    return std::unexpected(fmt::format("{}: {}", e.name, what));
  };
  if (e.offset + LOCAL_SIZE > data_end || le(file, e.offset, 4) != LOCAL_SIGNATURE) {
    return bad("its local header is missing");
  }
  // The name and extra field are measured from the local header, as their lengths there may differ
  // from those in the directory.
  const std::size_t start =
      e.offset + LOCAL_SIZE + le(file, e.offset + 26, 2) + le(file, e.offset + 28, 2);
  if (start + e.packed > data_end) return bad("its data are cut short");
  const std::string_view packed = file.substr(start, e.packed);

  EntryScan scan;
  scan.count_rows = e.name == SHEET;
  uLong crc = crc32(0, nullptr, 0);
  std::size_t size = 0;
  auto take = [&](std::string_view piece) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    size += piece.size();
    scan.feed(piece);
  };
  if (e.method == 0) {
    take(packed);
  } else if (e.method == Z_DEFLATED) {
    z_stream z{};
    // Negative window bits mean raw deflate, which is how ZIP stores it; with a positive value
    // zlib would expect its own header and fail.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return bad("cannot be inflated");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    std::vector<char> out(1 << 16);
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      take(std::string_view(out.data(), out.size() - z.avail_out));
      // All input is used and the output buffer was not filled, so nothing more can come. rc is
      // still Z_OK, and the stream is reported as broken below. A full buffer may leave output
      // pending, so then the loop goes on.
      if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;
    }
    // Comes before rc is judged, so that zlib's state is freed on failure too.
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return bad("its compressed data are broken");
  } else {
    return bad("an unknown compression method");
  }
  // Both expected values come from the central directory, not from the local header.
  if (size != e.size || crc != e.crc) return bad("its size or CRC-32 does not match");
  if (e.name.ends_with(".xml") || e.name.ends_with(".rels")) {
    if (auto why = scan.unclosed(); !why.empty()) return bad(why);
  }
  if (scan.count_rows && scan.rows != rows) {
    return bad(fmt::format("{} rows instead of {}", scan.rows, rows));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_workbook(const std::string& path, std::size_t rows) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened leaves the stream failed but not at its end, which is what
  // this tells apart.
  if (!in.good() && !in.eof()) return std::unexpected(std::string("the file cannot be read back"));
  const std::string_view file = bytes;
  // Also keeps the subtractions of END_SIZE below from wrapping around.
  if (file.size() < END_SIZE) return std::unexpected(std::string("the file is cut short"));

  // The end record: the last one, at most a comment's length (65,535 bytes) before the end.
  std::size_t end = std::string_view::npos;
  const std::size_t lowest = file.size() > END_SIZE + 65535 ? file.size() - END_SIZE - 65535 : 0;
  // Tests before it decrements, so the first position tried is size - 22 and the last is lowest
  // itself, even when that is 0.
  for (std::size_t at = file.size() - END_SIZE + 1; at-- > lowest;) {
    if (le(file, at, 4) == END_SIGNATURE) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) {
    return std::unexpected(std::string("the file is cut short (no ZIP end record)"));
  }
  const std::size_t count = le(file, end + 10, 2);
  const std::size_t directory_size = le(file, end + 12, 4);
  const std::size_t directory = le(file, end + 16, 4);
  // The directory must end exactly where the end record begins: offset 9000 and size 500 need the
  // record at 9500.
  if (directory + directory_size != end) {
    return std::unexpected(std::string("the ZIP directory is not where the end record says"));
  }

  std::vector<Entry> entries;
  std::size_t at = directory;
  for (std::size_t i = 0; i < count; ++i) {
    if (at + CENTRAL_SIZE > end || le(file, at, 4) != CENTRAL_SIGNATURE) {
      return std::unexpected(std::string("the ZIP directory is broken"));
    }
    Entry e;
    e.method = le(file, at + 10, 2);
    e.crc = le(file, at + 16, 4);
    e.packed = le(file, at + 20, 4);
    e.size = le(file, at + 24, 4);
    e.offset = le(file, at + 42, 4);
    const std::size_t name_length = le(file, at + 28, 2);
    const std::size_t next =
        at + CENTRAL_SIZE + name_length + le(file, at + 30, 2) + le(file, at + 32, 2);
    // Must come before the name is taken, as it proves that the name lies within the directory.
    if (next > end) return std::unexpected(std::string("the ZIP directory is broken"));
    e.name = std::string(file.substr(at + CENTRAL_SIZE, name_length));
    entries.push_back(std::move(e));
    at = next;
  }
  bool sheet = false;
  for (const auto& e : entries) {
    if (auto checked = check_entry(file, e, directory, rows); !checked) return checked;
    sheet = sheet || e.name == SHEET;
  }
  // The row count is compared only while checking the sheet's entry, so without this a workbook
  // lacking the sheet would pass.
  if (!sheet) return std::unexpected(fmt::format("{} is missing", SHEET));
  return {};
}

}  // namespace qelto_tools_lib::exports
