#pragma once

// Private to the exports: reading back a workbook that libxlsxwriter wrote. Its version in
// Debian 12 (1.1.4) does not report a failed write: a full disk, or a file-size limit, leaves a
// short or broken file and workbook_close() still answers success. So the file is read back
// before it may take the chosen name.

#include <cstddef>
#include <expected>
#include <string>

namespace qelto_tools_lib::exports {

// The workbook at `path` is a whole ZIP file (its central directory where it says, every entry
// inflating to the size and CRC-32 recorded for it), every XML entry ends with its root element's
// closing tag, and the sheet "xl/worksheets/sheet1.xml" holds `rows` rows. The error says what
// was found wanting.
std::expected<void, std::string> check_workbook(const std::string& path, std::size_t rows);

}  // namespace qelto_tools_lib::exports
