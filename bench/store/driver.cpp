// Runs get_workorders once, as the page would, with the store settings from the environment
// (QELTO_TOOLS_DB_*), and prints the answer. Usage: bench_store_driver USER RANGE

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "settings/settings.hpp"

int main(int argc, char** argv) {
  using namespace qelto_tools_lib;
  if (argc != 3) {
    fmt::print(stderr, "usage: {} USER RANGE\n", argv[0]);
    return 2;
  }
  auto s = load_settings_from_environment();
  if (!s) {
    fmt::print(stderr, "{}\n", s.error());
    return 2;
  }
  commands::CommandContext ctx{std::move(*s)};
  ctx.session.user.replace(argv[1]);
  auto r = commands::get_workorders(ctx, argv[2]);
  if (!r) {
    fmt::print(stderr, "{}\n", r.error());
    return 1;
  }
  std::string out = r->dump();
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
