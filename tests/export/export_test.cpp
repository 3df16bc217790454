// export_workorders through the command table, against the shared PostgreSQL cluster: what the
// CSV file and the Excel workbook hold when read back (the workbook by openpyxl), the formula
// guard, the save dialog's answers, and writes that fail without touching what was there.

#include "export/export.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/app_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace exports = qelto_tools_lib::exports;
using qelto_tools_lib::Json;
using Rows = std::vector<std::vector<std::string>>;

// The expected first row of both formats; CsvBytesAreExactlyAsWritten spells it out again as raw
// bytes.
const std::vector<std::string> kHeader = {"工单ID",   "影院编码", "问题描述", "处理结果",
                                          "创建时间", "已反馈",   "已关闭"};
// The UTF-8 byte-order mark. read_csv strips it before parsing, or it would stick to the first
// header cell.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Binary mode keeps CR LF and the byte-order mark as they are on disk. A file that cannot be
// opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// RFC 4180 as written: every record ends with CR LF; a quoted field doubles its quotes; nothing
// follows a closing quote but a comma or the record's end. std::nullopt for anything else.
std::optional<Rows> parse_csv(std::string_view text) {
  // Each pass of the outer loop reads one field starting at i, then looks at what ended it: a
  // comma continues the row, CR LF completes it. In `N,"a,b",,x` the comma inside the quotes
  // belongs to the cell, and the two adjacent commas give an empty cell.
  Rows rows;
  std::vector<std::string> row;
  std::string cell;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      for (++i;; ++i) {
        // The text ran out inside a quoted field.
        if (i >= text.size()) return std::nullopt;
        if (text[i] == '"') {
          // A doubled quote is one literal quote: the ++i below skips the first of the pair and
          // the loop's own ++i the second.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            cell += '"';
            ++i;
            continue;
          }
          // Step past the closing quote; a stray character after it, as in `"a"b`, is caught by
          // the CR LF check below.
          ++i;
          break;
        }
        cell += text[i];
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
        // A quote may only open a field, so one in the middle of an unquoted field is an error.
        if (text[i] == '"') return std::nullopt;
        cell += text[i++];
      }
    }
    row.push_back(std::move(cell));
    // A moved-from string has no guaranteed content, so it is cleared before the next field is
    // appended to it.
    cell.clear();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    // Neither a lone CR nor a lone LF ends a record. i is at most text.size() here, so substr
    // cannot throw.
    if (text.substr(i, 2) != "\r\n") return std::nullopt;
    i += 2;
    rows.push_back(std::move(row));
    row.clear();
  }
  return rows;
}

// Gives each test its own user with a work-order table, an empty temporary folder and a scripted
// save dialog. Tests insert rows with put, run the command with export_as, then compare the
// returned path or error, the questions in asked_ and the folder's content.
class ExportTest : public qelto_test::AppEnv {
 protected:
  void SetUp() override {
    AppEnv::SetUp();
    ::umask(022);
    user_ = unique_user("ex");
    auto c = open_store();
    ASSERT_TRUE(c) << c.error();
    auto made = qelto_tools_lib::store::create_user_table(*c, user_);
    ASSERT_TRUE(made) << made.error();
    // Without a signed-in user the command answers 用户未登录 instead of exporting.
    signed_in_as(user_, "sid=1");
    // mkdtemp overwrites the six X in place, so it needs dir_'s own buffer; afterwards dir_ holds
    // the real folder name.
    dir_ = (fs::temp_directory_path() / "qelto-export.XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    answer_ = dir_ + "/out.csv";
    answer_with(answer_);
  }
  void TearDown() override {
    // With an error_code, remove_all reports failure without throwing, so the base class's
    // teardown still runs.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    AppEnv::TearDown();
  }

  // What the save dialog answers from now on; each question is kept in asked_.
  void answer_with(std::optional<std::string> path) {
    // The parameter is a copy, which lets callers pass answer_ itself. The hook below captures
    // this and reads answer_ when it is called, so it must not be used after the fixture is gone.
    answer_ = std::move(path);
    ctx().desktop.choose_save_path = [this](const std::string& suggested) {
      asked_.push_back(suggested);
      return answer_;
    };
  }

  // The time comes second, before the cinema code n2n. std::nullopt for a makes a row without a
  // result text, which both formats export as an empty cell.
  void put(const std::string& code, const std::string& time, const std::string& n2n,
           const std::string& q, std::optional<std::string> a, int fed = 0, int closed = 0) {
    // A table name cannot be a bound parameter, so it is quoted with ident and joined in; the
    // values are all bound.
    admin_->exec("INSERT INTO " + admin_->ident(user_) +
                     " (code, time, n2n, q, a, isfeedback, isclose) "
                     "VALUES ($1, $2::timestamp, $3, $4, $5, $6, $7)",
                 {code, time, n2n, q, a, std::to_string(fed), std::to_string(closed)});
  }

  qelto_tools_lib::CommandResult export_as(const std::string& format,
                                           const std::vector<std::string>& codes) {
    return call("export_workorders", Json{{"format", format}, {"codes", codes}});
  }

  // The names in the export folder, sorted.
  std::vector<std::string> files() {
    // The iterator skips only "." and "..", so a leftover temporary file shows up even if its name
    // starts with a dot. Its order is unspecified, hence the sort.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The CSV file's records, after checking its byte-order mark and its syntax.
  Rows read_csv(const std::string& path) {
    const std::string text = read_file(path);
    EXPECT_TRUE(text.starts_with(kBom)) << text.substr(0, 8);
    auto rows = parse_csv(std::string_view(text).substr(kBom.size()));
    EXPECT_TRUE(rows) << "not RFC 4180: " << text;
    // After a syntax error the caller gets no rows, so its own comparison fails as well.
    return rows.value_or(Rows{});
  }

  // The workbook as openpyxl reads it.
  Json read_xlsx(const std::string& path) {
    // Debian's python3 has python3-openpyxl; another python3 first on PATH may not.
    const std::string command =
        "/usr/bin/python3 " QELTO_SOURCE_DIR "/tests/export/read_xlsx.py '" + path + "' 2>&1";
    // The command merges stderr into the pipe, so a Python traceback lands in out and is shown
    // when the status check fails. The path stands between single quotes in the shell command and
    // must not contain one.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return Json();
    std::string out;
    char buffer[4096];
    // Read to the end before pclose, so that the script can finish writing and its exit status is
    // meaningful.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << out;
    // Parsing without exceptions: bad output gives a discarded value, which the caller's is_object
    // check turns into a failure.
    return Json::parse(out, nullptr, false);
  }

  // A workbook's cells as texts (an empty cell as ""), row by row.
  static Rows values(const Json& book) {
    // Only null and text are accepted: a cell read back as a number makes get<std::string> throw,
    // which fails the test.
    Rows rows;
    for (const auto& row : book.at("rows")) {
      std::vector<std::string> cells;
      for (const auto& c : row)
        cells.push_back(c.at("v").is_null() ? "" : c.at("v").get<std::string>());
      rows.push_back(std::move(cells));
    }
    return rows;
  }

  // The day comes from the database's clock, converted there, so the test machine's time zone
  // plays no part.
  std::string shanghai_today() {
    return admin_->scalar("SELECT to_char(now() AT TIME ZONE 'Asia/Shanghai', 'YYYYMMDD')")
        .value_or("");
  }

  // Fills the table with the rows that most tests export.
  void put_sample() {
    // The older GD-1 row goes in first, so newest-first output cannot come from insertion order.
    // The two rows also have opposite flags, which would reveal swapped columns.
    put("GD-1", "2027-01-02 03:04:05", "8801", "放映机无法启动", "已远程重启", 1, 0);
    put("GD-1", "2027-01-03 00:00:00", "8801", "again, \"later\"", std::nullopt, 0, 1);
    // The .9 must be cut off, not rounded: rounding would give 2027-01-01 00:00:00. Both texts
    // start like formulas.
    put("GD-2", "2026-12-31 23:59:59.9", "8802", "=1+1", "@SUM(A1)", 1, 1);
    // A leap day, a cinema code that starts with a minus, and a line break inside a cell.
    put("GD-3", "2028-02-29 12:00:00", "-1", "line\r\nbreak", "plain", 0, 0);
    put("GD-unasked", "2027-01-01 00:00:00", "8809", "not exported", "x");
  }
  // Deliberately unsorted, with one code that has no row and GD-3 twice; GD-3 must appear once, at
  // its first position.
  const std::vector<std::string> codes_ = {"GD-3", "missing", "GD-1", "GD-2", "GD-3"};

  std::string user_;
  std::string dir_;
  // std::nullopt is a cancelled dialog.
  std::optional<std::string> answer_;
  // Grows over the whole test and is not cleared by answer_with.
  std::vector<std::string> asked_;
};

TEST(ExportNames, TheDayIsShanghaisAndTheExtensionTheFormats) {
  using namespace std::chrono;
  // Builds a UTC time; Shanghai is eight hours ahead.
  const auto at = [](int y, unsigned m, unsigned d, int h, int min) {
    return sys_days{year{y} / m / d} + hours{h} + minutes{min};
  };
  // 15:59 UTC is 23:59 in Shanghai, still the 31st. One minute later, below, it is midnight there
  // and both the day and the year change.
  EXPECT_EQ(exports::dated_file_name("工单导出", exports::Format::Csv, at(2026, 12, 31, 15, 59)),
            "工单导出_20261231.csv");
  EXPECT_EQ(exports::dated_file_name("工单导出", exports::Format::Xlsx, at(2026, 12, 31, 16, 0)),
            "工单导出_20270101.xlsx");
  // 16:00 UTC on 28 February is already the 29th in Shanghai, as 2028 is a leap year.
  EXPECT_EQ(exports::dated_file_name("x", exports::Format::Csv, at(2028, 2, 28, 16, 0)),
            "x_20280229.csv");
}

// A cell that starts as a formula would gets an apostrophe first, then the CSV quoting.
TEST(CsvField, FormulasAreDefusedAndSpecialCharactersQuoted) {
  // Only the first character decides on the apostrophe, so "1-2=3" and " =1" stay as they are.
  // Quoting depends on commas, quotes, CR and LF anywhere: a leading tab gets only the apostrophe,
  // a leading CR gets both.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=1+1", "'=1+1"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
      {"plain text", "plain text"},
      {"123", "123"},
      {"1-2=3", "1-2=3"},
      {" =1", " =1"},
      {"中文", "中文"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\nb", "\"a\nb\""},
      {"a\rb", "\"a\rb\""},
      {"'quoted'", "'quoted'"},
  };
  for (const auto& [text, field] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(exports::csv_field(text), field);
  }
}

TEST_F(ExportTest, CsvHoldsTheRowsOfTheCodesInTheirOrder) {
  put_sample();
  auto r = export_as("csv", codes_);
  ASSERT_TRUE(r) << r.error();
  // The command answers with the path that was chosen.
  EXPECT_EQ(*r, Json(answer_.value()));
  EXPECT_EQ(asked_, std::vector<std::string>{"工单导出_" + shanghai_today() + ".csv"});
  // A temporary file left behind would be listed here too.
  EXPECT_EQ(files(), std::vector<std::string>{"out.csv"});
  struct stat st {};
  ASSERT_EQ(::stat(answer_->c_str(), &st), 0);
  // An ordinary new file's mode under the umask of 022 set in SetUp: 0666 without 022.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The rows of one code newest first; a code named twice is written once.
  EXPECT_EQ(
      read_csv(*answer_),
      (Rows{kHeader,
            {"GD-3", "'-1", "line\r\nbreak", "plain", "2028-02-29 12:00:00", "否", "否"},
            {"GD-1", "8801", "again, \"later\"", "", "2027-01-03 00:00:00", "否", "是"},
            {"GD-1", "8801", "放映机无法启动", "已远程重启", "2027-01-02 03:04:05", "是", "否"},
            {"GD-2", "8802", "'=1+1", "'@SUM(A1)", "2026-12-31 23:59:59", "是", "是"}}));
}

TEST_F(ExportTest, CsvBytesAreExactlyAsWritten) {
  // The 7 shows that a flag other than 0 and 1 still exports as 是.
  put("GD-9", "2027-01-02 03:04:05", "N", "a,b", std::nullopt, 0, 7);
  ASSERT_TRUE(export_as("csv", {"GD-9"}));
  // Compared as raw bytes because parse_csv would also accept needless quotes, such as "N" for N.
  EXPECT_EQ(read_file(*answer_),
            "\xEF\xBB\xBF工单ID,影院编码,问题描述,处理结果,创建时间,已反馈,已关闭\r\n"
            "GD-9,N,\"a,b\",,2027-01-02 03:04:05,否,是\r\n");

  // No code, or none that has a row: the header alone.
  for (const std::vector<std::string>& codes : {std::vector<std::string>{}, {"nothing"}}) {
    // Each export replaces the previous one at the same path, so old rows must be gone.
    ASSERT_TRUE(export_as("csv", codes));
    EXPECT_EQ(read_file(*answer_),
              "\xEF\xBB\xBF工单ID,影院编码,问题描述,处理结果,创建时间,已反馈,已关闭\r\n");
  }
}

// Codes go to the database as one text[] value; none of these may change what it selects.
TEST_F(ExportTest, CodesOfAnyTextAreMatchedExactly) {
  // Quotes, backslashes, braces, commas, outer blanks and a bare NULL all have a meaning in
  // PostgreSQL's array text and need escaping to stay plain values.
  const std::vector<std::string> codes = {
      "a\"b", "c\\d", "{e}", "NULL", "f,g", " sp ", "", "'); DROP TABLE x; --", "单号", "h}"};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    put(codes[i], "2027-01-01 00:00:0" + std::to_string(i % 10), "n", "q" + std::to_string(i), "a");
  }
  // Near misses: a trailing blank, and two backslashes where the asked code has one. If either
  // were selected, the row count below would be too high.
  put("NULL ", "2027-01-01 00:00:00", "n", "near miss", "a");
  put("c\\\\d", "2027-01-01 00:00:00", "n", "near miss", "a");
  std::vector<std::string> reversed(codes.rbegin(), codes.rend());
  ASSERT_TRUE(export_as("csv", reversed));
  Rows rows = read_csv(*answer_);
  ASSERT_EQ(rows.size(), codes.size() + 1);
  for (std::size_t i = 0; i < reversed.size(); ++i) {
    // Row 0 is the header, hence the +1.
    EXPECT_EQ(rows[i + 1][0], reversed[i]);
  }
}

TEST_F(ExportTest, WorkbookCellsAreStringsUnderABoldHeader) {
  put_sample();
  // With the 名 put in front this is exactly the maximum length in characters, though more in UTF-8
  // bytes, so a limit counted in bytes would wrongly refuse it.
  const std::string long_text(exports::XLSX_MAX_CELL_CHARS - 1, 'x');
  // In a workbook's XML, _x0041_ is the escape for "A", so the literal text must itself be escaped
  // to survive. The control characters cannot stand in XML directly either.
  put("GD-long", "2027-06-01 08:00:00", "_x0041_", "名" + long_text, "control \x01\x1f end");
  answer_with(dir_ + "/out.xlsx");
  std::vector<std::string> codes = codes_;
  codes.push_back("GD-long");
  auto r = export_as("xlsx", codes);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(dir_ + "/out.xlsx"));
  EXPECT_EQ(asked_, std::vector<std::string>{"工单导出_" + shanghai_today() + ".xlsx"});
  EXPECT_EQ(files(), std::vector<std::string>{"out.xlsx"});

  const Json book = read_xlsx(dir_ + "/out.xlsx");
  ASSERT_TRUE(book.is_object()) << book.dump();
  EXPECT_EQ(book["sheets"], Json::array({"工单"}));
  // Freezing at A2 keeps row 1, the header, in view while scrolling.
  EXPECT_EQ(book["freeze"], "A2");
  // Unlike the CSV, no apostrophes: the cells are typed as strings, so "=1+1" and "-1" are stored
  // unchanged.
  EXPECT_EQ(
      values(book),
      (Rows{kHeader,
            {"GD-3", "-1", "line\r\nbreak", "plain", "2028-02-29 12:00:00", "否", "否"},
            {"GD-1", "8801", "again, \"later\"", "", "2027-01-03 00:00:00", "否", "是"},
            {"GD-1", "8801", "放映机无法启动", "已远程重启", "2027-01-02 03:04:05", "是", "否"},
            {"GD-2", "8802", "=1+1", "@SUM(A1)", "2026-12-31 23:59:59", "是", "是"},
            {"GD-long", "_x0041_", "名" + long_text, "control \x01\x1f end", "2027-06-01 08:00:00",
             "否", "否"}}));
  for (std::size_t row = 0; row < book["rows"].size(); ++row) {
    for (const auto& cell : book["rows"][row]) {
      if (cell["v"].is_null()) continue;
      EXPECT_EQ(cell["t"], "s") << cell.dump();  // never "f", a formula
      EXPECT_EQ(cell["bold"], row == 0) << cell.dump();
    }
  }
  // The texts' columns wider than the flags'.
  EXPECT_GT(book["widths"].value("C", 0.0), 40.0) << book["widths"].dump();
  // The fallback values, 0 for C and 99 for F, make a missing width fail the check.
  EXPECT_LT(book["widths"].value("F", 99.0), 12.0) << book["widths"].dump();
}

TEST_F(ExportTest, WhatExcelCannotHoldIsRefusedAndNothingIsWritten) {
  // One character over the limit; WorkbookCellsAreStringsUnderABoldHeader covers the longest text
  // that fits.
  put("GD-huge", "2027-06-01 08:00:00", "N", std::string(exports::XLSX_MAX_CELL_CHARS + 1, 'y'),
      "a");
  answer_with(dir_ + "/out.xlsx");
  auto r = export_as("xlsx", {"GD-huge"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "导出失败: 工单ID GD-huge 的问题描述超过 Excel 单元格的上限（32767 个字符），请改用 "
            "CSV 导出");
  EXPECT_EQ(files(), std::vector<std::string>{});
  // CSV has no such limit.
  answer_with(dir_ + "/out.csv");
  ASSERT_TRUE(export_as("csv", {"GD-huge"}));
  EXPECT_EQ(read_csv(dir_ + "/out.csv")[1][2], std::string(exports::XLSX_MAX_CELL_CHARS + 1, 'y'));
}

TEST_F(ExportTest, AFileUnderTheChosenNameIsReplacedWhole) {
  put_sample();
  for (const char* format : {"csv", "xlsx"}) {
    SCOPED_TRACE(format);
    const std::string path = dir_ + "/chosen." + format;
    { std::ofstream(path) << std::string(100000, 'o'); }
    ::chmod(path.c_str(), 0600);
    answer_with(path);
    ASSERT_TRUE(export_as(format, {"GD-2"}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The old file's 0600 is not carried over; the replacement has a new file's mode.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Had the new content been written over the start of the old, the size would still be 100000.
    EXPECT_LT(st.st_size, 100000);
  }
  EXPECT_EQ(values(read_xlsx(dir_ + "/chosen.xlsx")).at(1).at(0), "GD-2");
  EXPECT_EQ(read_csv(dir_ + "/chosen.csv").at(1).at(0), "GD-2");
  EXPECT_EQ(files(), (std::vector<std::string>{"chosen.csv", "chosen.xlsx"}));
}

// A place that cannot be written to (for root too): the error names the path and the system's
// reason, and the folder holds what it held before, no half-written or temporary file.
TEST_F(ExportTest, APlaceThatCannotBeWrittenFailsWithTheReasonAndLeavesNothing) {
  put_sample();
  { std::ofstream(dir_ + "/plain-file") << "keep"; }
  fs::create_directory(dir_ + "/a-folder");
  { std::ofstream(dir_ + "/a-folder/inside") << "keep"; }
  // error is the start of the expected message, compared with starts_with. The /proc/self case
  // stops before the system's reason, leaving that open.
  struct Case {
    std::string path;
    std::string error;
  };
  for (const char* format : {"csv", "xlsx"}) {
    const std::vector<Case> cases = {
        {dir_ + "/missing/out",
         "导出失败: 无法在文件夹 " + dir_ + "/missing 中创建文件: No such file or directory"},
        {dir_ + "/plain-file/out",
         "导出失败: 无法在文件夹 " + dir_ + "/plain-file 中创建文件: Not a directory"},
        {dir_ + "/a-folder", "导出失败: 无法保存为 " + dir_ + "/a-folder: Is a directory"},
        {"/proc/self/out", "导出失败: 无法在文件夹 /proc/self 中创建文件: "},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(format) + " " + c.path);
      answer_with(c.path);
      auto r = export_as(format, codes_);
      ASSERT_FALSE(r) << r->dump();
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      // Checked after each case, so a leftover is pinned to the case that made it.
      EXPECT_EQ(files(), (std::vector<std::string>{"a-folder", "plain-file"}));
      EXPECT_EQ(read_file(dir_ + "/plain-file"), "keep");
      EXPECT_EQ(read_file(dir_ + "/a-folder/inside"), "keep");
    }
  }
}

// The disk refusing more (here a file-size limit, which holds for root too) halfway through: the
// file that was there keeps its content, and the partial new one is gone.
TEST_F(ExportTest, AWriteThatFailsHalfwayLeavesTheExistingFileUntouched) {
  // Letters the workbook's compression cannot shrink below the limit.
  std::uint32_t seed = 12345;
  // The seed is captured by reference, so each call continues the sequence and no text is a copy
  // of the last; the fixed start makes every run identical.
  auto noise = [&seed] {
    std::string text(1000, ' ');
    for (char& ch : text) {
      seed = seed * 1103515245u + 12345u;
      // The high bits are used because the low bits of such a generator repeat after short
      // periods.
      ch = static_cast<char>('a' + (seed >> 16) % 26);
    }
    return text;
  };
  for (int i = 0; i < 300; ++i) {
    // 600,000 random letters in all. At about 4.7 bits per letter they need roughly 350 KB even
    // when perfectly compressed, far above the 64 KB limit below.
    put("GD-" + std::to_string(i), "2027-01-01 00:00:00", "N", noise(), noise());
  }
  std::vector<std::string> codes;
  for (int i = 0; i < 300; ++i) codes.push_back("GD-" + std::to_string(i));
  for (const char* format : {"csv", "xlsx"}) {
    SCOPED_TRACE(format);
    const std::string path = dir_ + "/kept." + format;
    { std::ofstream(path) << "the earlier export"; }
    answer_with(path);

    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again.
    small.rlim_cur = 64 * 1024;
    // By default SIGXFSZ kills the process; when it is ignored, the write fails with EFBIG, "File
    // too large", instead.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit applies to the whole process, so nothing is asserted until it and the signal
    // handler are restored: an early return would leave both in place for later tests.
    auto r = export_as(format, codes);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("导出失败: 写入 " + path + " 时出错: ")) << r.error();
    // The workbook library does not report the failed write: the file read back shows it.
    EXPECT_NE(
        r.error().find(std::string_view(format) == "csv" ? "File too large" : "写出的工作簿不完整"),
        std::string::npos)
        << r.error();
    EXPECT_EQ(read_file(path), "the earlier export");
    // kept.xlsx exists only from the second round on.
    std::vector<std::string> expected = {"kept.csv"};
    if (std::string_view(format) == "xlsx") expected.push_back("kept.xlsx");
    EXPECT_EQ(files(), expected);
  }
}

TEST_F(ExportTest, ACancelledDialogWritesNothingAndAnswersNull) {
  put_sample();
  answer_with(std::nullopt);
  for (const char* format : {"csv", "xlsx"}) {
    auto r = export_as(format, codes_);
    ASSERT_TRUE(r) << r.error();
    // Cancelling counts as success with a null result, not as an error.
    EXPECT_TRUE(r->is_null()) << r->dump();
  }
  EXPECT_EQ(asked_.size(), 2u);
  EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(ExportTest, RefusedCallsNeverAskWhereToSave) {
  put_sample();
  // The format must match exactly: other case and surrounding blanks are refused, and the message
  // repeats the text as given.
  for (const std::string format : {"CSV", "xls", "", " csv", "csv ", "tsv"}) {
    SCOPED_TRACE(format);
    auto r = export_as(format, codes_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "未知的导出格式: " + format);
  }
  EXPECT_EQ(asked_, std::vector<std::string>{});

  // A broken table: the read fails before the dialog.
  admin_->exec("ALTER TABLE " + admin_->ident(user_) + " ALTER COLUMN isclose TYPE text");
  auto broken = export_as("csv", codes_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("导出失败: 读取工单失败: ")) << broken.error();
  EXPECT_EQ(asked_, std::vector<std::string>{});
  // PostgreSQL does not convert text to integer on its own here, so USING is required. With the
  // column restored, the refusals below have only their own cause.
  admin_->exec("ALTER TABLE " + admin_->ident(user_) +
               " ALTER COLUMN isclose TYPE integer USING isclose::integer");

  forget_user();
  answer_with(answer_);
  auto nobody = export_as("csv", codes_);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "用户未登录");
  EXPECT_EQ(asked_, std::vector<std::string>{});

  // A build without a desktop (no dialog hook) says so.
  signed_in_as(user_, "sid=1");
  // Signed in again first, so that the missing dialog is the only thing left to refuse.
  ctx().desktop.choose_save_path = nullptr;
  auto no_dialog = export_as("csv", codes_);
  ASSERT_FALSE(no_dialog);
  EXPECT_EQ(no_dialog.error(), "导出失败: 没有可用的保存对话框");
  EXPECT_EQ(files(), std::vector<std::string>{});
}

}  // namespace
