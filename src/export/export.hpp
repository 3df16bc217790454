#pragma once

// Tables written to files the user keeps: CSV and Excel workbooks. A file is written beside the
// chosen name and renamed over it once complete and on disk, so a failure leaves whatever was
// there before untouched and no partial file behind. Error texts are in plain words and name the
// chosen path and the system's reason.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelto_tools_lib::exports {

// A header row, then rows of text cells as wide as the header.
struct Table {
  std::vector<std::string> header;
  // Each column's width in the workbook, in characters; columns past the end keep the default.
  std::vector<double> widths;
  std::vector<std::vector<std::string>> rows;
};

enum class Format { Csv, Xlsx };

// "csv" or "xlsx"; nothing else.
std::optional<Format> format_named(std::string_view name);
// Whether files of `format` can be written here: a workbook needs libxlsxwriter, which is loaded
// when first needed (export/xlsxwriter_library.hpp). The error is in words for the user.
std::expected<void, std::string> can_write(Format format);
// ".csv" or ".xlsx".
std::string_view extension(Format format);

// `stem` + "_YYYYMMDD" (the day `now` falls on in Asia/Shanghai) + the format's extension.
std::string dated_file_name(std::string_view stem, Format format,
                            std::chrono::system_clock::time_point now);

// RFC 4180 text in UTF-8 with a byte-order mark, lines ended by CR LF. A cell that begins with
// =, +, -, @, tab or CR gets a leading apostrophe, so that no spreadsheet program takes it for a
// formula; a cell holding a comma, a double quote, CR or LF is quoted, its quotes doubled.
std::expected<void, std::string> write_csv(const std::string& path, const Table& table);
// One cell as write_csv writes it.
std::string csv_field(std::string_view text);

// An Excel workbook (.xlsx) of one sheet named `sheet`: the header row bold and kept in view,
// the columns as wide as `widths` says, every cell a string (never a formula). Excel's limits are
// errors: more than 1,048,575 rows, or a cell of more than 32,767 characters.
std::expected<void, std::string> write_xlsx(const std::string& path, const Table& table,
                                            const std::string& sheet);

inline constexpr std::size_t XLSX_MAX_ROWS = 1048575;  // below the header
inline constexpr std::size_t XLSX_MAX_CELL_CHARS = 32767;

}  // namespace qelto_tools_lib::exports
