/*
 * Maps the export formats to their names and extensions, tells whether one can be written here,
 * and builds dated file names from them.
 */
#include <fmt/format.h>

#include "export/export.hpp"
#include "export/xlsxwriter_library.hpp"

namespace qelto_tools_lib::exports {

std::optional<Format> format_named(std::string_view name) {
  if (name == "csv") return Format::Csv;
  if (name == "xlsx") return Format::Xlsx;
  return std::nullopt;
}

std::expected<void, std::string> can_write(Format format) {
  if (format == Format::Xlsx) {
    // Asking about a workbook loads the library if nothing has yet; CSV needs nothing and succeeds
    // without loading it.
    if (const auto& lib = xlsxwriter::library(); !lib) return std::unexpected(lib.error());
  }
  return {};
}

std::string_view extension(Format format) {
  return format == Format::Csv ? ".csv" : ".xlsx";
}

std::string dated_file_name(std::string_view stem, Format format,
                            std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Asia/Shanghai has kept UTC+8 all year since 1991.
  const year_month_day day{floor<days>(now + hours(8))};
  return fmt::format("{}_{:04}{:02}{:02}{}", stem, static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                     extension(format));
}

}  // namespace qelto_tools_lib::exports
