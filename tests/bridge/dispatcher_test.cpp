#include "bridge/dispatcher.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qelto_tools_lib::bridge {
namespace {

constexpr const char* KEY = "0123456789abcdef";

// Commands that are released together: each waits until `expected` of them are running at
// the same time (or gives up after a while), so a pool that cannot run them all at once fails.
struct Rendezvous {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  int expected = 0;

  bool meet() {
    std::unique_lock lock(m);
    ++running;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return running >= expected; });
  }
};

Rendezvous RENDEZVOUS;

const std::vector<CommandDef>& fake_table() {
  static const std::vector<CommandDef> table = {
      {"sleep",
       {{"ms", ArgKind::Text}},
       false,
       [](const Args& a) -> CommandResult {
         std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(a.text("ms"))));
         return Json(a.text("ms"));
       }},
      {"meet",
       {},
       false,
       [](const Args&) -> CommandResult {
         if (!RENDEZVOUS.meet()) return std::unexpected("not all calls ran at the same time");
         return Json(true);
       }},
      {"boom", {}, false, [](const Args&) -> CommandResult { throw std::runtime_error("kaboom"); }},
      {"boom_main", {}, true, [](const Args&) -> CommandResult { throw 42; }},
      {"where", {}, true, [](const Args&) -> CommandResult { return Json("main"); }},
      {"text",
       {{"v", ArgKind::Text}},
       false,
       [](const Args& a) -> CommandResult { return Json(a.text("v")); }},
  };
  return table;
}

const CommandDef* fake_lookup(std::string_view name) {
  for (const auto& d : fake_table()) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

struct Answer {
  Json envelope;
  std::thread::id thread;
};

class DispatcherTest : public ::testing::Test {
 protected:
  TaskPool pool;
  Dispatcher dispatcher{pool, fake_lookup};
  std::vector<Answer> answers;

  void SetUp() override { dispatcher.set_key(KEY); }

  bool call(std::string_view call_json, std::string_view key = KEY) {
    return dispatcher.dispatch(key, call_json, [this](std::string envelope) {
      answers.push_back({Json::parse(envelope), std::this_thread::get_id()});
    });
  }

  // Runs the main loop until `n` answers arrived (or a generous limit passed).
  void wait_for_answers(size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answers.size() < n && std::chrono::steady_clock::now() < end) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(answers.size(), n);
  }

  // Lets queued main-loop work run, to show that nothing more arrives.
  void drain() {
    for (int i = 0; i < 50; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

Json ok(Json v) {
  return Json{{"ok", true}, {"value", std::move(v)}};
}
Json failure(std::string e) {
  return Json{{"ok", false}, {"error", std::move(e)}};
}

TEST_F(DispatcherTest, WrongKeyIsDroppedUnanswered) {
  for (std::string_view key : {"", "0123456789abcdeF", "0123456789abcde", "x"}) {
    EXPECT_FALSE(call(R"({"cmd":"where","args":{}})", key)) << key;
  }
  EXPECT_FALSE(call("not json", "wrong"));
  drain();
  EXPECT_TRUE(answers.empty());

  Dispatcher unkeyed(pool, fake_lookup);  // no key drawn yet: nothing is accepted
  EXPECT_FALSE(unkeyed.dispatch("", R"({"cmd":"where"})", [](std::string) { FAIL(); }));
}

TEST_F(DispatcherTest, MainThreadCommandsAndFailuresAreAnsweredAtOnce) {
  EXPECT_TRUE(call(R"({"cmd":"where","args":{}})"));
  EXPECT_TRUE(call(R"({"cmd":"Where","args":{}})"));
  EXPECT_TRUE(call(R"({"cmd":"boom_main"})"));
  EXPECT_TRUE(call(R"({"args":{}})"));
  EXPECT_TRUE(call("[1,2"));
  ASSERT_EQ(answers.size(), 5u);  // before any main-loop iteration
  EXPECT_EQ(answers[0].envelope, ok("main"));
  EXPECT_EQ(answers[1].envelope, failure("Command Where not found"));
  EXPECT_EQ(answers[2].envelope, failure("command boom_main failed"));
  EXPECT_EQ(answers[3].envelope, failure("malformed command call"));
  EXPECT_EQ(answers[4].envelope, failure("malformed command call"));
  drain();
  EXPECT_EQ(answers.size(), 5u);  // each exactly once
}

TEST_F(DispatcherTest, PoolCommandsAnswerOnTheMainThreadExactlyOnce) {
  EXPECT_TRUE(call(R"({"cmd":"text","args":{"v":"a\u00e9"}})"));
  EXPECT_TRUE(call(R"({"cmd":"text","args":{"v":5}})"));
  EXPECT_TRUE(call(R"({"cmd":"text"})"));
  EXPECT_TRUE(call(R"({"cmd":"boom","args":{}})"));
  EXPECT_TRUE(answers.empty());  // nothing is answered before its task ends
  wait_for_answers(4);
  drain();
  ASSERT_EQ(answers.size(), 4u);
  std::vector<Json> got;
  for (const auto& a : answers) {
    EXPECT_EQ(a.thread, std::this_thread::get_id());
    got.push_back(a.envelope);
  }
  for (const Json& expected :
       {ok("a\u00e9"),
        failure(
            "invalid args `v` for command `text`: invalid type: integer `5`, expected a string"),
        failure("invalid args `v` for command `text`: command text missing required key v"),
        failure("command boom failed: kaboom")}) {
    EXPECT_NE(std::find(got.begin(), got.end(), expected), got.end()) << expected.dump();
  }
}

TEST_F(DispatcherTest, OverlappingCallsAreAnsweredInCompletionOrder) {
  call(R"({"cmd":"sleep","args":{"ms":"400"}})");
  call(R"({"cmd":"sleep","args":{"ms":"10"}})");
  wait_for_answers(2);
  EXPECT_EQ(answers[0].envelope, ok("10"));
  EXPECT_EQ(answers[1].envelope, ok("400"));
}

// A fixed-size pool would run only some of these and the rest would never start.
TEST_F(DispatcherTest, ManyBlockingCallsAllRunAtOnce) {
  constexpr int n = 24;
  RENDEZVOUS.expected = n;
  for (int i = 0; i < n; ++i) call(R"({"cmd":"meet"})");
  wait_for_answers(n);
  for (const auto& a : answers) EXPECT_EQ(a.envelope, ok(true));
}

TEST(EncodeReply, EnvelopesAndInvalidUtf8) {
  EXPECT_EQ(encode_reply(Json(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(encode_reply(Json::parse(R"({"success":true,"message":"登录成功"})")),
            R"({"ok":true,"value":{"success":true,"message":"登录成功"}})");
  EXPECT_EQ(encode_reply(std::unexpected(std::string("用户未登录"))),
            R"({"ok":false,"error":"用户未登录"})");
  EXPECT_EQ(encode_reply(std::unexpected(std::string("bad \xFF byte"))),
            "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(TaskPool, TasksThatThrowDoNotEndTheWorkers) {
  TaskPool pool;
  std::atomic<int> done = 0;
  for (int i = 0; i < 20; ++i) {
    pool.submit([&done, i] {
      ++done;
      if (i % 2 == 0) throw std::runtime_error("task failure");
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done < 20 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(done.load(), 20);
  EXPECT_GE(pool.workers(), 1);
}

}  // namespace
}  // namespace qelto_tools_lib::bridge
