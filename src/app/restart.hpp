#pragma once

#include <string>

namespace qelto_tools_lib::app {

// Starts the program anew, as it was started: the same executable, arguments and environment
// (as they were when this process began). The new process waits until this one has gone, so it
// never meets a window, a bus name or a port this one still holds; this process ends with status
// 0. Returns only when the new process cannot be started, with the reason.
std::string restart_in_place();

}  // namespace qelto_tools_lib::app
