// The program as the whole-window tests start it: its own commands, then the tests' commands.

#include "app/run.hpp"
#include "support/test_commands.hpp"

int main() {
  qelto_tools_lib::run(qelto_test::test_commands);
}
