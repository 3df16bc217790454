// Every feedback and close reaches the service once: one run at a time over a user's table,
// wherever the second one comes from, and a journal that accounts for a step a killed process
// did not live to record.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <glib.h>

#include "bridge/events.hpp"
#include "commands/leaving.hpp"
#include "commands/operations.hpp"
#include "journal/journal.hpp"
#include "ops_fixture.hpp"

extern char** environ;

namespace qelto_ops_test {
namespace {

using qelto_tools_lib::commands::TABLE_BUSY;
using Strings = std::vector<std::string>;
namespace journal = qelto_tools_lib::journal;

// qelto_batch_driver in a process of its own, its standard output read line by line.
class Driver {
 public:
  Driver(const qelto_tools_lib::Settings& s, const Strings& args) {
    Strings env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("QELTO_TOOLS_")) env.emplace_back(*e);
    }
    auto set = [&](const char* key, const std::string& value) {
      env.push_back(std::string("QELTO_TOOLS_") + key + "=" + value);
    };
    set("SERVICE_HOST", s.service_host);
    set("DB_HOST", s.db_host);
    set("DB_PORT", std::to_string(s.db_port));
    set("DB_USER", s.db_user);
    set("DB_PASSWORD", s.db_password);
    set("DB_NAME", s.db_name);
    set("AI_HOST", s.ai_host);
    set("AI_API_KEY", s.ai_api_key);
    set("CA_FILE", s.ca_file);
    std::string connect_to;
    for (const auto& c : s.connect_to) connect_to += (connect_to.empty() ? "" : ",") + c;
    set("CONNECT_TO", connect_to);
    set("HTTP_CONNECT_TIMEOUT", std::to_string(s.http_connect_timeout));
    set("HTTP_STALL_TIMEOUT", std::to_string(s.http_stall_timeout));

    Strings argv_text = {QELTO_BATCH_DRIVER};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = ::fdopen(out[0], "r");
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (output_ != nullptr) std::fclose(output_);
  }

  bool running() const { return pid_ > 0; }

  // The next line it prints; empty once it has ended.
  std::string line() {
    char buf[4096];
    if (output_ == nullptr || std::fgets(buf, sizeof buf, output_) == nullptr) return "";
    std::string s(buf);
    if (s.ends_with('\n')) s.pop_back();
    return s;
  }

  void kill() { ::kill(pid_, SIGKILL); }

  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* output_ = nullptr;
};

class ExactlyOnceTest : public OpsTest {
 protected:
  // The ids the stand-in received an update for with this act, each as often as received.
  std::multiset<std::string> received(std::string_view act) const {
    std::multiset<std::string> out;
    for (const auto& r : standin_->requests_to(UPDATE_PATH)) {
      if (r.form_value("act") == act) out.insert(r.form_value("id").value_or("?"));
    }
    return out;
  }

  // Waits until the stand-in has received `n` updates (held ones included).
  bool updates_reach(std::size_t n) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (standin_->requests_to(UPDATE_PATH).size() < n) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Waits until the user's table is free again: a killed process's session ends (and lets go of
  // its lock) a moment after the process.
  void wait_for_the_lock_to_go() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto c = open_store();
      ASSERT_TRUE(c) << c.error();
      auto free = qelto_tools_lib::store::try_lock_table(*c, user_);  // released as c closes
      ASSERT_TRUE(free) << free.error();
      if (*free) return;
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "a run lock outlived its process";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void hold_update_of(const std::string& code) {
    qelto::test::Fault hold;
    hold.hold = true;
    hold.when_form = {{"id", code}};
    standin_->queue_fault(UPDATE_PATH, hold);
  }
};

// While one run works on a table, every other feedback or close over it answers at once and
// sends nothing: from this process and from another one. Listing and recording go on.
TEST_F(ExactlyOnceTest, OneRunPerTableWhereverTheSecondComesFrom) {
  sign_in();
  for (const char* code : {"A", "B", "C"}) put(code);

  // A run in this process, held at its first update.
  hold_update_of("A");
  auto first = std::async(std::launch::async, [&] {
    return outcome(call("close_selected_workorders", gdids({"A", "B", "C"})));
  });
  ASSERT_TRUE(updates_reach(1));
  const std::string busy = "error: " + std::string(TABLE_BUSY);
  EXPECT_EQ(outcome(call("close_selected_workorders", gdids({"A", "B", "C"}))), busy);
  EXPECT_EQ(outcome(call("feedback_workorder", gdid("B"))), busy);
  EXPECT_EQ(outcome(call("close_workorder", gdid("B"))), busy);
  EXPECT_EQ(outcome(call("feedback_and_close_today_workorders")), busy);
  EXPECT_TRUE(call("get_workorders", Json{{"range", "today"}}));
  EXPECT_EQ(outcome(call("insert_workorder", Json{{"code", "D"}, {"n2n", "1"}, {"q", "q"}, {"a", "a"}})),
            "null");
  standin_->release_held();
  EXPECT_EQ(first.get(), "成功关闭 3/3 个工单");
  EXPECT_EQ(received("close_workorder"), (std::multiset<std::string>{"A", "B", "C"}));

  // A run of another process, held at its first update; this process's run is refused. Once the
  // other ends, the table is free again.
  standin_->clear_requests();
  hold_update_of("A");
  Driver other(settings_for_standin(), {user_, cookie_, "0", "feedback_selected_workorders", "A", "B"});
  ASSERT_TRUE(other.running());
  EXPECT_EQ(other.line(), "started");
  ASSERT_TRUE(updates_reach(1));
  EXPECT_EQ(outcome(call("feedback_selected_workorders", gdids({"A", "B"}))), busy);
  EXPECT_EQ(outcome(call("close_workorder", gdid("C"))), busy);
  standin_->release_held();
  EXPECT_EQ(other.line(), "ok: \"成功反馈 2/2 个工单\"");
  EXPECT_EQ(other.wait(), 0);
  EXPECT_EQ(received("confirm_feedback"), (std::multiset<std::string>{"A", "B"}));
  EXPECT_EQ(received("close_workorder"), std::multiset<std::string>{});
  // A command lets go of the lock before it answers: the next one, at once, finds it free.
  EXPECT_EQ(outcome(call("close_workorder", gdid("C"))), "null");
  EXPECT_EQ(outcome(call("close_workorder", gdid("C"))), "null");
}

// A second user's table is another table: its run goes on beside the first.
TEST_F(ExactlyOnceTest, RunsOverDifferentTablesOverlap) {
  const std::string second = unique_user("ops_other");
  {
    auto c = open_store();
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(qelto_tools_lib::store::create_user_table(*c, second));
  }
  put("A");
  put_row(second, "B", "处理完成", 0, 0);
  hold_update_of("A");
  Driver other(settings_for_standin(), {user_, cookie_, "0", "close_selected_workorders", "A"});
  ASSERT_TRUE(updates_reach(1));
  signed_in_as(second, cookie_);
  EXPECT_EQ(outcome(call("close_workorder", gdid("B"))), "null");
  standin_->release_held();
  EXPECT_EQ(other.line(), "started");
  EXPECT_EQ(other.line(), "ok: \"成功关闭 1/1 个工单\"");
}

// The journal of steps under way: what it holds while a step is out, what it keeps of a process
// that ended, and what settles such an entry.
TEST_F(ExactlyOnceTest, JournalKeepsWhatAnEndedProcessLeftUnrecorded) {
  sign_in();
  put("A");
  put("B");
  // While the feedback of A is held at the service, the entry is in the file, owner-only; it is
  // this process's own, so nothing is left over.
  hold_update_of("A");
  auto fed = std::async(std::launch::async, [&] { return outcome(call("feedback_workorder", gdid("A"))); });
  ASSERT_TRUE(updates_reach(1));
  const auto folder = journal::folder();
  ASSERT_TRUE(folder);
  const auto file = *folder / "journal";
  {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("\"code\":\"A\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"step\":\"feedback\""), std::string::npos) << text;
  }
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(outcome(call("get_unfinished_workorders")), "[]");
  standin_->release_held();
  EXPECT_EQ(fed.get(), "null");

  // A process killed while its close of B is held leaves its entry; the next sign-in reads it.
  hold_update_of("B");
  {
    Driver other(settings_for_standin(), {user_, cookie_, "0", "close_workorder", "B"});
    ASSERT_TRUE(updates_reach(2));
    other.kill();
    other.wait();
  }
  standin_->release_held();
  wait_for_the_lock_to_go();
  EXPECT_EQ(outcome(call("get_unfinished_workorders")), R"([{"gdid":"B","step":"close"}])");
  // Nobody signed in, or another user, sees none of it; a feedback of B settles nothing of its
  // close.
  forget_user();
  EXPECT_EQ(outcome(call("get_unfinished_workorders")), "[]");
  signed_in_as(user_ + "_x", cookie_);
  EXPECT_EQ(outcome(call("get_unfinished_workorders")), "[]");
  sign_in();
  EXPECT_EQ(outcome(call("feedback_workorder", gdid("B"))), "null");
  EXPECT_EQ(outcome(call("get_unfinished_workorders")), R"([{"gdid":"B","step":"close"}])");
  // A failed close leaves it; a close that goes through settles it.
  service_unreachable();
  EXPECT_TRUE(outcome(call("close_workorder", gdid("B"))).starts_with("error: 远程关闭失败: "));
  EXPECT_EQ(outcome(call("get_unfinished_workorders")), R"([{"gdid":"B","step":"close"}])");
  standin_->hang_up_on(UPDATE_PATH, false);
  EXPECT_EQ(outcome(call("close_workorder", gdid("B"))), "null");
  EXPECT_EQ(outcome(call("get_unfinished_workorders")), "[]");
}

TEST_F(ExactlyOnceTest, TheUserDismissesWhatWasLeftOver) {
  sign_in();
  put("A");
  hold_update_of("A");
  {
    Driver other(settings_for_standin(), {user_, cookie_, "0", "feedback_and_close_today_workorders"});
    ASSERT_TRUE(updates_reach(1));
    other.kill();
    other.wait();
  }
  standin_->release_held();
  EXPECT_EQ(outcome(call("get_unfinished_workorders")), R"([{"gdid":"A","step":"feedback"}])");
  EXPECT_EQ(outcome(call("dismiss_unfinished_workorder", gdid("A"))), "null");
  EXPECT_EQ(outcome(call("get_unfinished_workorders")), "[]");
}

// A journal that cannot be written: the step is not sent, and the user is told why.
TEST_F(ExactlyOnceTest, AStepIsNotSentWithoutItsJournalEntry) {
  sign_in();
  put("A");
  const auto folder = journal::folder();
  ASSERT_TRUE(folder);
  std::filesystem::create_directories(*folder);
  const auto lock = *folder / "journal.lock";
  std::filesystem::remove(lock);
  std::filesystem::create_directory(lock);  // the lock file cannot be opened
  const std::string feedback = outcome(call("feedback_workorder", gdid("A")));
  const std::string batch = outcome(call("close_selected_workorders", gdids({"A"})));
  std::filesystem::remove(lock);
  EXPECT_TRUE(feedback.starts_with("error: 无法记录进行中的操作: ")) << feedback;
  EXPECT_EQ(batch, "成功关闭 0/1 个工单");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(flags("A"), "0/0");
}

// 立即重启 while a batch runs: the page is asked first. Leaving (as 退出 does) stops the batch
// before its next item, lets the item under way finish its step and its mark, and turns away
// every further feedback or close meanwhile.
TEST_F(ExactlyOnceTest, LeavingDuringABatchAsksThenFinishesTheItemUnderWay) {
  namespace commands = qelto_tools_lib::commands;
  sign_in();
  for (const char* code : {"A", "B", "C"}) put(code);
  std::vector<std::pair<std::string, Json>> events;
  ctx().events.set_receiver(
      [&](const std::string& name, const std::string& payload) {
        if (name == "exit-requested") events.emplace_back(name, Json::parse(payload));
      });
  auto deliver = [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };

  EXPECT_EQ(ctx().batches.in_flight().commands, 0u);
  hold_update_of("B");
  auto batch = std::async(std::launch::async, [&] {
    return outcome(call("close_selected_workorders", gdids({"A", "B", "C"})));
  });
  ASSERT_TRUE(updates_reach(2));
  EXPECT_EQ(outcome(call("restart_app")), "asked");
  deliver();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, (Json{{"action", "restart"}, {"done", 1}, {"total", 3}}));

  ctx().batches.stop();  // as the wait's first step, here so that it is done by the next line
  auto left = std::async(std::launch::async, [this] { commands::wait_for_commands_to_end(ctx()); });
  EXPECT_EQ(outcome(call("close_workorder", gdid("C"))), "error: " + std::string(commands::ENDING));
  standin_->release_held();
  left.get();
  // Once the wait is over, the item under way has its mark.
  EXPECT_EQ(flags("B"), "0/1");
  EXPECT_EQ(batch.get(), "成功关闭 2/3 个工单（已取消，剩余 1 个未处理）");
  EXPECT_EQ(ctx().batches.in_flight().commands, 0u);
  ctx().batches.resume();
  deliver();
  ctx().events.set_receiver(nullptr);
  EXPECT_EQ(sent(), (Strings{"close A", "close B"}));
  EXPECT_EQ(flags("A") + " " + flags("B") + " " + flags("C"), "0/1 0/1 0/0");
  EXPECT_EQ(outcome(call("close_workorder", gdid("C"))), "null");
}

// A batch killed at random moments, thirty times: afterwards every item is sent and marked,
// unsent and unmarked, or sent, unmarked and reported by the journal at the next sign-in;
// never sent, unmarked and unreported, never marked and unsent.
TEST_F(ExactlyOnceTest, KilledBatchesLeaveEveryItemAccountedFor) {
  constexpr int KILLS = 30;
  constexpr int ITEMS = 20;
  sign_in();
  std::mt19937 random(std::random_device{}());
  auto codes_of = [&](int round) {
    Strings codes;
    for (int i = 0; i < ITEMS; ++i) codes.push_back(fmt::format("K{}_{}", round, i));
    return codes;
  };
  auto run = [&](int round) {
    Strings args = {user_, cookie_, "10", round % 2 == 0 ? "close_selected_workorders"
                                                          : "feedback_selected_workorders"};
    for (const auto& c : codes_of(round)) {
      put(c);
      args.push_back(c);
      // The service takes its time over each update, as a real one does over the network: a
      // kill lands between the request and its mark as often as elsewhere.
      qelto::test::Fault slow;
      slow.delay_ms = 15;
      slow.when_form = {{"id", c}};
      standin_->queue_fault(UPDATE_PATH, slow);
    }
    return args;
  };

  // One whole run, to learn how long one takes.
  const auto started = std::chrono::steady_clock::now();
  {
    Driver whole(settings_for_standin(), run(KILLS));  // an even round: a close
    EXPECT_EQ(whole.line(), "started");
    EXPECT_EQ(whole.line(), "ok: \"成功关闭 20/20 个工单\"");
    EXPECT_EQ(whole.wait(), 0);
  }
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  wait_for_the_lock_to_go();

  std::map<std::string, int> counts;
  for (int round = 0; round < KILLS; ++round) {
    const Strings args = run(round);
    const std::string act = round % 2 == 0 ? "close_workorder" : "confirm_feedback";
    const auto step = round % 2 == 0 ? journal::Step::Close : journal::Step::Feedback;
    const auto moment = std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, span.count() * 11 / 10)(random));
    {
      Driver doomed(settings_for_standin(), args);
      std::this_thread::sleep_for(moment);
      doomed.kill();
      doomed.wait();
    }
    wait_for_the_lock_to_go();

    const auto got = received(act);
    auto reported = journal::left_over(user_);
    ASSERT_TRUE(reported) << reported.error();
    for (const auto& code : codes_of(round)) {
      SCOPED_TRACE(code + " after a kill at " + std::to_string(moment.count()) + " µs");
      const auto n = got.count(code);
      ASSERT_LE(n, 1u);
      const bool was_sent = n == 1;
      const std::string f = flags(code);
      const bool marked = f == (step == journal::Step::Close ? "0/1" : "1/0");
      const bool in_journal = std::ranges::any_of(*reported, [&](const journal::Entry& e) {
        return e.code == code && e.step == step;
      });
      EXPECT_FALSE(marked && !was_sent);
      EXPECT_FALSE(was_sent && !marked && !in_journal);
      ++counts[std::string(was_sent ? "sent" : "unsent") + (marked ? ", marked" : ", unmarked") +
               (in_journal ? ", reported" : "")];
      if (in_journal) {
        ASSERT_TRUE(journal::dismiss(user_, code));
      }
    }
  }
  std::string summary;
  for (const auto& [outcome, n] : counts) summary += fmt::format("{}: {}; ", outcome, n);
  RecordProperty("outcomes", summary);
  std::printf("outcomes of %d items over %d kills (a whole run took %lld µs): %s\n", KILLS * ITEMS,
              KILLS, static_cast<long long>(span.count()), summary.c_str());
}

}  // namespace
}  // namespace qelto_ops_test
