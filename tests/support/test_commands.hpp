#pragma once

#include <vector>

#include "bridge/command.hpp"
#include "commands/context.hpp"

namespace qelto_test {

// Commands of the builds for the whole-window tests (QELTO_TEST_COMMANDS), looked up after the
// program's own:
// `test_sleep` {"ms": text, "tag": text} sleeps that many milliseconds, then answers the tag;
// `test_emit` {"name": text, "count": text} emits the event `name` that many times with the
// payload {"i": 1}, {"i": 2}, …, then answers the count.
std::vector<qelto_tools_lib::CommandDef> test_commands(
    qelto_tools_lib::commands::CommandContext& ctx);

}  // namespace qelto_test
