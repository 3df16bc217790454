#pragma once

#include <vector>

#include "bridge/command.hpp"

namespace qelto_tools_lib::bridge {

// Commands that exist only in builds for the whole-window tests (QELTO_TEST_COMMANDS):
// `test_sleep` {"ms": text, "tag": text} sleeps that many milliseconds, then answers the tag;
// `test_emit` {"name": text, "count": text} emits the event `name` that many times with the
// payload {"i": 1}, {"i": 2}, …, then answers the count.
// They are looked up after the command table.
void add_test_commands(std::vector<CommandDef>& table);

}  // namespace qelto_tools_lib::bridge
