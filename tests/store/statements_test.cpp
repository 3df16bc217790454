// The statements the feedback and close commands build on: the handling-text read, the two marks
// and today's three selections.

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <string>
#include <vector>

#include "store/store_fixture.hpp"

namespace qelto_store_test {
namespace {

namespace store = qelto_tools_lib::store;

// Runs both readers on the same codes. They differ only for a NULL handling text, which one
// returns as a value and the other reports as an error; an empty text is a normal value to both.
TEST_F(StoreTest, HandlingTextReadNeedsExactlyOneRow) {
  const std::string user = "st_read";
  fresh_table(user);
  put_row(user, "text", "LOCALTIMESTAMP", "处理结果");
  put_row(user, "empty", "LOCALTIMESTAMP", "");
  put_row(user, "null", "LOCALTIMESTAMP", std::nullopt);
  put_row(user, "twice", "LOCALTIMESTAMP", "one");
  put_row(user, "twice", "LOCALTIMESTAMP", "two");
  put_row(user, "Case", "LOCALTIMESTAMP", "upper");

  // An expected value, or a part of the expected error.
  struct Case {
    std::string code;
    // Two layers: the outer one tells success from failure, the inner optional tells a text from
    // NULL.
    std::expected<PgAdmin::Value, std::string> or_null;
    std::expected<std::string, std::string> text;
  };
  auto error = [](const char* part) { return std::unexpected(std::string(part)); };
  // Codes are compared exactly: "case" does not find "Case", and "text " with a trailing space
  // does not find "text".
  const std::vector<Case> cases = {
      {"text", "处理结果", "处理结果"},
      {"empty", "", ""},
      {"null", std::nullopt, error("no handling text (NULL)")},
      {"twice", error("2 work orders with this code"), error("2 work orders with this code")},
      {"missing", error("no work order with this code"), error("no work order with this code")},
      {"case", error("no work order with this code"), error("no work order with this code")},
      {"text ", error("no work order with this code"), error("no work order with this code")},
  };
  // One connection serves all the cases, so a read that reports an error must leave it usable for
  // the next.
  auto c = open_store();
  ASSERT_TRUE(c) << c.error();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    auto or_null = store::read_handling_text_or_null(*c, user, k.code);
    auto text = store::read_handling_text(*c, user, k.code);
    // This asks whether a value is expected at all, not whether it is non-NULL: the "null" case
    // holds std::nullopt as its value and takes this branch.
    if (k.or_null) {
      ASSERT_TRUE(or_null) << or_null.error();
      EXPECT_EQ(*or_null, *k.or_null);
    } else {
      ASSERT_FALSE(or_null);
      // Only a part of the message is compared, so the wording around it may change.
      EXPECT_NE(or_null.error().find(k.or_null.error()), std::string::npos) << or_null.error();
    }
    if (k.text) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, *k.text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_NE(text.error().find(k.text.error()), std::string::npos) << text.error();
    }
  }
}

// A mark goes by code, so both "twice" rows change together, while rows of other codes keep their
// flags.
TEST_F(StoreTest, MarksSetTheirFlagOnEveryRowOfTheCode) {
  const std::string user = "st_marks";
  fresh_table(user);
  put_row(user, "twice", "LOCALTIMESTAMP");
  put_row(user, "twice", "LOCALTIMESTAMP");
  put_row(user, "other", "LOCALTIMESTAMP");
  put_row(user, "closed", "LOCALTIMESTAMP", "a", 1, 1);

  auto c = open_store();
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(store::mark_fed_back(*c, user, "twice"));
  EXPECT_TRUE(store::mark_closed(*c, user, "closed"));     // already 1: stays 1
  EXPECT_TRUE(store::mark_fed_back(*c, user, "missing"));  // no row: still a success
  EXPECT_TRUE(store::mark_closed(*c, user, "missing"));
  // Reads the table anew at each call, over the admin connection, so it sees only what the store's
  // connection has committed. The two digits are isfeedback then isclose: "10" is fed back but
  // still open.
  auto flags = [&] {
    return admin_->query("SELECT code, isfeedback::text || isclose::text FROM " +
                         admin_->ident(user) + " ORDER BY id");
  };
  using R = PgAdmin::Row;
  EXPECT_EQ(flags(),
            (std::vector<R>{{"twice", "10"}, {"twice", "10"}, {"other", "00"}, {"closed", "11"}}));
  EXPECT_TRUE(store::mark_closed(*c, user, "twice"));
  // Closing leaves the feedback flag alone, so the "twice" rows go from "10" to "11".
  EXPECT_EQ(flags(),
            (std::vector<R>{{"twice", "11"}, {"twice", "11"}, {"other", "00"}, {"closed", "11"}}));

  // Unlike a code without rows, a table that does not exist is an error.
  auto missing_table = store::mark_closed(*c, "st_no_such_table", "twice");
  ASSERT_FALSE(missing_table);
  EXPECT_NE(missing_table.error().find("does not exist"), std::string::npos);
}

// Turns each row into "code/handling", with NULL spelled out.
std::vector<std::string> codes(const std::vector<store::TodayRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::string a = r.a ? *r.a : "NULL";
    out.push_back(r.code.value_or("NULL") + "/" + a);
  }
  // Sorted so that the comparisons do not depend on the order in which a selection returns its
  // rows.
  std::sort(out.begin(), out.end());
  return out;
}

// One row for each pair of flags today, and one row on each side of the day, show which flags each
// selection looks at.
TEST_F(StoreTest, TodaySelectionsPickTodaysRowsByFlag) {
  const std::string user = "st_today";
  fresh_table(user);
  const std::string today = TODAY_START + " + interval '1 minute'";
  put_row(user, "open", today, "a0");
  put_row(user, "fed", today, "a1", 1, 0);
  put_row(user, "closed", today, "a2", 0, 1);
  put_row(user, "done", today, "a3", 1, 1);
  put_row(user, "no text", today, std::nullopt);
  put_row(user, "yesterday", TODAY_START + " - interval '1 minute'");
  // Midnight is the first moment that no longer belongs to today.
  put_row(user, "tomorrow", TODAY_START + " + interval '1 day'");
  // put_row takes the code as a string and cannot write NULL, hence the direct insert.
  admin_->exec("INSERT INTO " + admin_->ident(user) + " (code, time, a, isfeedback, isclose) " +
               "VALUES (NULL, " + today + ", 'nameless', 0, 0)");

  auto c = open_store();
  ASSERT_TRUE(c) << c.error();
  auto unfed = store::select_today_unfed(*c, user);
  auto unclosed = store::select_today_unclosed(*c, user);
  auto unhandled = store::select_today_unhandled(*c, user);
  ASSERT_TRUE(unfed) << unfed.error();
  ASSERT_TRUE(unclosed) << unclosed.error();
  ASSERT_TRUE(unhandled) << unhandled.error();
  using V = std::vector<std::string>;
  EXPECT_EQ(codes(*unfed), (V{"NULL/nameless", "closed/a2", "no text/NULL", "open/a0"}));
  // The handling text comes back unset here even for "open", which has "a0" stored; the other two
  // selections do carry it.
  EXPECT_EQ(codes(*unclosed), (V{"NULL/NULL", "fed/NULL", "no text/NULL", "open/NULL"}));
  // A row is left out only when both flags are set: "closed" and "fed" are still listed, "done" is
  // not.
  EXPECT_EQ(codes(*unhandled),
            (V{"NULL/nameless", "closed/a2", "fed/a1", "no text/NULL", "open/a0"}));

  // A failed query must be told apart from a day without rows.
  EXPECT_FALSE(store::select_today_unfed(*c, "st_no_such_table"));
}

}  // namespace
}  // namespace qelto_store_test
