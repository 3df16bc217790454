#pragma once

// Keeps the process's memory to itself. The session cookie, db_password and ai_api_key live in
// it, so it is made not dumpable at start, as ssh-agent does: no core file is written, and no
// other process of the same user may attach a debugger or read /proc/PID/mem or /proc/PID/environ.
//
// Once not dumpable, the kernel gives the files of /proc/self to root, and a process that does
// not run as root can no longer read its own environ there. What the program needs from /proc
// (its arguments and its starting environment, for the command line and the restart) is
// therefore read once before.

#include <expected>
#include <string>
#include <vector>

namespace qelto_tools_lib::process {

// The process as it was started: its arguments (the program name first) and its environment,
// as the kernel keeps them in /proc/self/cmdline and /proc/self/environ. Read at the first call,
// the same copy afterwards. `environment_read` is false when environ could not be read.
struct StartedWith {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  bool environment_read = false;
};
const StartedWith& started_with();

// Reads started_with(), then makes the process not dumpable. The error names what failed; the
// program goes on either way.
std::expected<void, std::string> protect_process();

}  // namespace qelto_tools_lib::process
