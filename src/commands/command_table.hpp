#pragma once

// The commands the page may call, by name, each bound to the context it works with.

#include <string_view>
#include <vector>

#include "bridge/command.hpp"
#include "commands/context.hpp"

namespace qelto_tools_lib::commands {

class CommandTable {
 public:
  // Every command of the program over `ctx`, then `extra` (looked up after them). `ctx` must
  // outlive the table.
  explicit CommandTable(CommandContext& ctx, std::vector<CommandDef> extra = {});

  // The command of exactly this name, or null.
  const CommandDef* find(std::string_view name) const;

  // Extracts the arguments and runs the command on the calling thread, as the dispatcher does on
  // a worker: "Command {name} not found" for an unknown name.
  CommandResult call(std::string_view name, const Json& arguments) const;

  const std::vector<CommandDef>& commands() const { return defs_; }

 private:
  std::vector<CommandDef> defs_;
};

}  // namespace qelto_tools_lib::commands
