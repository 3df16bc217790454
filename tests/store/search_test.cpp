// search_workorders through the command table: its argument errors, the days a range takes (at
// month, year and leap-day edges), and what a search text finds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/commands.hpp"
#include "store/store_fixture.hpp"

namespace qelto_store_test {
namespace {

namespace commands = qelto_tools_lib::commands;
using qelto_tools_lib::Json;

// Runs search_workorders against a table of its own, made empty for each case and owned by the
// signed-in user_. Rows go in through put on the admin connection and come back through table_, so
// the tests see what a caller of the command sees. search hands back the raw result for the error
// cases, while found reduces a good answer to its codes in the order given. SetUp signs in only
// after table_ was built on ctx_, so the cases rely on the command table seeing later changes to
// that context.
class SearchTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base step must come first: it fills the store settings and opens admin_, and fresh_table
    // needs both.
    StoreTest::SetUp();
    fresh_table(user_);
    sign_in(user_);
  }

  // A row at a time given as "YYYY-MM-DD HH:MM:SS[.ffffff]" on the stored wall clock.
  void put(const std::string& code, const std::string& time, const std::string& n2n = "N2N",
           const std::string& q = "Q", PgAdmin::Value a = "A") {
    // The table name cannot be a bound parameter, so it goes through ident. The values are bound,
    // so quotes, percent signs and backslashes in a test text arrive as written, and std::nullopt
    // for a stores NULL.
    admin_->exec("INSERT INTO " + admin_->ident(user_) +
                     " (code, time, n2n, q, a, isfeedback, isclose) "
                     "VALUES ($1, $2::timestamp, $3, $4, $5, 0, 0)",
                 {code, time, n2n, q, a});
  }

  qelto_tools_lib::CommandResult search(const std::string& range, const std::string& from,
                                        const std::string& to, const std::string& text) {
    return table_.call("search_workorders",
                       Json{{"range", range}, {"from", from}, {"to", to}, {"search", text}});
  }
  // The codes found, newest first; checks the answer's shape on the way.
  std::vector<std::string> found(const std::string& range, const std::string& from,
                                 const std::string& to, const std::string& text = "") {
    auto r = search(range, from, to, text);
    // A fatal ASSERT cannot be used in a function that returns a value. The failure is recorded
    // here and an empty list returned, so a case that expects no codes still fails when the search
    // itself failed.
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    EXPECT_EQ((*r)["total"], (*r)["orders"].size());
    std::vector<std::string> codes;
    // The answer's order is kept, so comparing the list with an expected one also checks the
    // sorting.
    for (const auto& w : (*r)["orders"]) codes.push_back(w.at("gdid").get<std::string>());
    return codes;
  }

  // One table per process: CTest runs the cases side by side.
  const std::string user_ = "wo_search_" + std::to_string(::getpid());
  commands::CommandTable table_{ctx_};
};

TEST_F(SearchTest, BadArgumentsAreRefusedWithTheirText) {
  struct Case {
    std::string range, from, to, error;
  };
  // Each message ends with the refused value exactly as given, spaces included. The range name
  // must match exactly, so "Today" and " month" are unknown, and valid dates do not rescue an
  // empty range.
  const std::vector<Case> cases = {
      {"week", "", "", "未知的范围: week"},
      {"", "2027-01-01", "2027-01-02", "未知的范围: "},
      {"Today", "", "", "未知的范围: Today"},
      {" month", "", "", "未知的范围:  month"},
      {"custom", "", "2027-01-01", "开始日期无效: "},
      {"custom", "2027-02-30", "2027-03-01", "开始日期无效: 2027-02-30"},
      {"custom", "2027-02-29", "2027-03-01", "开始日期无效: 2027-02-29"},  // not a leap year
      {"custom", "2100-02-29", "2100-03-01", "开始日期无效: 2100-02-29"},  // nor is 2100
      {"custom", "2027-04-31", "2027-05-01", "开始日期无效: 2027-04-31"},
      {"custom", "2027-13-01", "2027-12-31", "开始日期无效: 2027-13-01"},
      {"custom", "2027-00-10", "2027-12-31", "开始日期无效: 2027-00-10"},
      {"custom", "2027-01-00", "2027-12-31", "开始日期无效: 2027-01-00"},
      {"custom", "0000-01-01", "2027-12-31", "开始日期无效: 0000-01-01"},
      {"custom", "2027-1-01", "2027-12-31", "开始日期无效: 2027-1-01"},
      {"custom", "2027/01/01", "2027-12-31", "开始日期无效: 2027/01/01"},
      {"custom", " 2027-01-01", "2027-12-31", "开始日期无效:  2027-01-01"},
      {"custom", "2027-01-01 00:00", "2027-12-31", "开始日期无效: 2027-01-01 00:00"},
      {"custom", "２０２７-01-01", "2027-12-31", "开始日期无效: ２０２７-01-01"},
      {"custom", "+027-01-01", "2027-12-31", "开始日期无效: +027-01-01"},
      {"custom", "2027-01-01'", "2027-12-31", "开始日期无效: 2027-01-01'"},
      {"custom", "bad", "worse", "开始日期无效: bad"},  // the start is checked first
      {"custom", "2027-01-01", "", "结束日期无效: "},
      {"custom", "2027-01-01", "2027-02-29", "结束日期无效: 2027-02-29"},
      {"custom", "2027-01-01", "2027-12-32", "结束日期无效: 2027-12-32"},
      {"custom", "2027-01-02", "2027-01-01", "开始日期晚于结束日期"},
      {"custom", "2028-01-01", "2027-12-31", "开始日期晚于结束日期"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + " | " + c.from + " | " + c.to);
    auto r = search(c.range, c.from, c.to, "");
    // The dump is evaluated only when the assertion fails, that is, when r does hold an answer.
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error(), c.error);
  }

  // Nobody signed in: a good call fails as get_workorders does.
  commands::CommandContext nobody{ctx_.settings};
  // ctx_ is already signed in, so this needs a context with its own session. The settings and
  // arguments are good, which leaves the missing user as the reason to fail.
  commands::CommandTable nobody_table{nobody};
  auto r = nobody_table.call(
      "search_workorders",
      Json{{"range", "custom"}, {"from", "2027-01-01"}, {"to", "2027-01-01"}, {"search", ""}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "用户未登录");
}

// The last day counts up to its final microsecond and the next midnight is already outside. An
// upper bound of 23:59:59 would lose the .999999 row, and one that included the next midnight
// would take in a row too many.
TEST_F(SearchTest, CustomDaysIncludeBothEndsAtMonthYearAndLeapDayEdges) {
  // The rows stand in pairs on either side of a day's edge, and each code names its own time so
  // that a failed comparison can be read directly.
  put("Dec31 23:59:59", "2026-12-31 23:59:59");
  put("Jan01 00:00:00", "2027-01-01 00:00:00");
  put("Jan31 23:59:59.999", "2027-01-31 23:59:59.999");
  put("Feb01 00:00:00", "2027-02-01 00:00:00");
  put("2028 Feb28 23:59:59", "2028-02-28 23:59:59");
  put("2028 Feb29 00:00:00", "2028-02-29 00:00:00");
  put("2028 Feb29 23:59:59.999999", "2028-02-29 23:59:59.999999");
  put("2028 Mar01 00:00:00", "2028-03-01 00:00:00");

  using V = std::vector<std::string>;
  EXPECT_EQ(found("custom", "2026-12-31", "2026-12-31"), V{"Dec31 23:59:59"});
  EXPECT_EQ(found("custom", "2027-01-01", "2027-01-01"), V{"Jan01 00:00:00"});
  EXPECT_EQ(found("custom", "2026-12-31", "2027-01-01"), (V{"Jan01 00:00:00", "Dec31 23:59:59"}));
  EXPECT_EQ(found("custom", "2027-01-01", "2027-01-31"),
            (V{"Jan31 23:59:59.999", "Jan01 00:00:00"}));
  // The day after 2028-02-28 is the 29th, so the row at midnight on the 29th must stay out; the
  // first row of 2027-02-01 is in.
  EXPECT_EQ(found("custom", "2027-02-01", "2028-02-28"),
            (V{"2028 Feb28 23:59:59", "Feb01 00:00:00"}));
  EXPECT_EQ(found("custom", "2028-02-29", "2028-02-29"),
            (V{"2028 Feb29 23:59:59.999999", "2028 Feb29 00:00:00"}));
  EXPECT_EQ(found("custom", "2028-03-01", "2099-12-31"), V{"2028 Mar01 00:00:00"});
  EXPECT_EQ(found("custom", "0001-01-01", "2026-12-30"), V{});
  // The widest end date is accepted, although the day after it has a five-digit year. The count is
  // all eight rows put above.
  EXPECT_EQ(found("custom", "2000-02-29", "9999-12-31").size(), 8u);  // 2000 was a leap year

  // The time goes out to the second, cut, not rounded.
  auto r = search("custom", "2027-01-31", "2027-01-31", "");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["total"], 1);
  // Comparing the dumped text fixes the order of the keys as well as their values. put sets no
  // iscreate, yet the answer carries it as 0.
  EXPECT_EQ((*r)["orders"][0].dump(),
            R"({"gdid":"Jan31 23:59:59.999","n2n":"N2N","messageq":"Q","messagea":"A",)"
            R"("iscreate":0,"isfeedback":0,"isclose":0,"time":"2027-01-31 23:59:59"})");
}

// Today and this month are the days get_workorders lists, with or without a search text; from
// and to are not looked at.
TEST_F(SearchTest, TodayAndMonthAreTheDaysGetWorkordersLists) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"before the month", MONTH_START + " - interval '1 second'"},
      {"month start", MONTH_START},
      {"yesterday's end", TODAY_START + " - interval '1 microsecond'"},
      {"today start", TODAY_START},
      {"today's end", TODAY_START + " + interval '1 day' - interval '1 microsecond'"},
      {"month end", MONTH_START + " + interval '1 month' - interval '1 microsecond'"},
      {"next month", MONTH_START + " + interval '1 month'"},
  };
  // put_row is used instead of put because these times are SQL expressions for the server to work
  // out, not literals that could be bound.
  for (const auto& [code, time_sql] : rows) put_row(user_, code, time_sql);
  for (const std::string range : {"today", "month"}) {
    SCOPED_TRACE(range);
    auto listed = commands::get_workorders(ctx_, range);
    ASSERT_TRUE(listed) << listed.error();
    // "bad" would be refused as a start date in a custom range, so success here shows that it was
    // not read.
    auto searched = search(range, "bad", "", "");
    ASSERT_TRUE(searched) << searched.error();
    EXPECT_EQ(searched->dump(), listed->dump());
    // The counts depend on the day of the run, so only the least is checked. On the first of a
    // month "yesterday's end" falls in the month before, leaving four rows for the month; on the
    // last day "month end" also counts as today.
    EXPECT_GE((*listed)["total"], range == "today" ? 2 : 4);
    // A text only some rows hold narrows the same days.
    std::vector<std::string> with_start;
    // The expected codes are taken from the listing because they vary with the date: on the first
    // of a month, "month start" belongs to today too.
    for (const auto& w : (*listed)["orders"]) {
      const std::string code = w.at("gdid").get<std::string>();
      if (code.find("start") != std::string::npos) with_start.push_back(code);
    }
    EXPECT_EQ(found(range, "", "", "START"), with_start);
  }
}

TEST_F(SearchTest, TextIsFoundAsWrittenInAnyCaseInCodeCinemaProblemOrHandling) {
  const std::string day = "2027-05-05 ";
  // Rows a second apart have a definite order. Several are decoys: if % or _ acted as a wildcard,
  // "100%" would also find GD1000 and "GD_1" would also find GDX1.
  put("GD-100%", day + "10:00:01", "N1", "折扣100%完成");
  put("GD1000", day + "10:00:02", "N2", "plain");
  put("GD_1", day + "10:00:03", "N3", "underscore code");
  put("GDX1", day + "10:00:04", "N4", "no underscore");
  put("GD-q", day + "10:00:05", "N5", R"(it's "quoted")");
  put("GD-bs", day + "10:00:06", "N6", "path", R"(C:\path\x)");
  put("GD-px", day + "10:00:07", "N7", "px", "px only");
  put("GD-cn", day + "10:00:08", "影院8801", "放映机故障");
  put("ABC-1", day + "10:00:09", "N9", "upper");
  put("GD-null", day + "10:00:10", "N10", "handling is NULL", std::nullopt);
  // This row holds abc in its code and handling text but lies a day later, so the one-day searches
  // must leave it out.
  put("other day abc", "2027-05-06 00:00:00", "N11", "abc");

  using V = std::vector<std::string>;
  // Only the ends of a text are trimmed: "s \"" keeps its inner space and matches it's "quoted".
  // "%%" finds nothing because no row holds two percent signs in a row.
  const std::vector<std::pair<std::string, V>> cases = {
      {"%", V{"GD-100%"}},
      {"100%", V{"GD-100%"}},
      {"_", V{"GD_1"}},
      {"GD_1", V{"GD_1"}},
      {"'", V{"GD-q"}},
      {"\"quoted\"", V{"GD-q"}},
      {"s \"", V{"GD-q"}},
      {"\\", V{"GD-bs"}},
      {"\\p", V{"GD-bs"}},
      {"C:\\path\\x", V{"GD-bs"}},
      {"影院", V{"GD-cn"}},
      {"故障", V{"GD-cn"}},
      {"abc", V{"ABC-1"}},
      {"aBc-1", V{"ABC-1"}},
      {"UPPER", V{"ABC-1"}},
      {"  abc\t", V{"ABC-1"}},
      {"\u3000abc\u00a0", V{"ABC-1"}},  // ideographic and no-break spaces are trimmed too
      {"null", V{"GD-null"}},           // by its problem text; a NULL handling text never matches
      {"only", V{"GD-px"}},
      {"%%", V{}},
      {"*", V{}},
      {"nowhere", V{}},
  };
  for (const auto& [text, codes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(found("custom", "2027-05-05", "2027-05-05", text), codes);
  }
  EXPECT_EQ(found("custom", "2027-05-05", "2027-05-05", "").size(), 10u);
  // A text of nothing but blanks trims to empty and so does not narrow the days, giving the same
  // ten rows as above.
  EXPECT_EQ(found("custom", "2027-05-05", "2027-05-05", " \t ").size(), 10u);
  // The later row matches in two columns but is listed once, and first, being newer.
  EXPECT_EQ(found("custom", "2027-05-05", "2027-05-06", "abc"), (V{"other day abc", "ABC-1"}));

  // A text the database cannot hold is an error, not a shortened search.
  auto r = search("custom", "2027-05-05", "2027-05-05", std::string("GD\0-q", 5));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("查询工单失败: ")) << r.error();
  // Ten rows of the fifth and one of the sixth: none of the searches changed the table.
  EXPECT_EQ(admin_->scalar("SELECT count(*) FROM " + admin_->ident(user_)), "11");
}

}  // namespace
}  // namespace qelto_store_test
