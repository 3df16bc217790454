#include "bridge/dispatcher.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "support/live_workers.hpp"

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

  // The wait gives up the lock, so the other calls can get in and be counted. `running` is never
  // counted down: a waiter that wakes late still sees the full number. It also means that one
  // Rendezvous serves for one meeting only.
  bool meet() {
    std::unique_lock lock(m);
    ++running;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return running >= expected; });
  }
};

// Global because the handlers in the fake table capture nothing and have no other way to reach it.
Rendezvous RENDEZVOUS;

const std::vector<CommandDef>& fake_table() {
  // Static, because fake_lookup hands out pointers into it. The third member picks the thread:
  // true runs the handler inside dispatch, false on a pool worker. "boom" throws an exception that
  // carries a text, "boom_main" an int that has none, and the two lead to different error
  // messages.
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

// The thread is recorded with each reply so that a test can prove where the callback ran.
struct Answer {
  Json envelope;
  std::thread::id thread;
};

class DispatcherTest : public ::testing::Test {
 protected:
  TaskPool pool;
  Dispatcher dispatcher{pool, KEY, fake_lookup};
  std::vector<Answer> answers;

  // Returns whether the call was accepted, not whether the command succeeded. `answers` has no
  // lock because the callback is expected on the test thread only, which the pool test checks
  // through the recorded thread.
  bool call(std::string_view call_json, std::string_view key = KEY) {
    return dispatcher.dispatch(key, call_json, [this](std::string envelope) {
      answers.push_back({Json::parse(envelope), std::this_thread::get_id()});
    });
  }

  // Runs the main loop until `n` answers arrived (or a generous limit passed).
  void wait_for_answers(size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answers.size() < n && std::chrono::steady_clock::now() < end) {
      // FALSE keeps the iteration from blocking, so the time limit is still checked when no event
      // arrives.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A failed ASSERT leaves only this helper; the calling test goes on with however many answers
    // there are.
    ASSERT_EQ(answers.size(), n);
  }

  // Lets queued main-loop work run, to show that nothing more arrives.
  void drain() {
    // 50 rounds with a 2 ms pause give at least 100 ms, so a surplus answer from a worker has time
    // to turn up.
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

  Dispatcher unkeyed(pool, "", fake_lookup);  // an empty key: nothing is accepted
  EXPECT_FALSE(unkeyed.dispatch("", R"({"cmd":"where"})", [](std::string) { FAIL(); }));
}

TEST_F(DispatcherTest, MainThreadCommandsAndFailuresAreAnsweredAtOnce) {
  EXPECT_TRUE(call(R"({"cmd":"where","args":{}})"));
  EXPECT_TRUE(call(R"({"cmd":"Where","args":{}})"));
  EXPECT_TRUE(call(R"({"cmd":"boom_main"})"));
  EXPECT_TRUE(call(R"({"args":{}})"));
  EXPECT_TRUE(call("[1,2"));
  // An ASSERT, because the lines below index into the answers. No main-loop iteration has run yet,
  // so these replies were made inside dispatch.
  ASSERT_EQ(answers.size(), 5u);  // before any main-loop iteration
  EXPECT_EQ(answers[0].envelope, ok("main"));
  EXPECT_EQ(answers[1].envelope, failure("Command Where not found"));
  // The int thrown by boom_main has no text, so the message ends without a reason, unlike the one
  // for "boom" on the pool.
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
  // Holds even if a worker has already finished, because its reply is delivered by the main loop,
  // which has not run yet.
  EXPECT_TRUE(answers.empty());  // nothing is answered before its task ends
  wait_for_answers(4);
  drain();
  ASSERT_EQ(answers.size(), 4u);
  std::vector<Json> got;
  for (const auto& a : answers) {
    EXPECT_EQ(a.thread, std::this_thread::get_id());
    got.push_back(a.envelope);
  }
  // The four calls may run on different workers and finish in any order, so each envelope is
  // searched for rather than expected at a place.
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
  // The slower call goes first: answers in order of arrival would put "400" in front.
  call(R"({"cmd":"sleep","args":{"ms":"400"}})");
  call(R"({"cmd":"sleep","args":{"ms":"10"}})");
  wait_for_answers(2);
  EXPECT_EQ(answers[0].envelope, ok("10"));
  EXPECT_EQ(answers[1].envelope, ok("400"));
}

// A fixed-size pool would run only some of these and the rest would never start.
TEST_F(DispatcherTest, ManyBlockingCallsAllRunAtOnce) {
  // 24 stays below the pool's ceiling of 32 workers. If fewer ran together, meet() would give up
  // after 20 seconds, within the 30 of wait_for_answers, and the failure would show as an error
  // envelope.
  constexpr int n = 24;
  // Set before the first call, since a worker may compare against it at once.
  RENDEZVOUS.expected = n;
  for (int i = 0; i < n; ++i) call(R"({"cmd":"meet"})");
  wait_for_answers(n);
  for (const auto& a : answers) EXPECT_EQ(a.envelope, ok(true));
}

// The page must not be able to take the process down with a call text: one nested 20,000
// deep once overflowed the main thread's stack while it was copied.
TEST_F(DispatcherTest, CallTextsTooLargeOrTooDeepAreRefusedUnparsed) {
  const auto nested = [](std::size_t depth) {
    return R"({"cmd":"text","args":{"v":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}}";
  };
  // 2 levels for the call and its args, the rest in the value.
  EXPECT_TRUE(call(nested(MAX_CALL_DEPTH - 2)));
  // One level more than the call before: 2 + 63 = 65, just past the limit of 64.
  EXPECT_TRUE(call(nested(MAX_CALL_DEPTH - 1)));
  EXPECT_TRUE(call(nested(20000)));
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_TRUE(call(R"({"cmd":"text","args":{"v":"\")" + std::string(20000, '[') + R"("}})"));
  // The value alone has 1048576 bytes, so the text around it takes the call over the limit.
  EXPECT_TRUE(call(R"({"cmd":"text","args":{"v":")" + std::string(MAX_CALL_BYTES, 'x') + R"("}})"));
  // Three of the five calls were refused inside dispatch and so come first; the two accepted ones
  // wait for the main loop and take places 3 and 4.
  ASSERT_EQ(answers.size(), 3u);  // the refusals, at once
  EXPECT_EQ(answers[0].envelope, failure("command call refused: nested deeper than 64 levels"));
  EXPECT_EQ(answers[1].envelope, failure("command call refused: nested deeper than 64 levels"));
  EXPECT_EQ(answers[2].envelope, failure("command call refused: larger than 1048576 bytes"));
  wait_for_answers(5);
  // A value nested exactly to the limit is parsed and reaches the command, which then rejects it
  // for being a list and not a string.
  const Json type_error =
      failure("invalid args `v` for command `text`: invalid type: sequence, expected a string");
  const Json text = ok("\"" + std::string(20000, '['));
  // Two workers handle these calls, so either answer may come first.
  EXPECT_TRUE((answers[3].envelope == type_error && answers[4].envelope == text) ||
              (answers[4].envelope == type_error && answers[3].envelope == text));
}

// A pool that can start no thread at all answers at once instead of leaving the call pending.
TEST_F(DispatcherTest, ACallThatNoWorkerCanRunFailsAtOnce) {
  qelto_test::LiveWorkers live;
  TaskPool no_threads(TaskPool::MAX_WORKERS, live.starter([](std::function<void()>) {
    return std::expected<void, std::string>(std::unexpected("Resource temporarily unavailable"));
  }));
  Dispatcher d(no_threads, KEY, fake_lookup);
  std::vector<Json> got;
  EXPECT_TRUE(d.dispatch(KEY, R"({"cmd":"text","args":{"v":"a"}})",
                         [&](std::string e) { got.push_back(Json::parse(e)); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], failure("command text could not be started: no worker thread could be "
                            "started: Resource temporarily unavailable"));
  EXPECT_EQ(live.count(), 0);
}

TEST(EncodeReply, EnvelopesAndInvalidUtf8) {
  EXPECT_EQ(encode_reply(Json(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(encode_reply(Json::parse(R"({"success":true,"message":"登录成功"})")),
            R"({"ok":true,"value":{"success":true,"message":"登录成功"}})");
  EXPECT_EQ(encode_reply(std::unexpected(std::string("用户未登录"))),
            R"({"ok":false,"error":"用户未登录"})");
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, so the reply remains valid JSON text;
  // the Chinese texts above pass unescaped.
  EXPECT_EQ(encode_reply(std::unexpected(std::string("bad \xFF byte"))),
            "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

// Releases tasks together and counts how many run at once.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  int most_running = 0;
  std::vector<int> started;

  // The order is recorded under the lock and before the wait, so `started` shows when tasks began,
  // not when they ended. The wait releases the lock and lets others in. Once the gate is open,
  // later tasks pass straight through.
  void enter(int i) {
    std::unique_lock lock(m);
    started.push_back(i);
    most_running = std::max(most_running, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
  }
  void wait_for_running(int n) {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return running >= n; }));
  }
  void release() {
    std::lock_guard lock(m);
    // The gate is not closed again, so tasks that were still queued at this moment do not stop at
    // it.
    open = true;
    cv.notify_all();
  }
};

// Running out of time is not reported here; the caller has to check the condition again
// afterwards.
void wait_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(TaskPool, NeverMoreWorkersThanTheCeilingAndTheRestWaitInOrder) {
  qelto_test::LiveWorkers live;
  TaskPool pool(TaskPool::MAX_WORKERS, live.starter());
  Gate gate;
  std::atomic<int> done = 0;
  constexpr int n = 100;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(pool.submit([&, i] {
      gate.enter(i);
      ++done;
    }));
  }
  gate.wait_for_running(TaskPool::MAX_WORKERS);
  EXPECT_EQ(live.count(), TaskPool::MAX_WORKERS);
  {
    std::lock_guard lock(gate.m);
    // The first 32 tasks hold the 32 workers; the others have not started.
    std::vector<int> first(gate.started);
    std::ranges::sort(first);
    std::vector<int> expected(TaskPool::MAX_WORKERS);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(first, expected);
  }
  gate.release();
  wait_until([&] { return done == n; });
  EXPECT_EQ(done.load(), n);
  EXPECT_EQ(gate.most_running, TaskPool::MAX_WORKERS);
  EXPECT_LE(live.count(), TaskPool::MAX_WORKERS);
}

TEST(TaskPool, WaitingTasksStartInTheOrderTheyCame) {
  // With a single worker the order of starting is the order of the queue, so this comparison needs
  // no sorting.
  TaskPool pool(1);
  Gate gate;
  std::atomic<int> done = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.submit([&, i] {
      gate.enter(i);
      ++done;
    }));
  }
  gate.release();
  wait_until([&] { return done == 20; });
  std::vector<int> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(gate.started, expected);
}

TEST(TaskPool, WhenNoMoreThreadsCanBeStartedTheLiveWorkersTakeTheTasks) {
  std::atomic<int> starts = 0;
  qelto_test::LiveWorkers live;
  TaskPool pool(TaskPool::MAX_WORKERS, live.starter([&](std::function<void()> body) {
    if (starts++ > 0) {
      return std::expected<void, std::string>(std::unexpected("Resource temporarily unavailable"));
    }
    return TaskPool::start_detached_thread(std::move(body));
  }));
  Gate gate;
  std::atomic<int> done = 0;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.submit([&, i] {
      gate.enter(i);
      ++done;
    }));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("task pool: unable to start a worker thread (Resource temporarily "
                     "unavailable); the task waits for a busy one"),
            std::string::npos)
      << err;
  gate.release();
  wait_until([&] { return done == 3; });
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(live.count(), 1);
}

TEST(TaskPool, TasksThatThrowDoNotEndTheWorkers) {
  qelto_test::LiveWorkers live;
  TaskPool pool(TaskPool::MAX_WORKERS, live.starter());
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
  EXPECT_GE(live.count(), 1);
}

}  // namespace
}  // namespace qelto_tools_lib::bridge
