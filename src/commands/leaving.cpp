#include "commands/leaving.hpp"

#include <chrono>
#include <thread>

#include "commands/commands.hpp"
#include "process/exit_now.hpp"
#include "process/restart.hpp"

namespace qelto_tools_lib::commands {

namespace {

// How often a leaving process looks whether the commands under way have ended.
constexpr std::chrono::milliseconds POLL{20};

CommandResult restart_when_idle(CommandContext& ctx) {
  wait_for_commands_to_end(ctx);
  if (ctx.desktop.before_restart) ctx.desktop.before_restart();
  std::string why = process::restart_in_place();  // returns only when the restart failed
  if (ctx.desktop.restart_failed) ctx.desktop.restart_failed();
  ctx.batches.resume();
  return std::unexpected("重启失败: " + why);
}

}  // namespace

bool ask_before_leaving(CommandContext& ctx, std::string_view action) {
  const InFlight now = ctx.batches.in_flight();
  if (now.batches == 0) return false;
  ctx.events.emit("exit-requested", [&] {
    return Json{{"action", action}, {"done", now.done}, {"total", now.total}};
  });
  return true;
}

void wait_for_commands_to_end(CommandContext& ctx) {
  ctx.batches.stop();
  while (ctx.batches.in_flight().commands > 0) std::this_thread::sleep_for(POLL);
}

CommandResult confirm_exit(CommandContext& ctx, const std::string& action) {
  if (action == LEAVE_RESTART) return restart_when_idle(ctx);
  if (action != LEAVE_EXIT) return std::unexpected("未知的退出方式: " + action);
  wait_for_commands_to_end(ctx);
  process::exit_now(0);
}

CommandResult restart_app(CommandContext& ctx) {
  if (ask_before_leaving(ctx, LEAVE_RESTART)) return Json("asked");
  return restart_when_idle(ctx);
}

}  // namespace qelto_tools_lib::commands
