#pragma once

#include <string>
#include <vector>

#include "process/process_guard.hpp"

namespace qelto_tools_lib::process {

// Starts the program anew, as it was started: the same executable, arguments and environment
// (as they were when this process began). The new process waits until this one has gone, so it
// never meets a window, a bus name or a port this one still holds; this process ends with status
// 0. Returns only when the new process cannot be started, with the reason.
std::string restart_in_place();

// The environment the new process gets: the one this process started with, or, when that copy
// could not be read, the environment as it is now.
std::vector<std::string> restart_environment(const StartedWith& start = started_with());

}  // namespace qelto_tools_lib::process
