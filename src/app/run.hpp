#pragma once

#include <functional>
#include <vector>

#include "bridge/command.hpp"
#include "commands/context.hpp"

namespace qelto_tools_lib {

// Commands a build adds after the program's own (the whole-window tests' builds add theirs).
using ExtraCommands = std::function<std::vector<CommandDef>(commands::CommandContext&)>;

// Builds the application and runs the window's event loop until the window is closed; the
// process then ends with status 0. Start-up failures end it with status 101.
[[noreturn]] void run(const ExtraCommands& extra = {});

}  // namespace qelto_tools_lib
