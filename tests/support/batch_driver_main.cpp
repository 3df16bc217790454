// A feedback or close command in a process of its own, for tests that need a second process
// (another window's run) or one they can kill at any moment:
//
//   qelto_batch_driver USER COOKIE PAUSE_MS COMMAND [CODE...]
//
// The settings come from the QELTO_TOOLS_* environment (no file, no keyring), the journal's
// folder from XDG_STATE_HOME. The command runs as USER with COOKIE, as after a login; a batch
// pauses PAUSE_MS before each item. Prints "started" once the command is about to run, then the
// command's outcome ("ok: …" or "error: …"), one line each.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "bridge/command.hpp"
#include "commands/batch_control.hpp"
#include "commands/command_table.hpp"
#include "commands/context.hpp"
#include "settings/settings.hpp"

extern char** environ;

namespace {

std::chrono::milliseconds PAUSE{0};

void short_pause(std::chrono::milliseconds, const qelto_tools_lib::commands::BatchCancel& cancel) {
  cancel.wait(PAUSE);
}

}  // namespace

int main(int argc, char** argv) {
  using qelto_tools_lib::Json;
  if (argc < 5) {
    std::fputs("usage: qelto_batch_driver USER COOKIE PAUSE_MS COMMAND [CODE...]\n", stderr);
    return 2;
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (const auto eq = entry.find('='); eq != std::string::npos) {
      env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  env.erase("QELTO_TOOLS_CONFIG");
  env["XDG_CONFIG_HOME"] = "/nonexistent";  // no settings file
  auto settings = qelto_tools_lib::load_settings(env);
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().c_str());
    return 2;
  }
  qelto_tools_lib::commands::CommandContext ctx{std::move(*settings)};
  ctx.session.user.replace(argv[1]);
  ctx.session.cookie.replace(argv[2]);
  PAUSE = std::chrono::milliseconds(std::stoi(argv[3]));
  ctx.runs.pause = short_pause;
  const qelto_tools_lib::commands::CommandTable table{ctx};

  const std::string command = argv[4];
  Json args = Json::object();
  if (command.ends_with("_selected_workorders")) {
    args["gdids"] = Json::array();
    for (int i = 5; i < argc; ++i) args["gdids"].push_back(argv[i]);
  } else if (argc > 5) {
    args["gdid"] = argv[5];
  }
  std::puts("started");
  std::fflush(stdout);
  const auto r = table.call(command, args);
  std::printf("%s\n", r ? ("ok: " + r->dump()).c_str() : ("error: " + r.error()).c_str());
  std::fflush(stdout);
  return 0;
}
