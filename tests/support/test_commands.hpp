#pragma once

#include <vector>

#include "bridge/command.hpp"
#include "commands/context.hpp"

namespace qelto_test {

// Commands of the builds for the whole-window tests (QELTO_TEST_COMMANDS), looked up after the
// program's own:
// `test_sleep` {"ms": text, "tag": text} sleeps that many milliseconds, then answers the tag;
// `test_emit` {"name": text, "count": text} emits the event `name` that many times with the
// payload {"i": 1}, {"i": 2}, …, then answers the count;
// `test_answer_save_dialog` {"path": text} makes the next save dialog answer that path without
// showing itself (an empty path: answer as cancelled), then answers null.
std::vector<qelto_tools_lib::CommandDef> test_commands(
    qelto_tools_lib::commands::CommandContext& ctx);

// Puts the answers of test_answer_save_dialog before the window's save dialog (RunOptions'
// adjust_desktop_hooks).
void answer_save_dialog_from_tests(qelto_tools_lib::commands::DesktopHooks& hooks);

}  // namespace qelto_test
