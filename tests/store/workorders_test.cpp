#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <regex>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "store/store_fixture.hpp"

namespace qelto_store_test {
namespace {

namespace commands = qelto_tools_lib::commands;
using qelto_tools_lib::Json;

// Keeps the order of the response, so comparing the result checks the sorting as well as the
// contents.
std::vector<std::string> gdids(const Json& response) {
  std::vector<std::string> out;
  for (const auto& w : response.at("orders")) out.push_back(w.at("gdid").get<std::string>());
  return out;
}

std::vector<std::string> listed(commands::CommandContext& ctx, const std::string& range) {
  auto r = commands::get_workorders(ctx, range);
  EXPECT_TRUE(r) << r.error();
  if (!r) return {};
  EXPECT_EQ((*r)["total"], (*r)["orders"].size());
  return gdids(*r);
}

TEST_F(StoreTest, TodayIsTheShanghaiCalendarDayNewestFirst) {
  const std::string user = "wo_today";
  fresh_table(user);
  put_row(user, "yesterday 23:59", TODAY_START + " - interval '1 minute'");
  put_row(user, "today 00:00", TODAY_START);
  put_row(user, "today 00:01", TODAY_START + " + interval '1 minute'");
  put_row(user, "today 23:59", TODAY_START + " + interval '1 day' - interval '1 minute'");
  put_row(user, "tomorrow 00:00", TODAY_START + " + interval '1 day'");
  put_row(user, "a year ago", TODAY_START + " - interval '1 year' + interval '1 hour'");
  sign_in(user);
  EXPECT_EQ(listed(ctx_, "today"),
            (std::vector<std::string>{"today 23:59", "today 00:01", "today 00:00"}));
}

TEST_F(StoreTest, MonthIsTheShanghaiCalendarMonthNewestFirst) {
  const std::string user = "wo_month";
  fresh_table(user);
  put_row(user, "last month, middle", MONTH_START + " - interval '15 days'");
  put_row(user, "last month, last minute", MONTH_START + " - interval '1 minute'");
  put_row(user, "first, 00:00", MONTH_START);
  put_row(user, "first, 00:01", MONTH_START + " + interval '1 minute'");
  put_row(user, "last minute", MONTH_START + " + interval '1 month' - interval '1 minute'");
  put_row(user, "next month", MONTH_START + " + interval '1 month'");
  put_row(user, "this month a year ago", MONTH_START + " - interval '1 year' + interval '1 day'");
  sign_in(user);
  EXPECT_EQ(listed(ctx_, "month"),
            (std::vector<std::string>{"last minute", "first, 00:01", "first, 00:00"}));
}

TEST_F(StoreTest, AnyRangeButExactlyMonthMeansToday) {
  const std::string user = "wo_range";
  fresh_table(user);
  sign_in(user);
  EXPECT_EQ(listed(ctx_, "month"), std::vector<std::string>{});

  // A month holds more days than today; at least one of its first and last minute lies outside
  // today, whatever the date.
  put_row(user, "first minute", MONTH_START + " + interval '1 minute'");
  put_row(user, "last minute", MONTH_START + " + interval '1 month' - interval '1 minute'");
  put_row(user, "now", "LOCALTIMESTAMP");
  const auto today = listed(ctx_, "today");
  ASSERT_LT(today.size(), 3u);
  EXPECT_NE(std::find(today.begin(), today.end(), "now"), today.end());
  EXPECT_EQ(listed(ctx_, "month").size(), 3u);

  for (const char* range : {"", "Month", "MONTH", " month", "month ", "months", "week", "月"}) {
    SCOPED_TRACE(range);
    EXPECT_EQ(listed(ctx_, range), today);
  }
}

TEST_F(StoreTest, InsertedRowsAreListedAsWorkOrders) {
  const std::string user = "wo_insert";
  fresh_table(user);
  sign_in(user);
  auto empty = commands::get_workorders(ctx_, "today");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->dump(), R"({"orders":[],"total":0})");

  // A NULL handling text and set flags come only from outside the application.
  put_row(user, "GD-1", "LOCALTIMESTAMP", std::nullopt, 1, 1);
  for (const auto& [code, n2n, q, a] : std::vector<std::array<std::string, 4>>{
           {"GD-1", "影院 8801", "问题 \"引号\" 'q'", ""},
           {"GD-1", "", "", "已处理; DROP TABLE x; --"},
       }) {
    auto r = commands::insert_workorder(ctx_, code, n2n, q, a);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
  }

  auto r = commands::get_workorders(ctx_, "today");
  ASSERT_TRUE(r) << r.error();
  // Each carries its creation time on the server's Asia/Shanghai clock, to the second.
  const auto now = admin_->scalar("SELECT to_char(LOCALTIMESTAMP, 'YYYY-MM-DD HH24:MI:SS')");
  for (auto& w : (*r)["orders"]) {
    const std::string time = w.at("time").get<std::string>();
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << time;
    EXPECT_LE(time, now);
    w.erase("time");
  }
  EXPECT_EQ(r->dump(),
            R"({"orders":[)"
            R"({"gdid":"GD-1","n2n":"","messageq":"","messagea":"已处理; DROP TABLE x; --",)"
            R"("iscreate":0,"isfeedback":0,"isclose":0},)"
            R"({"gdid":"GD-1","n2n":"影院 8801","messageq":"问题 \"引号\" 'q'","messagea":"",)"
            R"("iscreate":0,"isfeedback":0,"isclose":0},)"
            R"({"gdid":"GD-1","n2n":"N2N","messageq":"Q","messagea":null,)"
            R"("iscreate":0,"isfeedback":1,"isclose":1}],)"
            R"("total":3})");
  EXPECT_EQ(admin_->scalar("SELECT count(*) FROM " + admin_->ident(user) +
                           " WHERE time > LOCALTIMESTAMP - interval '1 hour'"),
            "3");
}

// Regression: libpq cuts a text parameter at a NUL byte, which would store a shortened value.
TEST_F(StoreTest, TextWithNulIsRefusedNotTruncated) {
  const std::string user = "wo_nul";
  fresh_table(user);
  sign_in(user);
  auto r = commands::insert_workorder(ctx_, std::string("GD\0tail", 7), "n2n", "q", "a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("插入工单失败: ")) << r.error();
  EXPECT_EQ(admin_->scalar("SELECT count(*) FROM " + admin_->ident(user)), "0");
}

TEST_F(StoreTest, RowThatCannotFormAWorkOrderIsAnError) {
  struct Case {
    const char* what;
    std::string column;
    std::string row_sql;  // the values of (code, time, n2n, q, a, isfeedback, isclose)
    std::string alter;    // a column changed from outside first, if any
  };
  const std::vector<Case> cases = {
      {"NULL code", "code", "NULL, LOCALTIMESTAMP, 'n', 'q', 'a', 0, 0", ""},
      {"NULL n2n", "n2n", "'c', LOCALTIMESTAMP, NULL, 'q', 'a', 0, 0", ""},
      {"NULL q", "q", "'c', LOCALTIMESTAMP, 'n', NULL, 'a', 0, 0", ""},
      {"NULL isfeedback", "isfeedback", "'c', LOCALTIMESTAMP, 'n', 'q', 'a', NULL, 0", ""},
      {"NULL isclose", "isclose", "'c', LOCALTIMESTAMP, 'n', 'q', 'a', 0, NULL", ""},
      {"isclose beyond 32 bits", "isclose", "'c', LOCALTIMESTAMP, 'n', 'q', 'a', 0, 5000000000",
       "ALTER COLUMN isclose TYPE bigint"},
      {"isfeedback not a number", "isfeedback", "'c', LOCALTIMESTAMP, 'n', 'q', 'a', 'yes', 0",
       "ALTER COLUMN isfeedback TYPE text"},
  };
  const std::string user = "wo_bad_row";
  sign_in(user);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_table(user);
    if (!c.alter.empty()) admin_->exec("ALTER TABLE " + admin_->ident(user) + " " + c.alter);
    put_row(user, "good", "LOCALTIMESTAMP - interval '1 second'");
    admin_->exec("INSERT INTO " + admin_->ident(user) +
                 " (code, time, n2n, q, a, isfeedback, isclose) VALUES (" + c.row_sql + ")");
    auto r = commands::get_workorders(ctx_, "today");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("查询工单失败: ")) << r.error();
    EXPECT_NE(r.error().find(c.column), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace qelto_store_test
