/*
 * Drives the work order commands and the store layer into failures and checks the returned error
 * text together with what reaches standard error. Connection and statement failures run over a
 * shared table of commands with output captured, so both commands meet the same expectations. The
 * loss tests use separate admin connections to hold a lock or end a backend, and poll until the
 * server has reached that state before they go on. A lost connection must log one line, a failed
 * connect or an ordinary close none, and passwords must stay out of the connection errors.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "store/pg.hpp"
#include "store/store_fixture.hpp"

namespace qelto_store_test {
namespace {

namespace commands = qelto_tools_lib::commands;
namespace store = qelto_tools_lib::store;
using qelto_tools_lib::CommandResult;

// A command with fixed arguments. statement_prefix starts its error when the connection worked but
// the statement failed; a failed connect has a prefix shared by both commands.
struct Command {
  const char* name;
  std::function<CommandResult(commands::CommandContext&)> run;
  const char* statement_prefix;
};

// The static list is built on the first call and lives until exit, so the returned reference stays
// valid.
const std::vector<Command>& both_commands() {
  static const std::vector<Command> list = {
      {"get_workorders",
       [](commands::CommandContext& ctx) { return commands::get_workorders(ctx, "today"); },
       "查询工单失败: "},
      {"insert_workorder",
       [](commands::CommandContext& ctx) {
         return commands::insert_workorder(ctx, "GD", "n2n", "q", "a");
       },
       "插入工单失败: "},
  };
  return list;
}

// What a call wrote to the console, with its result.
struct Observed {
  CommandResult result;
  std::string out;
  std::string err;
};

// GoogleTest allows one active capture per stream, so a caller must not hold one already. The
// strings start empty because the output can be collected only after the command has returned.
Observed observe(commands::CommandContext& ctx, const Command& command) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Observed o{command.run(ctx), "", ""};
  o.err = testing::internal::GetCapturedStderr();
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

// An empty start matches at each line, so it counts all lines. For "connection error: x\n" the
// newline is at 19, pos becomes 20, the size, and the loop ends with 1; a final newline adds no
// extra line.
int count_lines(const std::string& text, const std::string& start) {
  int n = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    auto end = text.find('\n', pos);
    // A last line without a newline still counts; pos then lands past the size and ends the loop.
    if (end == std::string::npos) end = text.size();
    if (text.compare(pos, start.size(), start) == 0) ++n;
    pos = end + 1;
  }
  return n;
}

// There is no sign_in here, and the port has no listener, so the exact message shows that the user
// check comes before any connect.
TEST_F(StoreTest, WithoutASignedInUserNoConnectionIsAttempted) {
  qelto_test::PgParams unreachable = params_;
  unreachable.port = qelto_test::unused_port();
  use_store(unreachable);
  for (const auto& c : both_commands()) {
    SCOPED_TRACE(c.name);
    auto r = c.run(ctx_);
    ASSERT_FALSE(r);
    // Had it connected, the unreachable server would have answered first.
    EXPECT_EQ(r.error(), "用户未登录");
  }
}

TEST_F(StoreTest, ConnectionFailuresAreReportedWithTheClientsMessage) {
  // Contains the real password, which must not be empty: find("") returns 0 and would fail the
  // checks below.
  const std::string wrong_password = "wrong-" + params_.password;
  struct Case {
    const char* what;
    std::function<void(qelto_test::PgParams&)> change;
    std::string expected_part;
  };
  const std::vector<Case> cases = {
      {"nothing listens", [](auto& p) { p.port = qelto_test::unused_port(); },
       "Connection refused"},
      {"wrong password", [&](auto& p) { p.password = wrong_password; },
       "password authentication failed"},
      {"database missing", [](auto& p) { p.dbname = "no_such_database"; },
       "\"no_such_database\" does not exist"},
      {"no host configured", [](auto& p) { p.host = ""; }, "db_host is not set"},
  };
  sign_in("err_connect");
  for (const auto& c : cases) {
    // A fresh copy for each case, so just one setting is wrong at a time.
    qelto_test::PgParams p = params_;
    c.change(p);
    use_store(p);
    for (const auto& cmd : both_commands()) {
      SCOPED_TRACE(std::string(c.what) + ", " + cmd.name);
      auto o = observe(ctx_, cmd);
      ASSERT_FALSE(o.result);
      EXPECT_TRUE(o.result.error().starts_with("数据库连接失败: ")) << o.result.error();
      EXPECT_NE(o.result.error().find(c.expected_part), std::string::npos) << o.result.error();
      // libpq ends its messages with a newline, which must not reach the caller.
      EXPECT_FALSE(o.result.error().ends_with("\n"));
      for (const auto& secret : {params_.password, wrong_password}) {
        EXPECT_EQ(o.result.error().find(secret), std::string::npos);
        EXPECT_EQ(o.err.find(secret), std::string::npos);
        EXPECT_EQ(o.out.find(secret), std::string::npos);
      }
      // No connection was made, so none broke.
      EXPECT_EQ(o.err, "");
    }
  }
}

TEST_F(StoreTest, MissingTableFailsTheStatementAndANormalCloseIsSilent) {
  const std::string user = "err_no_table";
  // A table left by an earlier run would let the statements succeed.
  drop_table(user);
  sign_in(user);
  for (const auto& cmd : both_commands()) {
    SCOPED_TRACE(cmd.name);
    auto o = observe(ctx_, cmd);
    ASSERT_FALSE(o.result);
    EXPECT_TRUE(o.result.error().starts_with(cmd.statement_prefix)) << o.result.error();
    EXPECT_NE(o.result.error().find("\"public.err_no_table\" does not exist"), std::string::npos)
        << o.result.error();
    EXPECT_EQ(o.err, "");
  }

  // Same user and same commands, now with a table: success must leave both streams empty, so
  // closing a healthy connection logs nothing.
  fresh_table(user);
  for (const auto& cmd : both_commands()) {
    SCOPED_TRACE(cmd.name);
    auto o = observe(ctx_, cmd);
    EXPECT_TRUE(o.result) << o.result.error();
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "");
  }
}

// Waits until some backend of the cluster waits for a lock.
void wait_for_lock_waiter(PgAdmin& watcher) {
  // 3000 tries 10 ms apart give up after roughly 30 seconds. FAIL leaves only this function; the
  // caller carries on.
  for (int i = 0; i < 3000; ++i) {
    if (watcher.scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") !=
        "0") {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "no statement ever waited for the lock";
}

TEST(StoreServerStopped, CommandRunningWhenTheServerStopsFailsAndTheLossIsLogged) {
  // The test stops its server, so it needs one that no other test shares.
  qelto_test::PrivateCluster cluster;
  qelto_tools_lib::Settings s;
  cluster.params().apply_to(s);
  commands::CommandContext ctx{s};
  const std::string user = "err_stopped";
  ctx.session.user.replace(user);
  {
    auto c = store::open_store(ctx.settings);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(store::create_user_table(*c, user));
  }

  // The listing blocks on the lock, so the server stops while it runs.
  PgAdmin locker(cluster.params());
  PgAdmin watcher(cluster.params());
  // The lock lasts as long as this transaction, which is left open on purpose.
  locker.exec("BEGIN");
  locker.exec("LOCK TABLE " + locker.ident(user) + " IN ACCESS EXCLUSIVE MODE");

  // Capture starts before the thread does and is read after get(), so output from the whole
  // command falls inside it.
  testing::internal::CaptureStderr();
  auto running =
      std::async(std::launch::async, [&ctx] { return commands::get_workorders(ctx, "today"); });
  wait_for_lock_waiter(watcher);
  cluster.stop();
  auto r = running.get();
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("查询工单失败: ")) << r.error();
  EXPECT_GT(r.error().size(), std::string("查询工单失败: ").size());
  EXPECT_EQ(count_lines(err, "connection error: "), 1) << err;
  EXPECT_EQ(count_lines(err, ""), 1) << err;
  EXPECT_EQ(err.find(cluster.params().password), std::string::npos);
  EXPECT_EQ(r.error().find(cluster.params().password), std::string::npos);
}

// Has the server end the connection's backend; false when it did not end.
bool terminate_backend(PgAdmin& admin, store::Connection& c) {
  // Asked over the connection itself, since the number must be that of its own backend.
  auto pid = c.impl().exec("SELECT pg_backend_pid()");
  if (!pid) return false;
  const std::string backend = *store::field(pid->get(), 0, 0);
  // This only sends the signal and returns, hence the polling below.
  admin.exec("SELECT pg_terminate_backend($1::int)", {backend});
  for (int i = 0; i < 3000; ++i) {
    if (admin.scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", {backend}) ==
        "0") {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The backend leaves the activity view a moment before it closes its socket.
bool wait_for_hang_up(store::Connection& c) {
  pollfd p{PQsocket(c.impl().conn.get()), POLLRDHUP, 0};
  for (int i = 0; i < 3000 && !(p.revents & (POLLRDHUP | POLLHUP)); ++i) {
    p.revents = 0;
    // Polling reads nothing from the socket, so the client library still has to find the loss
    // itself. POLLHUP is reported without being requested.
    if (poll(&p, 1, 10) < 0) break;
  }
  return (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

TEST_F(StoreTest, BrokenConnectionIsLoggedOnceWhetherBusyOrIdle) {
  const std::string user = "err_broken";
  fresh_table(user);

  auto terminate = [&](store::Connection& c) {
    // ASSERT_TRUE leaves the lambda, not the test.
    ASSERT_TRUE(terminate_backend(*admin_, c)) << "the backend did not end";
  };
  auto expect_hang_up = [](store::Connection& c) {
    ASSERT_TRUE(wait_for_hang_up(c)) << "the server never closed the connection";
  };

  {
    auto c = open_store();
    ASSERT_TRUE(c) << c.error();
    terminate(*c);
    testing::internal::CaptureStderr();
    auto first = store::table_exists(*c, user);
    auto second = store::list_work_orders(*c, user, store::Range::Today);
    // Assigning an error destroys the held connection while capture is on, so a second line
    // written at release would be counted too.
    c = std::unexpected("released");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(count_lines(err, "connection error: "), 1) << err;
    EXPECT_EQ(count_lines(err, ""), 1) << err;
  }
  {
    auto c = open_store();
    ASSERT_TRUE(c) << c.error();
    terminate(*c);
    // No statement runs in this block, so release alone must notice the loss; the socket has to be
    // closed by then.
    expect_hang_up(*c);
    testing::internal::CaptureStderr();
    c = std::unexpected("released");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_lines(err, "connection error: "), 1) << err;
  }
}

// Releasing a connection that the server ended writes the connection-error line from a
// destructor. With standard error closed (a launcher may start us so) or a pipe whose reader has
// gone, that write failed, the failure was thrown out of the destructor and the process ended in
// std::terminate (status 134), or by SIGPIPE.
TEST_F(StoreTest, ReleasingABrokenConnectionSurvivesALostStandardError) {
  // The threadsafe style runs the test binary again for each child, so the setup above is repeated
  // there instead of forking a process with live threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string user = "err_lost_stderr";
  fresh_table(user);
  // Ends the process on each path: 10 for no connection, 11 for a backend that did not go, 12 for
  // a failed pipe, 0 when release was survived. _Exit skips exit handlers, so they cannot affect
  // the status.
  auto release_ended_connection = [&](void (*lose_standard_error)()) {
    auto c = open_store();
    if (!c) std::_Exit(10);
    if (!terminate_backend(*admin_, *c) || !wait_for_hang_up(*c)) std::_Exit(11);
    lose_standard_error();
    c = std::unexpected("released");
    std::_Exit(0);
  };
  EXPECT_EXIT(release_ended_connection([] { close(STDERR_FILENO); }), testing::ExitedWithCode(0),
              "");
  EXPECT_EXIT(release_ended_connection([] {
                int ends[2];
                if (pipe(ends) != 0) std::_Exit(12);
                // With the read end closed first, a write to the pipe raises SIGPIPE, or fails
                // with EPIPE where that signal is ignored.
                close(ends[0]);
                dup2(ends[1], STDERR_FILENO);
                close(ends[1]);
              }),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qelto_store_test
