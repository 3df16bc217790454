#pragma once

#include <unistd.h>

#include <cstdio>

namespace qelto_tools_lib::process {

// Ends the process at once: what is buffered for the console is written, running commands are
// abandoned and nothing is torn down.
[[noreturn]] inline void exit_now(int status) {
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace qelto_tools_lib::process
