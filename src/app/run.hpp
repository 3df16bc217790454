#pragma once

namespace qelto_tools_lib {

// Builds the application and runs the window's event loop until the window is closed; the
// process then ends with status 0. Start-up failures end it with status 101.
[[noreturn]] void run();

}  // namespace qelto_tools_lib
