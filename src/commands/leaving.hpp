#pragma once

// Ending the process while feedback and close commands run: a batch run makes the page ask the
// user first; what is under way finishes its step and its mark before the process ends.

#include <string_view>

#include "bridge/command.hpp"
#include "commands/context.hpp"

namespace qelto_tools_lib::commands {

// What the page is to ask about: "exit" (the window was closed) or "restart" (立即重启).
inline constexpr std::string_view LEAVE_EXIT = "exit";
inline constexpr std::string_view LEAVE_RESTART = "restart";

// When a batch run is under way, emits "exit-requested" {action, done, total} for the page to ask
// the user, and answers true; otherwise false (nothing to ask).
bool ask_before_leaving(CommandContext& ctx, std::string_view action);

// Stops feedback and close commands (BatchControl::stop) and blocks the calling thread until the
// ones running have ended. Not on the main thread: their events and answers go through it.
void wait_for_commands_to_end(CommandContext& ctx);

// The page's answer 退出 to "exit-requested": action "exit" ends the process with status 0 once
// what is under way has finished; "restart" starts the program anew then, or answers
// "重启失败: {reason}" (and commands are taken again).
CommandResult confirm_exit(CommandContext& ctx, const std::string& action);

}  // namespace qelto_tools_lib::commands
