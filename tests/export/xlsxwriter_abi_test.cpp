// The program's own declarations of the libxlsxwriter calls it loads at run time, held against
// the header of the library installed here (Debian 12's 1.1.4 or Debian 13's 1.2.1), and the
// library that the loader finds being that one.

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <cstddef>
#include <string>
#include <type_traits>

#include "export/xlsxwriter_library.hpp"

namespace {

namespace xw = qelto_tools_lib::exports::xlsxwriter;

// A header type as the program spells it.
template <class T>
struct Ours {
  using type = T;
};
template <>
struct Ours<lxw_error> {
  using type = xw::Error;
};
template <>
struct Ours<lxw_workbook_options*> {
  using type = xw::WorkbookOptions*;
};
template <class R, class... A>
struct Ours<R (*)(A...)> {
  using type = typename Ours<R>::type (*)(typename Ours<A>::type...);
};

#define QELTO_SAME_CALL(fn) \
  static_assert(std::is_same_v<Ours<decltype(&::fn)>::type, decltype(xw::Library::fn)>, #fn)
QELTO_SAME_CALL(workbook_new_opt);
QELTO_SAME_CALL(workbook_add_worksheet);
QELTO_SAME_CALL(workbook_add_format);
QELTO_SAME_CALL(workbook_close);
QELTO_SAME_CALL(format_set_bold);
QELTO_SAME_CALL(worksheet_set_column);
QELTO_SAME_CALL(worksheet_freeze_panes);
QELTO_SAME_CALL(worksheet_write_string);
QELTO_SAME_CALL(lxw_strerror);
QELTO_SAME_CALL(lxw_version);
#undef QELTO_SAME_CALL

static_assert(sizeof(lxw_error) == sizeof(xw::Error));
static_assert(LXW_NO_ERROR == xw::NO_ERROR);
static_assert(LXW_ERROR_MEMORY_MALLOC_FAILED == xw::ERROR_MEMORY);

// The library reads no more of the options than it declares, and finds each where it declares.
static_assert(sizeof(lxw_workbook_options) <= sizeof(xw::WorkbookOptions));
static_assert(offsetof(lxw_workbook_options, constant_memory) ==
              offsetof(xw::WorkbookOptions, constant_memory));
static_assert(offsetof(lxw_workbook_options, tmpdir) == offsetof(xw::WorkbookOptions, tmpdir));
static_assert(offsetof(lxw_workbook_options, use_zip64) ==
              offsetof(xw::WorkbookOptions, use_zip64));
#if LXW_VERSION_ID >= 120
static_assert(offsetof(lxw_workbook_options, output_buffer) ==
              offsetof(xw::WorkbookOptions, output_buffer));
static_assert(offsetof(lxw_workbook_options, output_buffer_size) ==
              offsetof(xw::WorkbookOptions, output_buffer_size));
#endif

TEST(XlsxwriterLibrary, TheLoadedLibraryIsTheOneTheHeaderDescribes) {
  const auto& lib = xw::library();
  ASSERT_TRUE(lib.has_value()) << lib.error();
  EXPECT_EQ(lib->soname, std::string("libxlsxwriter.so.") + LXW_SOVERSION);
  EXPECT_STREQ(lib->lxw_version(), LXW_VERSION);
  // Its words for a code that moved between the two (1.2 added one before it), as the header
  // numbers it.
  EXPECT_STREQ(lib->lxw_strerror(LXW_ERROR_SHEETNAME_LENGTH_EXCEEDED),
               "Worksheet name exceeds Excel's limit of 31 characters.");
}

}  // namespace
