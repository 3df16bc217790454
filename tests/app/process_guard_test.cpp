// The process is made not dumpable at start, and what the program reads from /proc/self (its
// arguments for the command line, its environment for the restart) still works afterwards, also
// for a user other than root, for whom the kernel then hides the process's own environ.

#include "process/process_guard.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "process/restart.hpp"

namespace {

namespace app = qelto_tools_lib::app;
namespace process = qelto_tools_lib::process;

// Runs `body` in a child process (the test process itself stays dumpable); the child's exit
// status is the number of the first check that failed, 0 when all held.
int in_child(int (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

std::string variable(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& e : env) {
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  }
  return {};
}

TEST(ProcessGuard, NotDumpableAndTheStartIsStillKnown) {
  // What the kernel says now, before anything is protected.
  const auto& start = process::started_with();
  ASSERT_FALSE(start.arguments.empty());
  ASSERT_TRUE(start.environment_read);
  ASSERT_FALSE(variable(start.environment, "PATH").empty());

  EXPECT_EQ(in_child(+[]() -> int {
              const std::vector<std::string> arguments = app::process_arguments();
              const std::vector<std::string> environment = process::restart_environment();
              if (!process::protect_process()) return 1;
              if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
              // As root the kernel's files stay readable; as anyone else they would not be.
              if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
              if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 4;
              if (app::process_arguments() != arguments) return 5;
              if (process::restart_environment() != environment) return 6;
              return 0;
            }),
            0);
}

// Where environ cannot be read at all, the restart takes the live environment instead of none.
TEST(ProcessGuard, TheRestartFallsBackToTheLiveEnvironment) {
  EXPECT_EQ(in_child(+[]() -> int {
              if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 1;
              // Not dumpable and not root: the kernel refuses this process its own environ.
              if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
              std::ifstream environ_file("/proc/self/environ", std::ios::binary);
              if (environ_file && environ_file.peek() != EOF) return 3;
              ::setenv("QELTO_GUARD_TEST", "live", 1);
              const auto env = process::restart_environment(process::StartedWith{});
              if (variable(env, "QELTO_GUARD_TEST") != "live") return 5;
              if (variable(env, "PATH").empty()) return 6;
              return 0;
            }),
            0);
}

}  // namespace
