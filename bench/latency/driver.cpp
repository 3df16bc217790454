// The latency benchmark's driver (see run.sh): batch and ticket-creation commands against two
// stand-in services, one on loopback and one inside a network namespace behind a delayed link,
// each command run with and without connection reuse within its run. The commands run on the
// bridge's task pool as the page's calls do, with the real 200 ms pacing.
//
//   bench_latency NETNS ADDRESS [ITEMS] [RUNS]
//
// NETNS is a namespace under /run/netns whose ADDRESS the driver's own namespace can reach; the
// far stand-in listens there. The store settings come from QELTO_TOOLS_DB_* (or a cluster the
// driver starts). The driver ends with the process that started it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/command.hpp"
#include "bridge/task_pool.hpp"
#include "commands/command_table.hpp"
#include "commands/context.hpp"
#include "commands/operations.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"
#include "support/pg_cluster.hpp"
#include "support/standin.hpp"

namespace {

using namespace qelto_tools_lib;
using qelto::test::ConnectionCounts;
using qelto::test::Standin;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr const char* kCinema = "33010101";

// An open file descriptor, closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// A stand-in whose listening sockets belong to the namespace `netns`: the calling thread enters
// it while the servers bind (their threads inherit it), then comes back.
std::unique_ptr<Standin> standin_in(const std::string& netns, const std::string& address) {
  Fd home(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  Fd away(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
  if (home.fd < 0 || away.fd < 0) throw std::runtime_error("cannot open the namespace " + netns);
  if (::setns(away.fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + netns);
  qelto::test::StandinConfig config;
  config.bind_address = address;
  std::unique_ptr<Standin> standin;
  try {
    standin = std::make_unique<Standin>(config);
  } catch (...) {
    ::setns(home.fd, CLONE_NEWNET);
    throw;
  }
  if (::setns(home.fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot leave " + netns);
  return standin;
}

// One round trip to `address`: the median time of a TCP connect (SYN out, SYN-ACK back).
double round_trip_ms(const std::string& address, int port) {
  std::vector<double> times;
  for (int i = 0; i < 15; ++i) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const auto start = Clock::now();
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      throw std::runtime_error("cannot reach " + address);
    }
    times.push_back(Ms(Clock::now() - start).count());
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs one command on the pool and waits for it, as the dispatcher would; standard output (ticket
// creation's progress lines) goes nowhere meanwhile.
std::pair<double, CommandResult> on_pool(bridge::TaskPool& pool,
                                         const commands::CommandTable& command_table,
                                         const std::string& name, const Json& args) {
  std::fflush(stdout);
  Fd saved(::dup(STDOUT_FILENO));
  {
    Fd nothing(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ::dup2(nothing.fd, STDOUT_FILENO);
  }
  auto done = std::make_shared<std::promise<CommandResult>>();
  auto answer = done->get_future();
  const auto start = Clock::now();
  pool.submit([done, &command_table, name, args] {
    done->set_value(command_table.call(name, args));
  });
  CommandResult result = answer.get();
  const double ms = Ms(Clock::now() - start).count();
  std::fflush(stdout);
  ::dup2(saved.fd, STDOUT_FILENO);
  return {ms, std::move(result)};
}

struct Scenario {
  std::string name;
  std::string command;
  Json args;
  bool batch;
};

// What one scenario took in one place and mode, over the runs.
struct Figures {
  std::vector<double> ms;
  std::size_t requests = 0;  // of the last run
  ConnectionCounts connections;
};

struct Place {
  std::string name;
  Standin* standin;
  std::vector<std::string> connect_to;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: bench_latency NETNS ADDRESS [ITEMS] [RUNS]\n");
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const std::string netns = argv[1];
  const std::string address = argv[2];
  const int items = argc > 3 ? std::stoi(argv[3]) : 50;
  const int runs = argc > 4 ? std::stoi(argv[4]) : 1;

  std::unique_ptr<Standin> far;
  try {
    far = standin_in(netns, address);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_latency: {}\n", e.what());
    return 1;
  }
  Standin near;
  const double rtt = round_trip_ms(address, far->http_port());
  const std::vector<std::string> far_connect_to = {
      fmt::format("qelto.test:80:{}:{}", address, far->http_port()),
      fmt::format("qelto.test:443:{}:{}", address, far->https_port()),
      fmt::format("ai.qelto.test:443:{}:{}", address, far->https_port()),
  };
  const std::vector<Place> places = {{"loopback", &near, near.connect_to()},
                                     {"far", far.get(), far_connect_to}};

  const qelto_test::PgParams& pg = qelto_test::shared_cluster();
  qelto_test::PgAdmin admin(pg);
  const std::string user = fmt::format("bench_latency_{}", ::getpid());
  const std::string table = admin.ident(user);
  admin.exec("DROP TABLE IF EXISTS " + table);
  {
    Settings s;
    pg.apply_to(s);
    auto conn = store::open_store(s);
    if (!conn || !store::create_user_table(*conn, user)) {
      fmt::print(stderr, "cannot prepare the table\n");
      return 1;
    }
  }
  admin.exec("INSERT INTO " + table +
                 " (code, time, n2n, q, a, isfeedback, isclose) SELECT 'GD' || g, "
                 "date_trunc('day', now() AT TIME ZONE 'Asia/Shanghai') + g * interval '1 second',"
                 " $2, '放映机无法启动', '已远程重启设备，恢复正常', 0, 0 "
                 "FROM generate_series(1, $1::int) g",
             {std::to_string(items), kCinema});
  std::vector<std::string> codes;
  for (int i = 1; i <= items; ++i) codes.push_back("GD" + std::to_string(i));

  const std::vector<Scenario> scenarios = {
      {"feedback_and_close_today_workorders", "feedback_and_close_today_workorders", Json::object(),
       true},
      {"close_selected_workorders", "close_selected_workorders", Json{{"gdids", codes}}, true},
      {"create_ticket", "create_ticket_command", Json{{"n2p", kCinema}, {"massageQ", "无法出票"}},
       false},
  };
  const std::vector<std::pair<std::string, bool>> modes = {{"before", false}, {"after", true}};

  bridge::TaskPool pool;
  // figures[scenario][place][mode]
  std::map<std::string, std::map<std::string, std::map<std::string, Figures>>> figures;
  for (const Place& place : places) {
    Settings s;
    pg.apply_to(s);
    s.service_host = "qelto.test";
    s.ai_host = "ai.qelto.test";
    s.ai_api_key = place.standin->config().ai_api_key;
    s.ca_file = Standin::ca_file();
    s.connect_to = place.connect_to;
    // A context of the place's own: its settings, the session, and the runs' connection policy.
    commands::CommandContext ctx{s};
    const commands::CommandTable command_table{ctx};
    ctx.session.user.replace(user);
    ctx.session.cookie.replace(place.standin->session_cookie("alice"));
    on_pool(pool, command_table, "get_workorders", Json{{"range", "today"}});  // warm-up

    for (int run = 0; run < runs; ++run) {
      for (const auto& [mode, reuse] : modes) {
        ctx.runs.share_connections = reuse;
        for (const Scenario& sc : scenarios) {
          admin.exec("UPDATE " + table + " SET isfeedback = 0, isclose = 0");
          place.standin->clear_requests();
          const ConnectionCounts before = place.standin->connections();
          auto [ms, result] = on_pool(pool, command_table, sc.command, sc.args);
          if (!result) {
            fmt::print(stderr, "{} ({}, {}) failed: {}\n", sc.name, place.name, mode,
                       result.error());
            return 1;
          }
          Figures& f = figures[sc.name][place.name][mode];
          f.ms.push_back(ms);
          f.requests = place.standin->requests().size();
          f.connections = place.standin->connections() - before;
        }
      }
    }
  }

  const double pacing = items * static_cast<double>(commands::BATCH_PAUSE.count());
  fmt::print(
      "round trip {:.1f} ms (TCP connect to the far stand-in, median of 15); {} items, "
      "{} run(s) each, medians\n\n",
      rtt, items, runs);
  fmt::print("{:<36} {:<7} {:>10} {:>10} {:>9}  {}\n", "command", "mode", "loopback", "far",
             "target", "far: requests, TCP connections, TLS handshakes (resumed)");
  for (const Scenario& sc : scenarios) {
    const Figures& near_after = figures[sc.name]["loopback"]["after"];
    for (const auto& [mode, reuse] : modes) {
      const Figures& n = figures[sc.name]["loopback"][mode];
      const Figures& f = figures[sc.name]["far"][mode];
      const auto requests = static_cast<double>(f.requests);
      // Batches: the pacing, one round trip per request and what the same run costs on loopback
      // beyond its pacing. Ticket creation: one round trip per request and two for the first
      // connection's handshakes.
      const double target =
          sc.batch ? 1.05 * (pacing + requests * rtt + (median(near_after.ms) - pacing))
                   : 1.1 * (requests + 2) * rtt;
      const double far_ms = median(f.ms);
      fmt::print("{:<36} {:<7} {:>7.0f} ms {:>7.0f} ms {:>6.0f} ms  {:>3}, {} + {}, {} ({})  {}\n",
                 sc.name, mode, median(n.ms), far_ms, target, f.requests, f.connections.http,
                 f.connections.https, f.connections.tls_handshakes, f.connections.tls_resumed,
                 reuse ? (far_ms <= target ? "within target" : "over target") : "");
    }
  }
  const Figures& ticket = figures["create_ticket"]["far"]["after"];
  const auto& c = ticket.connections;
  fmt::print(
      "\ncreate_ticket's floor at this round trip: {} requests + {} TCP + {} TLS handshakes = {} "
      "round trips, {:.0f} ms\n",
      ticket.requests, c.http + c.https, c.tls_handshakes,
      ticket.requests + c.http + c.https + c.tls_handshakes,
      static_cast<double>(ticket.requests + c.http + c.https + c.tls_handshakes) * rtt);
  admin.exec("DROP TABLE IF EXISTS " + table);
  return 0;
}
