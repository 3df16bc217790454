// The store commands as the page would call them, with the store settings from the environment
// (QELTO_TOOLS_DB_*):
//   bench_store_driver USER RANGE                     get_workorders once; prints the answer
//   bench_store_driver USER search RANGE FROM TO TEXT search_workorders once; prints the answer
//   bench_store_driver USER export FORMAT DIR RUNS    export_workorders of every row RUNS times
//                                                     into DIR; prints each run's milliseconds
//                                                     and the file's size

#include <fmt/format.h>
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "settings/settings.hpp"

namespace {

using namespace qelto_tools_lib;

int print(const CommandResult& r) {
  if (!r) {
    fmt::print(stderr, "{}\n", r.error());
    return 1;
  }
  std::string out = r->dump();
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// Every code of the table, newest first, as the page would hold them after a search.
std::vector<std::string> all_codes(commands::CommandContext& ctx) {
  std::vector<std::string> codes;
  auto r = commands::search_workorders(ctx, "custom", "0001-01-01", "9999-12-31", "");
  if (!r) return codes;
  for (const auto& w : (*r)["orders"]) codes.push_back(w["gdid"].get<std::string>());
  return codes;
}

int export_runs(commands::CommandContext& ctx, const std::string& format, const std::string& dir,
                int runs) {
  const auto codes = all_codes(ctx);
  const std::string path = fmt::format("{}/export.{}", dir, format);
  ctx.desktop.choose_save_path = [&path](const std::string&) { return path; };
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = commands::export_workorders(ctx, format, codes);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      fmt::print(stderr, "{}\n", r.error());
      return 1;
    }
    fmt::print("{:.1f}\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  fmt::print(stderr, "{} rows, {} bytes, peak memory {} MiB\n", codes.size(),
             std::filesystem::file_size(path), usage.ru_maxrss / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool list = args.size() == 2;
  const bool search = args.size() == 6 && args[1] == "search";
  const bool exporting = args.size() == 5 && args[1] == "export";
  if (!list && !search && !exporting) {
    fmt::print(stderr,
               "usage: {0} USER RANGE | {0} USER search RANGE FROM TO TEXT | "
               "{0} USER export FORMAT DIR RUNS\n",
               argv[0]);
    return 2;
  }
  auto s = load_settings_from_environment();
  if (!s) {
    fmt::print(stderr, "{}\n", s.error());
    return 2;
  }
  commands::CommandContext ctx{std::move(*s)};
  ctx.session.user.replace(args[0]);
  if (list) return print(commands::get_workorders(ctx, args[1]));
  if (search) return print(commands::search_workorders(ctx, args[2], args[3], args[4], args[5]));
  int runs = 0;
  const std::string& n = args[4];
  if (std::from_chars(n.data(), n.data() + n.size(), runs).ptr != n.data() + n.size() || runs < 1) {
    fmt::print(stderr, "RUNS must be a positive number\n");
    return 2;
  }
  return export_runs(ctx, args[2], args[3], runs);
}
