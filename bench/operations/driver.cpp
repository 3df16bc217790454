// A batch of work orders against the stand-in service over loopback HTTPS and a private cluster:
// its wall time beside the pacing bound (one 200 ms pause per item), and the wall time of a
// get_workorders call made while the batch runs against the same call made alone. Both commands
// run on the bridge's task pool, as the page's calls do. Each batch runs once with its progress
// events taken by a receiver on a main loop, as the web view takes them, and once with no
// receiver (events off), in alternating order.
//
//   bench_operations [ITEMS] [RUNS]     (default 50 items, 3 runs of each batch command)

#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/command.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/events.hpp"
#include "bridge/task_pool.hpp"
#include "commands/command_table.hpp"
#include "commands/context.hpp"
#include "commands/operations.hpp"
#include "commands/session_check.hpp"
#include "qelto_service/qelto_service.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"
#include "support/pg_cluster.hpp"
#include "support/standin.hpp"

namespace {

using namespace qelto_tools_lib;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

struct Timed {
  double ms = 0;
  CommandResult result;
};

// Runs one command on the pool and waits for it, as the dispatcher would.
Timed on_pool(bridge::TaskPool& pool, const commands::CommandTable& command_table,
              const std::string& name, const Json& args) {
  auto done = std::make_shared<std::promise<CommandResult>>();
  auto answer = done->get_future();
  const auto start = Clock::now();
  pool.submit([done, &command_table, name, args] {
    done->set_value(command_table.call(name, args));
  });
  Timed t;
  t.result = answer.get();
  t.ms = Ms(Clock::now() - start).count();
  return t;
}

// Runs `fn` on the main loop's thread and waits for it.
void on_main(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  bridge::post_to_main([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  finished.get();
}

// What the receiver took while events were on: events and payload bytes.
std::atomic<std::size_t> EVENTS{0};
std::atomic<std::size_t> EVENT_BYTES{0};

void events_on(bridge::EventChannel& channel, bool on) {
  on_main([&channel, on] {
    if (!on) {
      channel.set_receiver(nullptr);
      return;
    }
    channel.set_receiver([](const std::string& name, const std::string& payload) {
      // What the web view's delivery does before handing the event to WebKit.
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert(&args, "name", "s", name.c_str());
      g_variant_dict_insert(&args, "payload", "s", payload.c_str());
      g_variant_unref(g_variant_ref_sink(g_variant_dict_end(&args)));
      EVENTS.fetch_add(1);
      EVENT_BYTES.fetch_add(payload.size());
    });
  });
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::stoi(argv[1]) : 50;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;

  qelto::test::Standin standin;
  const qelto_test::PgParams& pg = qelto_test::shared_cluster();
  qelto_test::PgAdmin admin(pg);

  Settings s;
  pg.apply_to(s);
  s.service_host = standin.config().service_host;
  s.ca_file = qelto::test::Standin::ca_file();
  s.connect_to = standin.connect_to();
  commands::CommandContext ctx{s};
  const commands::CommandTable command_table{ctx};

  const std::string user = fmt::format("bench_ops_{}", ::getpid());
  const std::string table = admin.ident(user);
  admin.exec("DROP TABLE IF EXISTS " + table);
  {
    auto conn = store::open_store(ctx.settings);
    if (!conn || !store::create_user_table(*conn, user)) {
      fmt::print(stderr, "cannot prepare the table: {}\n", conn ? "create failed" : conn.error());
      return 1;
    }
  }
  admin.exec("INSERT INTO " + table +
                 " (code, time, n2n, q, a, isfeedback, isclose) SELECT 'GD' || g, "
                 "date_trunc('day', now() AT TIME ZONE 'Asia/Shanghai') + g * interval '1 second',"
                 " '33010101', '放映机无法启动', '已远程重启设备，恢复正常', 0, 0 "
                 "FROM generate_series(1, $1::int) g",
             {std::to_string(items)});
  ctx.session.user.replace(user);
  ctx.session.cookie.replace(standin.session_cookie("alice"));

  // The main thread of the application: it takes the events.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread main_loop([loop] { g_main_loop_run(loop); });

  bridge::TaskPool pool;
  const Json today = {{"range", "today"}};
  on_pool(pool, command_table, "get_workorders", today);  // warm-up

  std::vector<double> alone;
  for (int i = 0; i < 15; ++i) alone.push_back(on_pool(pool, command_table, "get_workorders", today).ms);

  // What one item costs besides its pause: the remote exchange (a new client and TLS session
  // each time) and the mark.
  std::vector<double> exchange;
  std::vector<double> mark;
  std::vector<double> check;
  {
    const qelto_service::ServiceConfig service = ctx.service();
    const std::string cookie = *ctx.session.cookie.get();
    auto conn = store::open_store(ctx.settings);
    for (int i = 0; i < 20 && conn; ++i) {
      // The session check that every feedback or close command makes once before its first
      // update: one dashboard exchange over plain HTTP.
      auto c0 = Clock::now();
      if (!commands::check_session(service, cookie)) {
        fmt::print(stderr, "the session check failed\n");
        return 1;
      }
      check.push_back(Ms(Clock::now() - c0).count());
      auto t0 = Clock::now();
      auto sent = qelto_service::close(service, cookie, "GD1");
      auto t1 = Clock::now();
      auto marked = store::mark_closed(*conn, user, "GD1");
      auto t2 = Clock::now();
      if (!sent || !marked) {
        fmt::print(stderr, "a single close failed\n");
        return 1;
      }
      exchange.push_back(Ms(t1 - t0).count());
      mark.push_back(Ms(t2 - t1).count());
    }
  }

  const double bound_ms = items * static_cast<double>(commands::BATCH_PAUSE.count());
  std::vector<double> during;
  std::vector<double> ratios;
  std::vector<double> wall[2];  // events off, on
  fmt::print("{} items, pacing bound {:.0f} ms ({} x {} ms)\n", items, bound_ms, items,
             commands::BATCH_PAUSE.count());
  for (int run = 0; run < runs; ++run) {
    for (const char* batch : {"close_today_workorders", "feedback_today_workorders"}) {
      for (const bool events : {run % 2 == 0, run % 2 != 0}) {
        events_on(ctx.events, events);
        const std::size_t events_before = EVENTS.load();
        admin.exec("UPDATE " + table + " SET isfeedback = 0, isclose = 0");
        standin.clear_requests();
        auto done = std::make_shared<std::promise<Timed>>();
        auto finished = done->get_future();
        const auto start = Clock::now();
        pool.submit([done, &command_table, batch, start] {
          Timed t;
          t.result = command_table.call(batch, Json::object());
          t.ms = Ms(Clock::now() - start).count();
          done->set_value(std::move(t));
        });
        // Listings while the batch runs, a few hundred milliseconds apart.
        while (finished.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready) {
          during.push_back(on_pool(pool, command_table, "get_workorders", today).ms);
        }
        const Timed t = finished.get();
        if (!t.result) {
          fmt::print(stderr, "{} failed: {}\n", batch, t.result.error());
          return 1;
        }
        const double ratio = t.ms / bound_ms;
        ratios.push_back(ratio);
        wall[events ? 1 : 0].push_back(t.ms);
        on_main([] {});  // every event of the run delivered
        fmt::print(
            "  {:<28} events {:<3} {:>9.1f} ms  ratio {:.3f}  (+{:.1f} ms per item)  {}  [{} "
            "requests, {} events]\n",
            batch, events ? "on" : "off", t.ms, ratio, (t.ms - bound_ms) / items,
            t.result->get<std::string>(),
            standin.requests_to("/admin/workorder/ajax_update").size(),
            EVENTS.load() - events_before);
      }
    }
  }
  events_on(ctx.events, false);
  g_main_loop_quit(loop);
  main_loop.join();
  g_main_loop_unref(loop);
  fmt::print("batch wall time / pacing bound: median {:.3f} (target <= 1.05)\n", median(ratios));
  const double off = median(wall[0]);
  const double on = median(wall[1]);
  fmt::print(
      "batch wall time, events off: median {:.1f} ms; on: median {:.1f} ms ({:+.2f} %, "
      "{:.0f} payload bytes per event)\n",
      off, on, (on - off) * 100 / off,
      EVENTS.load() ? static_cast<double>(EVENT_BYTES.load()) / static_cast<double>(EVENTS.load())
                    : 0.0);
  fmt::print("one item's work: remote close median {:.1f} ms, mark median {:.1f} ms\n",
             median(exchange), median(mark));
  fmt::print("session check, once per command: median {:.1f} ms\n", median(check));
  fmt::print("get_workorders alone:             median {:.1f} ms (n={})\n", median(alone),
             alone.size());
  fmt::print("get_workorders during a batch:    median {:.1f} ms (n={}, max {:.1f} ms)\n",
             median(during), during.size(),
             during.empty() ? 0.0 : *std::ranges::max_element(during));
  admin.exec("DROP TABLE IF EXISTS " + table);
  return 0;
}
