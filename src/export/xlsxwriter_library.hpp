#pragma once

// libxlsxwriter, loaded the first time a workbook is written. Debian 12 ships its ABI 4
// (libxlsxwriter4, 1.1.4) and Debian 13 its ABI 8 (libxlsxwriter8, 1.2.1): linked at build time,
// the program would run only where it was built. The calls below are the ones whose types and
// meaning both ABIs share (tests/export/xlsxwriter_abi_test.cpp holds them against the installed
// header), so one build writes workbooks with either library. Only those two sonames are tried:
// a later ABI may change what these calls take.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

// The library's own types, used only through pointers.
struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace qelto_tools_lib::exports::xlsxwriter {

using Error = int;  // lxw_error
inline constexpr Error NO_ERROR = 0;
inline constexpr Error ERROR_MEMORY = 1;  // LXW_ERROR_MEMORY_MALLOC_FAILED

// lxw_workbook_options as ABI 8 lays it out. ABI 4 has only the first three members, at the same
// places, and reads no further.
struct WorkbookOptions {
  std::uint8_t constant_memory = 0;
  const char* tmpdir = nullptr;
  std::uint8_t use_zip64 = 0;
  const char** output_buffer = nullptr;
  std::size_t* output_buffer_size = nullptr;
};

struct Library {
  std::string soname;  // the one that was loaded
  lxw_workbook* (*workbook_new_opt)(const char* filename, WorkbookOptions* options);
  lxw_worksheet* (*workbook_add_worksheet)(lxw_workbook* workbook, const char* sheetname);
  lxw_format* (*workbook_add_format)(lxw_workbook* workbook);
  Error (*workbook_close)(lxw_workbook* workbook);
  void (*format_set_bold)(lxw_format* format);
  Error (*worksheet_set_column)(lxw_worksheet* worksheet, std::uint16_t first_col,
                                std::uint16_t last_col, double width, lxw_format* format);
  void (*worksheet_freeze_panes)(lxw_worksheet* worksheet, std::uint32_t row, std::uint16_t col);
  Error (*worksheet_write_string)(lxw_worksheet* worksheet, std::uint32_t row, std::uint16_t col,
                                  const char* string, lxw_format* format);
  char* (*lxw_strerror)(Error error);
  const char* (*lxw_version)();
};

// The sonames tried, newest first.
inline constexpr const char* SONAMES[] = {"libxlsxwriter.so.8", "libxlsxwriter.so.4"};

// The library, loaded once and kept for the life of the process; the error names what was
// missing, in words for the user.
const std::expected<Library, std::string>& library();

}  // namespace qelto_tools_lib::exports::xlsxwriter
