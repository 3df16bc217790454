#pragma once

#include <string>
#include <vector>

namespace qelto_tools_lib::app {

// What the command line asks for. Exit statuses: 0 after Help or Version, 2 after Error.
struct CommandLine {
  enum class Action { Run, Help, Version, Error };
  Action action = Action::Run;
  bool automation = false;  // --automation: WebDriver may control the window
  std::string error;        // Error: what was wrong, for standard error
};

// `args` without the program name. Any argument but the known options is an error; the
// options may repeat (WebKitWebDriver adds --automation itself as well as passing the test's).
CommandLine parse_command_line(const std::vector<std::string>& args);

// The process's own arguments without the program name, from /proc/self/cmdline as it was read
// at start (process_guard.hpp; main passes nothing on).
std::vector<std::string> process_arguments();

// The text for --help and for --version.
std::string usage_text();
std::string version_text();

}  // namespace qelto_tools_lib::app
