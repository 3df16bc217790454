// The five batch commands against the stand-in service over HTTPS and the real cluster: the
// shared run (checks, one session copy, pacing, per-item steps), today's selections, the stop of
// feedback_selected_workorders and the summaries.

#include <glib.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "operations/ops_fixture.hpp"

namespace qelto_ops_test {
namespace {

using Strings = std::vector<std::string>;
using Pauses = std::vector<std::size_t>;

Strings sorted(Strings v) {
  std::ranges::sort(v);
  return v;
}

struct Member {
  const char* name;
  Json args;
};

TEST_F(OpsTest, BatchesCheckUserThenCookieThenStore) {
  put("A");
  const std::vector<Member> members = {
      {"feedback_today_workorders", Json::object()},
      {"close_today_workorders", Json::object()},
      {"feedback_and_close_today_workorders", Json::object()},
      {"feedback_selected_workorders", gdids({"A"})},
      {"close_selected_workorders", gdids({"A"})},
  };
  struct Case {
    const char* name;
    bool user, cookie, store;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nobody signed in", false, true, true, "用户未登录"},
      {"nobody signed in, no cookie, no store", false, false, false, "用户未登录"},
      {"no cookie", true, false, true, "未找到登录Cookie"},
      {"no cookie, no store", true, false, false, "未找到登录Cookie"},
      {"store unreachable", true, true, false, "数据库连接失败: "},
  };
  for (const auto& c : cases) {
    forget_session();
    if (c.user) session().user.replace(user_);
    if (c.cookie) session().cookie.replace(cookie_);
    install(settings_for_standin());
    if (!c.store) store_unreachable();
    for (const auto& m : members) {
      SCOPED_TRACE(std::string(c.name) + " / " + m.name);
      auto r = call(m.name, m.args);
      ASSERT_FALSE(r);
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      } else {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(pauses().empty());
  EXPECT_EQ(flags("A"), "0/0");
}

// A user whose table is missing: the today selections fail with their own texts before any item;
// the selected members find out per item.
TEST_F(OpsTest, SelectionFailuresWithoutTheTable) {
  signed_in_as(unique_user("ops_no_table"), cookie_);
  const std::vector<std::pair<Member, std::string>> cases = {
      {{"feedback_today_workorders", Json::object()}, "error: 查询今日未反馈工单失败: "},
      {{"close_today_workorders", Json::object()}, "error: 查询今日未关闭工单失败: "},
      {{"feedback_and_close_today_workorders", Json::object()}, "error: 查询今日未处理工单失败: "},
      {{"feedback_selected_workorders", gdids({"A"})}, "error: 查询反馈信息失败: "},
  };
  for (const auto& [m, prefix] : cases) {
    SCOPED_TRACE(m.name);
    const std::string got = outcome(call(m.name, m.args));
    EXPECT_TRUE(got.starts_with(prefix)) << got;
    EXPECT_NE(got.find("does not exist"), std::string::npos) << got;
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(pauses(), (Pauses{0}));  // the one of feedback_selected_workorders' item

  // The close reaches the service; only its mark fails, so the item is not counted.
  EXPECT_EQ(outcome(call("close_selected_workorders", gdids({"A"}))), "成功关闭 0/1 个工单");
  EXPECT_EQ(sent(), (Strings{"close A"}));
}

TEST_F(OpsTest, NothingToDoMeansNoPauseAndNoRequest) {
  sign_in();
  put("YESTERDAY", "昨天", 0, 0, YESTERDAY);
  put("NEXT MIDNIGHT", "明天", 0, 0, TODAY_START + " + interval '1 day'");
  put("DONE", "已处理", 1, 1);
  const std::vector<std::pair<Member, std::string>> cases = {
      {{"feedback_today_workorders", Json::object()}, "成功反馈 0/0 个工单"},
      {{"close_today_workorders", Json::object()}, "成功关闭 0/0 个工单"},
      {{"feedback_and_close_today_workorders", Json::object()}, "成功反馈 0/0 个, 成功关闭 0/0 个"},
      {{"feedback_selected_workorders", gdids({})}, "成功反馈 0/0 个工单"},
      {{"close_selected_workorders", gdids({})}, "成功关闭 0/0 个工单"},
  };
  for (const auto& [m, summary] : cases) {
    EXPECT_EQ(outcome(call(m.name, m.args)), summary) << m.name;
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(pauses().empty());
}

TEST_F(OpsTest, FeedbackTodaySendsEachUnfedRowThatHasAText) {
  sign_in();
  const std::string text = "第一行\n& = + 中文";
  put("A", text);
  put("EMPTY", "");
  put("NULL", std::nullopt);
  put("CLOSED", "丁", 0, 1);
  put("FED", "戊", 1, 0);
  put("OLD", "己", 0, 0, YESTERDAY);

  EXPECT_EQ(outcome(call("feedback_today_workorders")), "成功反馈 2/4 个工单");
  EXPECT_EQ(sorted(sent()), (Strings{"feedback A " + text, "feedback CLOSED 丁"}));
  EXPECT_EQ(pauses().size(), 4u);
  for (const auto& [code, f] : std::vector<std::pair<std::string, std::string>>{{"A", "1/0"},
                                                                                {"EMPTY", "0/0"},
                                                                                {"NULL", "0/0"},
                                                                                {"CLOSED", "1/1"},
                                                                                {"FED", "1/0"},
                                                                                {"OLD", "0/0"}}) {
    EXPECT_EQ(flags(code), f) << code;
  }
}

// The today bounds are those of the listing: from midnight included to the next midnight
// excluded. One pause before each item and none after the last.
TEST_F(OpsTest, CloseTodayTakesTheListingsTodayAndPausesBeforeEachItem) {
  sign_in();
  put("START", "a", 0, 0, TODAY_START);
  put("LATE", "b", 0, 0, TODAY_START + " + interval '1 day' - interval '1 microsecond'");
  put("FED", "c", 1, 0);
  put("CLOSED", "d", 0, 1);
  put("NEXT", "e", 0, 0, TODAY_START + " + interval '1 day'");
  put("PREV", "f", 0, 0, TODAY_START + " - interval '1 microsecond'");

  auto listing = call("get_workorders", {{"range", "today"}});
  ASSERT_TRUE(listing) << listing.error();
  Strings listed;
  for (const auto& o : (*listing)["orders"]) {
    if (o["isclose"] == 0) listed.push_back("close " + o["gdid"].get<std::string>());
  }

  EXPECT_EQ(outcome(call("close_today_workorders")), "成功关闭 3/3 个工单");
  EXPECT_EQ(sorted(sent()), (Strings{"close FED", "close LATE", "close START"}));
  EXPECT_EQ(sorted(listed), sorted(sent()));
  EXPECT_EQ(pauses(), (Pauses{0, 1, 2}));
  EXPECT_EQ(flags("START") + " " + flags("LATE") + " " + flags("FED") + " " + flags("NEXT") + " " +
                flags("PREV"),
            "0/1 0/1 1/1 0/0 0/0");
}

TEST_F(OpsTest, FeedbackAndCloseTodayRunsBothStepsOfARowTogether) {
  sign_in();
  put("A", "甲");
  put("EMPTY", "");
  put("NULL", std::nullopt);
  put("FED", "丁", 1, 0);     // fed back earlier, still open: sent and counted again
  put("CLOSED", "戊", 0, 1);  // closed earlier, not fed back: closed and counted again
  put("DONE", "己", 1, 1);
  put("OLD", "庚", 0, 0, YESTERDAY);
  put_row(user_, std::nullopt, "无编码", 0, 0);  // counts as an item, nothing to send

  EXPECT_EQ(outcome(call("feedback_and_close_today_workorders")),
            "成功反馈 3/6 个, 成功关闭 5/6 个");

  // Requests grouped by row: each row's feedback (if any) is followed at once by its close.
  const Strings requests = sent();
  std::vector<std::size_t> starts;
  Strings groups;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string code = requests[i].substr(requests[i].find(' ') + 1);
    if (requests[i].starts_with("feedback ")) {
      ASSERT_LT(i + 1, requests.size());
      EXPECT_TRUE(code.starts_with(requests[i + 1].substr(6) + " ")) << requests[i];
      starts.push_back(i);
      groups.push_back(requests[i] + " | " + requests[i + 1]);
      ++i;
    } else {
      starts.push_back(i);
      groups.push_back(requests[i]);
    }
  }
  EXPECT_EQ(sorted(groups),
            (Strings{"close EMPTY", "close NULL", "feedback A 甲 | close A",
                     "feedback CLOSED 戊 | close CLOSED", "feedback FED 丁 | close FED"}));

  // Six pauses, one at the start of every row's requests (the row without a code sends none),
  // never between the two steps of a row.
  const Pauses seen = pauses();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_TRUE(std::ranges::is_sorted(seen));
  std::set<std::size_t> boundaries(starts.begin(), starts.end());
  boundaries.insert(requests.size());
  for (auto p : seen) EXPECT_TRUE(boundaries.contains(p)) << p;
  for (auto s : starts) EXPECT_NE(std::ranges::find(seen, s), seen.end()) << s;

  for (const auto& [code, f] : std::vector<std::pair<std::string, std::string>>{{"A", "1/1"},
                                                                                {"EMPTY", "0/1"},
                                                                                {"NULL", "0/1"},
                                                                                {"FED", "1/1"},
                                                                                {"CLOSED", "1/1"},
                                                                                {"DONE", "1/1"},
                                                                                {"OLD", "0/0"}}) {
    EXPECT_EQ(flags(code), f) << code;
  }
}

// Regression: a NULL handling text in the list stopped the whole command; it now only skips
// the item's feedback, like an empty text.
TEST_F(OpsTest, FeedbackSelectedTakesTheListAsGiven) {
  sign_in();
  put("A", "甲");
  put("EMPTY", "");
  put("NULL", std::nullopt);
  EXPECT_EQ(outcome(call("feedback_selected_workorders", gdids({"A", "EMPTY", "A", "NULL"}))),
            "成功反馈 2/4 个工单");
  EXPECT_EQ(sent(), (Strings{"feedback A 甲", "feedback A 甲"}));
  EXPECT_EQ(pauses(), (Pauses{0, 1, 1, 2}));
  EXPECT_EQ(flags("A") + " " + flags("EMPTY") + " " + flags("NULL"), "1/0 0/0 0/0");
}

TEST_F(OpsTest, FeedbackSelectedStopsAtACodeItCannotReadOnce) {
  sign_in();
  put("A", "甲");
  put("C", "丙");
  put("TWICE", "乙");
  put("TWICE", "乙");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MISSING", "查询反馈信息失败: no work order with this code"},
      {"TWICE", "查询反馈信息失败: 2 work orders with this code"},
      {" A", "查询反馈信息失败: no work order with this code"},  // codes are not trimmed
  };
  for (const auto& [second, error] : cases) {
    SCOPED_TRACE(second);
    admin_->exec("UPDATE " + admin_->ident(user_) + " SET isfeedback = 0");
    standin_->clear_requests();
    {
      std::lock_guard lock(WATCH.m);
      WATCH.seen.clear();
    }
    EXPECT_EQ(outcome(call("feedback_selected_workorders", gdids({"A", second, "C"}))),
              "error: " + error);
    EXPECT_EQ(sent(), (Strings{"feedback A 甲"}));
    EXPECT_EQ(pauses(), (Pauses{0, 1}));
    EXPECT_EQ(flags("A") + " " + flags("C") + " " + flags("TWICE"), "1/0 0/0 0/0,0/0");
  }
}

// The user and the cookie are taken once at the start: a login during the run changes neither.
TEST_F(OpsTest, CloseSelectedKeepsTheSessionOfItsStart) {
  sign_in();
  put("K");
  const std::string other_user = unique_user("ops_other");
  const std::string other_cookie = standin_->session_cookie("alice");
  {
    std::lock_guard lock(WATCH.m);
    WATCH.on_pause = [&](std::size_t i) {
      if (i == 1) signed_in_as(other_user, other_cookie);
    };
  }
  EXPECT_EQ(outcome(call("close_selected_workorders", gdids({"K", "K", "NOT IN TABLE"}))),
            "成功关闭 3/3 个工单");
  EXPECT_EQ(sent(), (Strings{"close K", "close K", "close NOT IN TABLE"}));
  EXPECT_EQ(pauses(), (Pauses{0, 1, 2}));
  for (const auto& r : standin_->requests_to(UPDATE_PATH)) {
    EXPECT_EQ(r.cookie("PHPSESSID"), cookie_.substr(10, cookie_.find(';') - 10));
  }
  EXPECT_EQ(flags("K"), "0/1");
}

TEST_F(OpsTest, ServiceUnreachableCountsEveryItemOut) {
  sign_in();
  put("A");
  put("B");
  put("C");
  service_unreachable();
  const std::vector<std::pair<Member, std::string>> cases = {
      {{"close_today_workorders", Json::object()}, "成功关闭 0/3 个工单"},
      {{"feedback_today_workorders", Json::object()}, "成功反馈 0/3 个工单"},
      {{"feedback_and_close_today_workorders", Json::object()}, "成功反馈 0/3 个, 成功关闭 0/3 个"},
      {{"feedback_selected_workorders", gdids({"A", "B"})}, "成功反馈 0/2 个工单"},
      {{"close_selected_workorders", gdids({"C"})}, "成功关闭 0/1 个工单"},
  };
  for (const auto& [m, summary] : cases) {
    EXPECT_EQ(outcome(call(m.name, m.args)), summary) << m.name;
  }
  EXPECT_EQ(pauses().size(), 12u);
  EXPECT_EQ(flags("A") + " " + flags("B") + " " + flags("C"), "0/0 0/0 0/0");
}

// Only a final 2xx answer counts (and is marked), whatever its body says.
TEST_F(OpsTest, TheFinalStatusDecidesWhetherAnItemCounts) {
  sign_in();
  put("A");
  put("B");
  struct Case {
    const char* name;
    qelto::test::Fault fault;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"status 500", {.status = 500}, false},
      {"status 404", {.status = 404, .body = "<h1>Not Found</h1>"}, false},
      {"error page with status 200", {.status = 200, .body = "<h1>系统错误</h1>"}, true},
      {"redirect to the login page", {.location = "/user/login"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    admin_->exec("UPDATE " + admin_->ident(user_) + " SET isfeedback = 0, isclose = 0");
    // The first request of each run (item A) gets the fault; B is answered normally.
    standin_->queue_fault(UPDATE_PATH, c.fault);
    EXPECT_EQ(outcome(call("close_selected_workorders", gdids({"A", "B"}))),
              c.counts ? "成功关闭 2/2 个工单" : "成功关闭 1/2 个工单");
    standin_->queue_fault(UPDATE_PATH, c.fault);
    EXPECT_EQ(outcome(call("feedback_selected_workorders", gdids({"A", "B"}))),
              c.counts ? "成功反馈 2/2 个工单" : "成功反馈 1/2 个工单");
    EXPECT_EQ(flags("A"), c.counts ? "1/1" : "0/0");
    EXPECT_EQ(flags("B"), "1/1");
  }
}

TEST_F(OpsTest, MarkFailuresCountTheItemOut) {
  sign_in();
  put("A");
  put("B");
  refuse_updates();
  EXPECT_EQ(outcome(call("close_today_workorders")), "成功关闭 0/2 个工单");
  EXPECT_EQ(outcome(call("feedback_selected_workorders", gdids({"A"}))), "成功反馈 0/1 个工单");
  EXPECT_EQ(outcome(call("feedback_and_close_today_workorders")),
            "成功反馈 0/2 个, 成功关闭 0/2 个");
  EXPECT_EQ(sent().size(), 2u + 1u + 4u);
  EXPECT_EQ(flags("A") + " " + flags("B"), "0/0 0/0");
}

// A batch waiting between its items holds up no other command: a listing started while the batch
// waits at its first pause is answered, and only then is the batch let go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false;
  bool open = false;
};
Gate GATE;

void gated_pause(std::chrono::milliseconds, const qelto_tools_lib::commands::BatchCancel&) {
  std::unique_lock lock(GATE.m);
  GATE.waiting = true;
  GATE.cv.notify_all();
  GATE.cv.wait_for(lock, std::chrono::seconds(60), [] { return GATE.open; });
}

TEST_F(OpsTest, ABatchDoesNotHoldUpOtherCommands) {
  sign_in();
  put("A");
  put("B");
  ctx().runs.pause = gated_pause;
  {
    std::lock_guard lock(GATE.m);
    GATE.waiting = false;
    GATE.open = false;
  }
  qelto_tools_lib::bridge::TaskPool pool;
  qelto_tools_lib::bridge::Dispatcher dispatcher(pool, "0123456789abcdef", lookup());
  Strings answers;  // in the order they reached the main thread
  auto send = [&](const std::string& call_json) {
    ASSERT_TRUE(dispatcher.dispatch("0123456789abcdef", call_json,
                                    [&](std::string envelope) { answers.push_back(envelope); }));
  };
  auto wait_for_answers = [&](std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answers.size() < n && std::chrono::steady_clock::now() < end) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };

  auto open_gate = [] {
    {
      std::lock_guard lock(GATE.m);
      GATE.open = true;
    }
    GATE.cv.notify_all();
  };
  // Whatever happens below, the batch is let go and both answers are in before the locals go.
  struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
  } at_exit{[&] {
    open_gate();
    wait_for_answers(2);
  }};

  send(R"({"cmd":"close_today_workorders","args":{}})");
  {
    std::unique_lock lock(GATE.m);
    ASSERT_TRUE(GATE.cv.wait_for(lock, std::chrono::seconds(60), [] { return GATE.waiting; }));
  }
  send(R"({"cmd":"get_workorders","args":{"range":"today"}})");
  wait_for_answers(1);
  open_gate();
  wait_for_answers(2);

  ASSERT_EQ(answers.size(), 2u);
  // The listing came first and saw both rows still open.
  const Json listing = Json::parse(answers[0]);
  ASSERT_EQ(listing["ok"], true) << answers[0];
  EXPECT_EQ(listing["value"]["total"], 2);
  for (const auto& o : listing["value"]["orders"]) EXPECT_EQ(o["isclose"], 0);
  EXPECT_EQ(Json::parse(answers[1]), (Json{{"ok", true}, {"value", "成功关闭 2/2 个工单"}}));
}

}  // namespace
}  // namespace qelto_ops_test
