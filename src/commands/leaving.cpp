#include "commands/leaving.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/restart.hpp"
#include "bridge/events.hpp"
#include "commands/commands.hpp"
#include "commands/operations.hpp"

namespace qelto_tools_lib::commands {

namespace {

// How often a leaving process looks whether the commands under way have ended.
constexpr std::chrono::milliseconds POLL{20};

CommandResult restart_when_idle() {
  wait_for_commands_to_end();
  std::string why = app::restart_in_place();  // returns only when the restart failed
  resume_commands();
  return std::unexpected("重启失败: " + why);
}

}  // namespace

bool ask_before_leaving(std::string_view action) {
  const InFlight now = in_flight();
  if (now.batches == 0) return false;
  bridge::emit_event("exit-requested", [&] {
    return Json{{"action", action}, {"done", now.done}, {"total", now.total}};
  });
  return true;
}

void wait_for_commands_to_end() {
  stop_for_exit();
  while (in_flight().commands > 0) std::this_thread::sleep_for(POLL);
}

CommandResult confirm_exit(const std::string& action) {
  if (action == LEAVE_RESTART) return restart_when_idle();
  if (action != LEAVE_EXIT) return std::unexpected("未知的退出方式: " + action);
  wait_for_commands_to_end();
  std::fflush(nullptr);
  _exit(0);
}

CommandResult restart_app() {
  if (ask_before_leaving(LEAVE_RESTART)) return Json("asked");
  return restart_when_idle();
}

}  // namespace qelto_tools_lib::commands
