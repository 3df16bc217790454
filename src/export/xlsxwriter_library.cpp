/*
 * Tries the known sonames in order and fills a Library with function pointers from the first one
 * that has every function needed. Reasons for each failed try are gathered, so the final error
 * covers them all. Callers reach the result through library().
 */
#include "export/xlsxwriter_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace qelto_tools_lib::exports::xlsxwriter {

namespace {

std::expected<Library, std::string> load() {
  std::string tried;
  for (const char* soname : SONAMES) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      tried += fmt::format("{}{}", tried.empty() ? "" : "; ", why != nullptr ? why : soname);
      continue;
    }
    Library lib;
    lib.soname = soname;
    std::string missing;
    // Takes the pointer by reference, so each symbol is cast to the type its member declares.
    // Missing names are collected rather than stopping at the first.
    auto bind = [&](auto& fn, const char* name) {
      void* symbol = dlsym(handle, name);
      if (symbol == nullptr) missing += fmt::format("{}{}", missing.empty() ? "" : ", ", name);
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(symbol);
    };
    bind(lib.workbook_new_opt, "workbook_new_opt");
    bind(lib.workbook_add_worksheet, "workbook_add_worksheet");
    bind(lib.workbook_add_format, "workbook_add_format");
    bind(lib.workbook_close, "workbook_close");
    bind(lib.format_set_bold, "format_set_bold");
    bind(lib.worksheet_set_column, "worksheet_set_column");
    bind(lib.worksheet_freeze_panes, "worksheet_freeze_panes");
    bind(lib.worksheet_write_string, "worksheet_write_string");
    bind(lib.lxw_strerror, "lxw_strerror");
    bind(lib.lxw_version, "lxw_version");
    if (missing.empty()) return lib;  // the handle stays open: the functions live in it
    // Drops the incomplete library before the next soname is tried; lib and its pointers are
    // discarded with it.
    dlclose(handle);
    tried += fmt::format("{}{} 缺少 {}", tried.empty() ? "" : "; ", soname, missing);
  }
  return std::unexpected(
      fmt::format("无法载入 libxlsxwriter（请安装 libxlsxwriter8 或 libxlsxwriter4）: {}", tried));
}

}  // namespace

const std::expected<Library, std::string>& library() {
  // Initialised once, even with several threads calling. A failure is kept as well, so a library
  // installed later is found only after a restart.
  static const std::expected<Library, std::string> loaded = load();
  return loaded;
}

}  // namespace qelto_tools_lib::exports::xlsxwriter
