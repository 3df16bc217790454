// What a batch run tells the page while it goes (the events "batch-start", "batch-item" and
// "batch-end", delivered on this thread's main context) and cancel_batch: against the stand-in
// service over HTTPS and the real cluster.

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "bridge/events.hpp"
#include "commands/commands.hpp"
#include "operations/ops_fixture.hpp"

namespace qelto_ops_test {
namespace {

using qelto_tools_lib::commands::BatchCancel;
using Strings = std::vector<std::string>;

const Json NIL = nullptr;
constexpr const char* SERVER_ERROR = "HTTP status server error (500 Internal Server Error)";

// An event as the page gets it, its run id taken out (and kept apart).
struct Event {
  std::string name;
  Json payload;
  bool operator==(const Event&) const = default;
};

Event start(const char* command, int total) {
  return {"batch-start", Json{{"command", command}, {"total", total}}};
}
Event item(int index, int total, const char* code, const char* step, const Json& reason = NIL) {
  return {"batch-item", Json{{"index", index},
                             {"total", total},
                             {"code", code},
                             {"step", step},
                             {"ok", reason.is_null()},
                             {"reason", reason}}};
}
Event end(const Json& summary, const Json& error, bool cancelled, int left) {
  return {"batch-end",
          Json{{"summary", summary}, {"error", error}, {"cancelled", cancelled}, {"left", left}}};
}

void PrintTo(const Event& e, std::ostream* os) {
  *os << e.name << " " << e.payload.dump();
}

class ProgressTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    ctx().events.set_receiver(
        [this](const std::string& name, const std::string& payload) {
          received_.push_back({name, Json::parse(payload)});
        });
  }
  void TearDown() override {
    deliver();
    ctx().events.set_receiver(nullptr);
    OpsTest::TearDown();
  }

  static void deliver() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // The events delivered since the last call, without their run ids; `runs` gets the ids.
  std::vector<Event> events(std::vector<std::uint64_t>* runs = nullptr) {
    deliver();
    std::vector<Event> out;
    for (auto& [name, payload] : std::exchange(received_, {})) {
      EXPECT_TRUE(payload.contains("run")) << name;
      if (runs != nullptr) runs->push_back(payload["run"].get<std::uint64_t>());
      Json rest = Json::object();
      for (const auto& [k, v] : payload.items()) {
        if (k != "run") rest[k] = v;
      }
      out.push_back({name, rest});
    }
    return out;
  }

  // Every further update of this code in the user's table fails.
  void refuse_marks_of(const std::string& code) {
    const std::string fn = admin_->ident(user_ + "_refuse_one");
    admin_->exec("CREATE OR REPLACE FUNCTION " + fn +
                 "() RETURNS trigger LANGUAGE plpgsql AS "
                 "$$BEGIN RAISE EXCEPTION 'this row is locked'; END$$");
    admin_->exec("CREATE TRIGGER refuse_one BEFORE UPDATE ON " + admin_->ident(user_) +
                 " FOR EACH ROW WHEN (OLD.code = '" + code + "') EXECUTE FUNCTION " + fn + "()");
  }

  std::vector<std::pair<std::string, Json>> received_;
};

// The reason of a refused mark carries the store's message; this keeps the part before it.
Event cut_reason(Event e) {
  if (e.name == "batch-item" && e.payload["reason"].is_string()) {
    const std::string r = e.payload["reason"];
    if (r.find("this row is locked") != std::string::npos) {
      e.payload["reason"] = r.substr(0, r.find(": ") + 2) + "…";
    }
  }
  return e;
}

std::vector<Event> cut_reasons(std::vector<Event> v) {
  for (auto& e : v) e = cut_reason(std::move(e));
  return v;
}

TEST_F(ProgressTest, ARunTellsEachStepInOrderWithTheReasonOfEveryFailure) {
  sign_in();
  put("A", "甲");
  put("EMPTY", "");
  put("BAD", "乙");
  put("LOCKED", "丙");
  put("B", "丁");
  refuse_marks_of("LOCKED");
  const qelto::test::Fault server_error{.status = 500, .when_form = {{"id", "BAD"}}};

  standin_->queue_fault(UPDATE_PATH, server_error);
  std::vector<std::uint64_t> runs;
  const Strings codes = {"A", "EMPTY", "BAD", "LOCKED", "B"};
  EXPECT_EQ(outcome(call("feedback_selected_workorders", gdids(codes))), "成功反馈 2/5 个工单");
  EXPECT_EQ(cut_reasons(events(&runs)),
            (std::vector<Event>{
                start("feedback_selected_workorders", 5),
                item(1, 5, "A", "feedback"),
                item(2, 5, "EMPTY", "feedback", "处理结果为空"),
                item(3, 5, "BAD", "feedback", std::string("远程反馈失败: ") + SERVER_ERROR),
                item(4, 5, "LOCKED", "feedback", "更新数据库失败: …"),
                item(5, 5, "B", "feedback"),
                end("成功反馈 2/5 个工单", NIL, false, 0),
            }));
  EXPECT_EQ(std::set(runs.begin(), runs.end()).size(), 1u);
  EXPECT_EQ(sent(),
            (Strings{"feedback A 甲", "feedback BAD 乙", "feedback LOCKED 丙", "feedback B 丁"}));

  // The close words, and a new run id.
  standin_->queue_fault(UPDATE_PATH, server_error);
  EXPECT_EQ(outcome(call("close_selected_workorders", gdids({"BAD", "LOCKED", "A"}))),
            "成功关闭 1/3 个工单");
  std::vector<std::uint64_t> close_runs;
  EXPECT_EQ(cut_reasons(events(&close_runs)),
            (std::vector<Event>{
                start("close_selected_workorders", 3),
                item(1, 3, "BAD", "close", std::string("远程关闭失败: ") + SERVER_ERROR),
                item(2, 3, "LOCKED", "close", "关闭工单失败: …"),
                item(3, 3, "A", "close"),
                end("成功关闭 1/3 个工单", NIL, false, 0),
            }));
  ASSERT_FALSE(close_runs.empty());
  EXPECT_NE(close_runs.front(), runs.front());

  // The single commands tell nothing.
  EXPECT_EQ(outcome(call("feedback_workorder", gdid("B"))), "null");
  EXPECT_EQ(outcome(call("close_workorder", gdid("B"))), "null");
  EXPECT_EQ(events(), std::vector<Event>{});
}

// Both steps of a row, feedback first, under the row's index; the today selections come in the
// order the server returns them, so the codes are read from the events.
TEST_F(ProgressTest, FeedbackAndCloseTellsBothStepsOfEachItem) {
  sign_in();
  put("A", "甲");
  put("EMPTY", "");
  put("BAD", "乙");
  put("DONE", "戊", 1, 1);
  standin_->queue_fault(UPDATE_PATH,
                        {.status = 500, .when_form = {{"act", "confirm_feedback"}, {"id", "BAD"}}});
  EXPECT_EQ(outcome(call("feedback_and_close_today_workorders")),
            "成功反馈 1/3 个, 成功关闭 3/3 个");
  const std::vector<Event> seen = events();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen.front(), start("feedback_and_close_today_workorders", 3));
  EXPECT_EQ(seen.back(), end("成功反馈 1/3 个, 成功关闭 3/3 个", NIL, false, 0));
  std::set<std::string> codes;
  for (int i = 1; i <= 3; ++i) {
    const std::string code = seen[2 * i - 1].payload["code"];
    codes.insert(code);
    const Json reason = code == "EMPTY" ? Json("处理结果为空")
                        : code == "BAD" ? Json(std::string("远程反馈失败: ") + SERVER_ERROR)
                                        : NIL;
    EXPECT_EQ(seen[2 * i - 1], item(i, 3, code.c_str(), "feedback", reason));
    EXPECT_EQ(seen[2 * i], item(i, 3, code.c_str(), "close"));
  }
  EXPECT_EQ(codes, (std::set<std::string>{"A", "EMPTY", "BAD"}));
}

// A run that fails ends its events with the failure text; one that fails before its items are
// known tells nothing.
TEST_F(ProgressTest, AFailedRunEndsWithItsError) {
  EXPECT_EQ(outcome(call("close_today_workorders")), "error: 用户未登录");
  EXPECT_EQ(events(), std::vector<Event>{});

  sign_in();
  for (const char* code : {"A", "B", "C"}) put(code);
  EXPECT_EQ(outcome(call("feedback_selected_workorders", gdids({"A", "MISSING", "C"}))),
            "error: 查询反馈信息失败: no work order with this code");
  EXPECT_EQ(events(), (std::vector<Event>{
                          start("feedback_selected_workorders", 3),
                          item(1, 3, "A", "feedback"),
                          end(NIL, "查询反馈信息失败: no work order with this code", false, 2),
                      }));

  // The session expires as the service answers B's close with its login page.
  standin_->queue_fault(
      UPDATE_PATH, {.location = "/user/login", .end_sessions = true, .when_form = {{"id", "B"}}});
  EXPECT_EQ(outcome(call("close_selected_workorders", gdids({"A", "B", "C"}))),
            "error: 登录已过期，请重新登录（已处理 1/3 个）");
  EXPECT_EQ(events(), (std::vector<Event>{
                          start("close_selected_workorders", 3),
                          item(1, 3, "A", "close"),
                          end(NIL, "登录已过期，请重新登录（已处理 1/3 个）", false, 2),
                      }));

  // Expired before the first update: nothing is sent.
  EXPECT_EQ(outcome(call("close_today_workorders")), "error: 登录已过期，请重新登录");
  EXPECT_EQ(events(), (std::vector<Event>{
                          start("close_today_workorders", 2),
                          end(NIL, "登录已过期，请重新登录", false, 2),
                      }));
  EXPECT_EQ(flags("A") + " " + flags("B") + " " + flags("C"), "1/1 0/0 0/0");
}

TEST_F(ProgressTest, ACancelDuringThePauseStopsBeforeTheNextItem) {
  sign_in();
  for (const char* code : {"A", "B", "C", "D"}) put(code);
  {
    std::lock_guard lock(WATCH.m);
    WATCH.on_pause = [this](std::size_t i) {
      if (i == 2) {
        EXPECT_EQ(outcome(call("cancel_batch")), "null");
      }
    };
  }
  const std::string summary = "成功关闭 2/4 个工单（已取消，剩余 2 个未处理）";
  EXPECT_EQ(outcome(call("close_selected_workorders", gdids({"A", "B", "C", "D"}))), summary);
  EXPECT_EQ(events(), (std::vector<Event>{
                          start("close_selected_workorders", 4),
                          item(1, 4, "A", "close"),
                          item(2, 4, "B", "close"),
                          end(summary, NIL, true, 2),
                      }));
  EXPECT_EQ(sent(), (Strings{"close A", "close B"}));
  EXPECT_EQ(pauses(), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(flags("A") + " " + flags("B") + " " + flags("C") + " " + flags("D"), "0/1 0/1 0/0 0/0");

  // A cancel asks the runs going on at the time: a run started later goes through.
  {
    std::lock_guard lock(WATCH.m);
    WATCH.on_pause = nullptr;
  }
  EXPECT_EQ(outcome(call("cancel_batch")), "null");
  EXPECT_EQ(outcome(call("close_selected_workorders", gdids({"C", "D"}))), "成功关闭 2/2 个工单");
  EXPECT_EQ(events().back(), end("成功关闭 2/2 个工单", NIL, false, 0));
}

// A cancel while an item's update is on its way (the stand-in holds its answer): the item is
// finished, both steps of it, and marked; the run stops before the next one.
TEST_F(ProgressTest, ACancelDuringAnItemFinishesThatItemFirst) {
  sign_in();
  for (const char* code : {"A", "B", "C"}) put(code, std::string("处理") + code);
  standin_->queue_fault(UPDATE_PATH, {.delay_ms = 1500});
  qelto_tools_lib::CommandResult result;
  std::thread batch([&] { result = call("feedback_and_close_today_workorders"); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (standin_->requests_to(UPDATE_PATH).empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(outcome(call("cancel_batch")), "null");
  batch.join();

  const std::string summary = "成功反馈 1/3 个, 成功关闭 1/3 个（已取消，剩余 2 个未处理）";
  EXPECT_EQ(outcome(result), summary);
  const Strings requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  const std::string first = requests[1].substr(6);  // "close X"
  EXPECT_EQ(requests[0], "feedback " + first + " 处理" + first);
  EXPECT_EQ(events(), (std::vector<Event>{
                          start("feedback_and_close_today_workorders", 3),
                          item(1, 3, first.c_str(), "feedback"),
                          item(1, 3, first.c_str(), "close"),
                          end(summary, NIL, true, 2),
                      }));
  EXPECT_EQ(pauses(), (std::vector<std::size_t>{0}));
  for (const char* code : {"A", "B", "C"}) {
    EXPECT_EQ(flags(code), code == first ? "1/1" : "0/0") << code;
  }
}

// Two runs waiting in their pauses: one cancel_batch through the dispatcher is answered at once
// on the main thread, cuts both pauses short and stops both runs; each run's last event reaches
// the main thread before its answer.
struct Waiting {
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  int cut_short = 0;
};
Waiting WAITING;

void long_pause(std::chrono::milliseconds, const BatchCancel& cancel) {
  {
    std::lock_guard lock(WAITING.m);
    ++WAITING.entered;
  }
  WAITING.cv.notify_all();
  // Far longer than the test's time limit: only a cancel ends it in time.
  const bool cancelled = cancel.wait(std::chrono::minutes(10));
  std::lock_guard lock(WAITING.m);
  if (cancelled) ++WAITING.cut_short;
}

TEST_F(ProgressTest, OneCancelStopsEveryRunningBatchAndCutsItsPauseShort) {
  sign_in();
  put("A");
  put("B");
  {
    std::lock_guard lock(WAITING.m);
    WAITING.entered = 0;
    WAITING.cut_short = 0;
  }
  ctx().runs.pause = long_pause;
  qelto_tools_lib::bridge::TaskPool pool;
  qelto_tools_lib::bridge::Dispatcher dispatcher(pool, "0123456789abcdef", lookup());
  // What reached the main thread, in order: "answer …" and the events' names with their run.
  Strings order;
  ctx().events.set_receiver(
      [&](const std::string& name, const std::string& payload) {
        order.push_back(name + " " + Json::parse(payload)["run"].dump());
      });
  std::vector<Json> answers;
  auto send = [&](const std::string& call_json) {
    ASSERT_TRUE(dispatcher.dispatch("0123456789abcdef", call_json, [&](std::string envelope) {
      answers.push_back(Json::parse(envelope));
      order.push_back("answer " + answers.back().dump());
    }));
  };
  auto pump_until_answered = [&](std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answers.size() < n && std::chrono::steady_clock::now() < give_up) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // Whatever happens below, both runs are let go and answered before the locals go.
  struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
  } at_exit{[&] {
    ctx().batches.cancel();
    pump_until_answered(3);
    deliver();
    ctx().events.set_receiver(nullptr);
  }};

  // Two runs over one table cannot overlap: the second is a second user's, signed in while the
  // first run (which keeps its own user) waits.
  auto entered = [](int n) {
    std::unique_lock lock(WAITING.m);
    return WAITING.cv.wait_for(lock, std::chrono::seconds(60), [n] { return WAITING.entered == n; });
  };
  const std::string second = unique_user("ops_second");
  {
    auto c = open_store();
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(qelto_tools_lib::store::create_user_table(*c, second));
  }
  put_row(second, "C", "处理完成", 0, 0);
  put_row(second, "D", "处理完成", 0, 0);
  send(R"({"cmd":"close_selected_workorders","args":{"gdids":["A","B"]}})");
  ASSERT_TRUE(entered(1));
  signed_in_as(second, cookie_);
  send(R"({"cmd":"close_today_workorders","args":{}})");
  ASSERT_TRUE(entered(2));
  send(R"({"cmd":"cancel_batch","args":{}})");
  ASSERT_EQ(answers.size(), 1u);  // answered within the call, not by a worker
  EXPECT_EQ(answers[0], (Json{{"ok", true}, {"value", nullptr}}));
  pump_until_answered(3);

  ASSERT_EQ(answers.size(), 3u);
  Strings values = {answers[1]["value"], answers[2]["value"]};
  std::ranges::sort(values);
  EXPECT_EQ(values, (Strings{"成功关闭 0/2 个工单（已取消，剩余 2 个未处理）",
                             "成功关闭 0/2 个工单（已取消，剩余 2 个未处理）"}));
  EXPECT_EQ(WAITING.cut_short, 2);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(flags("A") + " " + flags("B"), "0/0 0/0");

  // Per run: its start, then its end; every batch's answer comes after an end. The two runs
  // have their own ids.
  std::vector<std::string> run_ids;
  int ends = 0;
  int batch_answers = 0;
  for (const auto& o : order) {
    if (o.starts_with("batch-start ")) run_ids.push_back(o.substr(12));
    if (o.starts_with("batch-end ")) {
      ++ends;
      EXPECT_NE(std::ranges::find(run_ids, o.substr(10)), run_ids.end()) << o;
    }
    if (o.starts_with("answer ") && o.find("已取消") != std::string::npos) {
      EXPECT_LE(++batch_answers, ends) << o;
    }
  }
  ASSERT_EQ(run_ids.size(), 2u);
  EXPECT_NE(run_ids[0], run_ids[1]);
  EXPECT_EQ(order.size(), 7u);  // 2 starts, 2 ends, 3 answers: no item was handled
}

}  // namespace
}  // namespace qelto_ops_test
