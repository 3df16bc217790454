// A burst of overlapping listings through the bridge against a locked table: every call is
// answered once the lock goes, and the worker ceiling bounds the connections the server sees.

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "bridge/task_pool.hpp"
#include "commands/command_table.hpp"
#include "commands/context.hpp"
#include "store/store_fixture.hpp"
#include "support/live_workers.hpp"

namespace qelto_store_test {
namespace {

using qelto_tools_lib::Json;
using qelto_tools_lib::bridge::Dispatcher;
using qelto_tools_lib::bridge::TaskPool;

int threads_of_this_process() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

// 150 calls used to start 150 workers, each with its own connection: the server ran out of
// connection slots ("sorry, too many clients already") and those calls failed, for every other
// user of the server too.
TEST(Burst, OverlappingListingsStayWithinTheWorkerCeiling) {
  // A server of its own, so that every client connection but the two below is one of ours.
  qelto_test::PrivateCluster cluster;
  qelto_tools_lib::Settings settings;
  cluster.params().apply_to(settings);
  qelto_tools_lib::commands::CommandContext ctx{settings};
  const qelto_tools_lib::commands::CommandTable table{ctx};
  const std::string user = "burst_user";
  ctx.session.user.replace(user);
  {
    auto c = qelto_tools_lib::store::open_store(ctx.settings);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(qelto_tools_lib::store::create_user_table(*c, user));
  }
  PgAdmin locker(cluster.params());
  PgAdmin watcher(cluster.params());
  locker.exec("BEGIN");
  locker.exec("LOCK TABLE " + locker.ident(user) + " IN ACCESS EXCLUSIVE MODE");

  qelto_test::LiveWorkers live;
  TaskPool pool(TaskPool::MAX_WORKERS, live.starter());
  constexpr const char* KEY = "burst-key";
  Dispatcher dispatcher(pool, KEY, [&table](std::string_view name) { return table.find(name); });
  constexpr int CALLS = 150;
  std::vector<Json> answers;
  for (int i = 0; i < CALLS; ++i) {
    ASSERT_TRUE(dispatcher.dispatch(KEY, R"({"cmd":"get_workorders","args":{"range":"today"}})",
                                    [&](std::string e) { answers.push_back(Json::parse(e)); }));
  }

  int most_connections = 0;
  int most_threads = 0;
  int waiting_for_the_lock = 0;
  auto sample = [&] {
    const std::string ours = watcher
                                 .scalar(
                                     "SELECT count(*) FROM pg_stat_activity WHERE backend_type = "
                                     "'client backend' AND pid <> pg_backend_pid()")
                                 .value_or("0");
    most_connections = std::max(most_connections, std::stoi(ours) - 1);  // less the locker
    waiting_for_the_lock = std::stoi(
        watcher.scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'")
            .value_or("0"));
    most_threads = std::max(most_threads, threads_of_this_process());
  };
  const auto pump_for = [&](std::chrono::milliseconds span, const auto& until) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (!until() && std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  pump_for(std::chrono::seconds(60), [&] { return waiting_for_the_lock >= TaskPool::MAX_WORKERS; });
  EXPECT_EQ(waiting_for_the_lock, TaskPool::MAX_WORKERS);
  // A moment more: no further connection may come while the ceiling's worth wait.
  pump_for(std::chrono::milliseconds(300), [] { return false; });
  EXPECT_TRUE(answers.empty());

  locker.exec("COMMIT");
  pump_for(std::chrono::seconds(90), [&] { return answers.size() == CALLS; });

  ASSERT_EQ(answers.size(), static_cast<std::size_t>(CALLS));
  for (const Json& a : answers) {
    ASSERT_EQ(a.at("ok"), true) << a.dump();
    EXPECT_EQ(a.at("value").at("orders"), Json::array());
  }
  EXPECT_LE(most_connections, TaskPool::MAX_WORKERS);
  EXPECT_LE(live.count(), TaskPool::MAX_WORKERS);
  std::printf("burst of %d listings: at most %d store connections, %d threads in the process\n",
              CALLS, most_connections, most_threads);
  RecordProperty("most_connections", most_connections);
  RecordProperty("most_threads", most_threads);
}

}  // namespace
}  // namespace qelto_store_test
