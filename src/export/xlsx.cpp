#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "export/export.hpp"
#include "export/replacing_file.hpp"
#include "export/xlsx_check.hpp"
#include "export/xlsxwriter_library.hpp"

namespace qelto_tools_lib::exports {

namespace {

// Characters as Excel counts them against its limit (libxlsxwriter counts code points).
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

// A cell past Excel's limits, named so that the user can find it; empty when all fit.
std::string too_large(const Table& table) {
  if (table.rows.size() > XLSX_MAX_ROWS) {
    return fmt::format("共 {} 行，超过 Excel 工作表的上限（{} 行），请改用 CSV 导出",
                       table.rows.size(), XLSX_MAX_ROWS);
  }
  auto check = [&](const std::vector<std::string>& row) -> std::string {
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (utf8_length(row[c]) <= XLSX_MAX_CELL_CHARS) continue;
      const std::string column = c < table.header.size() ? table.header[c] : "";
      const std::string first = table.header.empty() || row.empty()
                                    ? std::string()
                                    : fmt::format("{} {} 的", table.header[0], row[0]);
      return fmt::format("{}{}超过 Excel 单元格的上限（{} 个字符），请改用 CSV 导出", first, column,
                         XLSX_MAX_CELL_CHARS);
    }
    return {};
  };
  if (auto why = check(table.header); !why.empty()) return why;
  for (const auto& row : table.rows) {
    if (auto why = check(row); !why.empty()) return why;
  }
  return {};
}

bool is_hex(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Excel reads "_xHHHH_" in a string as the character U+HHHH (libxlsxwriter writes control
// characters so); such a text of the user's own keeps its underscore as "_x005F_".
std::string keep_escapes_literal(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool escape_like = text.compare(i, 2, "_x") == 0 && i + 6 < text.size() &&
                             is_hex(text[i + 2]) && is_hex(text[i + 3]) && is_hex(text[i + 4]) &&
                             is_hex(text[i + 5]) && text[i + 6] == '_';
    out += escape_like ? "_x005F_" : std::string(1, text[i]);
  }
  return out;
}

// The rows the sheet holds: libxlsxwriter writes no row whose cells are all empty.
std::size_t rows_written(const Table& table) {
  std::size_t n = 0;
  auto has_text = [](const std::vector<std::string>& row) {
    for (const auto& c : row) {
      if (!c.empty()) return true;
    }
    return false;
  };
  n += has_text(table.header);
  for (const auto& row : table.rows) n += has_text(row);
  return n;
}

}  // namespace

std::expected<void, std::string> write_xlsx(const std::string& path, const Table& table,
                                            const std::string& sheet) {
  if (auto why = too_large(table); !why.empty()) return std::unexpected(std::move(why));
  auto file = ReplacingFile::create(path);
  if (!file) return std::unexpected(std::move(file.error()));

  const auto& lib = xlsxwriter::library();
  if (!lib) return std::unexpected(file->write_error(lib.error()));
  using xlsxwriter::NO_ERROR;

  // Rows go to the sheet's own temporary file as they are written, so memory stays flat however
  // many there are; they must come in order.
  xlsxwriter::WorkbookOptions options;
  options.constant_memory = 1;
  lxw_workbook* book = lib->workbook_new_opt(file->temporary_path().c_str(), &options);
  if (book == nullptr) return std::unexpected(file->write_error("无法建立工作簿"));
  lxw_worksheet* ws = lib->workbook_add_worksheet(book, sheet.c_str());
  lxw_format* bold = lib->workbook_add_format(book);
  xlsxwriter::Error failed = ws == nullptr || bold == nullptr ? xlsxwriter::ERROR_MEMORY : NO_ERROR;
  if (failed == NO_ERROR) {
    lib->format_set_bold(bold);
    for (std::size_t c = 0; c < table.widths.size() && failed == NO_ERROR; ++c) {
      const auto col = static_cast<std::uint16_t>(c);
      failed = lib->worksheet_set_column(ws, col, col, table.widths[c], nullptr);
    }
  }
  if (failed == NO_ERROR) lib->worksheet_freeze_panes(ws, 1, 0);
  auto write_row = [&](std::uint32_t r, const std::vector<std::string>& cells, lxw_format* format) {
    for (std::size_t c = 0; c < cells.size() && failed == NO_ERROR; ++c) {
      const bool plain = cells[c].find("_x") == std::string::npos;
      failed = lib->worksheet_write_string(
          ws, r, static_cast<std::uint16_t>(c),
          plain ? cells[c].c_str() : keep_escapes_literal(cells[c]).c_str(), format);
    }
  };
  if (failed == NO_ERROR) write_row(0, table.header, bold);
  for (std::size_t r = 0; r < table.rows.size() && failed == NO_ERROR; ++r) {
    write_row(static_cast<std::uint32_t>(r + 1), table.rows[r], nullptr);
  }
  // Writes the file and frees the workbook, whatever came before.
  errno = 0;
  const xlsxwriter::Error closed = lib->workbook_close(book);
  const int os_error = errno;
  if (failed == NO_ERROR) failed = closed;
  std::string why;
  if (failed != NO_ERROR) {
    why = lib->lxw_strerror(failed);
  } else if (auto whole = check_workbook(file->temporary_path(), rows_written(table)); !whole) {
    why = fmt::format("写出的工作簿不完整（磁盘空间可能不足）: {}", whole.error());
  } else {
    return file->put_in_place();
  }
  // What the system said last is the likely reason; the library keeps no other.
  if (os_error != 0) why += fmt::format(" ({})", std::strerror(os_error));
  return std::unexpected(file->write_error(why));
}

}  // namespace qelto_tools_lib::exports
