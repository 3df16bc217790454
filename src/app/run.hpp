#pragma once

#include <functional>
#include <vector>

#include "bridge/command.hpp"
#include "commands/context.hpp"

namespace qelto_tools_lib {

// Commands a build adds after the program's own (the whole-window tests' builds add theirs).
using ExtraCommands = std::function<std::vector<CommandDef>(commands::CommandContext&)>;

struct RunOptions {
  ExtraCommands extra_commands;
  // Whether a run under a WebDriver (--automation) is still the one instance of the desktop,
  // as a start without it is; the whole-window tests of the one instance set it.
  bool single_instance_under_automation = false;
  // Changes the desktop hooks once the window has set them, before any command runs (the
  // whole-window tests' builds answer the save dialog themselves).
  std::function<void(commands::DesktopHooks&)> adjust_desktop_hooks;
};

// Builds the application and runs the window's event loop until the window is closed; the
// process then ends with status 0. A second start while one runs raises that one's window and
// ends with status 0. Start-up failures end it with status 101.
[[noreturn]] void run(const RunOptions& options = {});

}  // namespace qelto_tools_lib
