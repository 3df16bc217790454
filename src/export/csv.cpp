/*
 * Builds the rows as text in a buffer and passes it to a ReplacingFile in large pieces, so a long
 * table is not held a second time in memory as CSV. Quoting and the formula guard sit in
 * append_field, which csv_field shares, so a single cell comes out just as it does in a file.
 */
#include "export/export.hpp"
#include "export/replacing_file.hpp"

namespace qelto_tools_lib::exports {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::size_t FLUSH_AT = std::size_t{1} << 20;

// What a spreadsheet program would read as the start of a formula (OWASP's list).
bool starts_like_formula(std::string_view text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

// The apostrophe goes inside the quotes, to be part of the cell's value: -5 becomes '-5, and
// =A1,B1 becomes "'=A1,B1".
void append_field(std::string& out, std::string_view text) {
  const bool formula = starts_like_formula(text);
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    if (formula) out += '\'';
    out += text;
    return;
  }
  out += '"';
  if (formula) out += '\'';
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

// The header sets the width: a shorter row is filled with empty cells (a,b at width 3 gives
// "a,b,") and cells past it are left out.
void append_row(std::string& out, const std::vector<std::string>& cells, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    if (i > 0) out += ',';
    if (i < cells.size()) append_field(out, cells[i]);
  }
  out += "\r\n";
}

}  // namespace

std::string csv_field(std::string_view text) {
  std::string out;
  append_field(out, text);
  return out;
}

std::expected<void, std::string> write_csv(const std::string& path, const Table& table) {
  auto file = ReplacingFile::create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::size_t width = table.header.size();
  std::string buffer(BOM);
  append_row(buffer, table.header, width);
  for (const auto& row : table.rows) {
    append_row(buffer, row, width);
    if (buffer.size() >= FLUSH_AT) {
      if (auto w = file->write(buffer); !w) return w;
      buffer.clear();
    }
  }
  // Writes what is left since the last flush; for a small table that is everything, byte-order
  // mark included.
  if (auto w = file->write(buffer); !w) return w;
  return file->put_in_place();
}

}  // namespace qelto_tools_lib::exports
