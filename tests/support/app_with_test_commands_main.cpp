// The program as the whole-window tests start it: its own commands, then the tests' commands,
// whose answers for the save dialog come before the window's own.
// QELTO_TEST_SINGLE_INSTANCE=1 keeps a run under a WebDriver the one instance of its session bus.

#include <cstdlib>
#include <string_view>

#include "app/run.hpp"
#include "support/test_commands.hpp"

int main() {
  const char* single = std::getenv("QELTO_TEST_SINGLE_INSTANCE");
  qelto_tools_lib::run(
      {.extra_commands = qelto_test::test_commands,
       .single_instance_under_automation = single != nullptr && std::string_view(single) == "1",
       .adjust_desktop_hooks = qelto_test::answer_save_dialog_from_tests});
}
