#include "app/restart.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/command_line.hpp"

namespace qelto_tools_lib::app {

namespace {

std::vector<char*> pointers(std::vector<std::string>& entries) {
  std::vector<char*> out;
  out.reserve(entries.size() + 1);
  for (auto& e : entries) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string restart_in_place() {
  std::vector<std::string> args = proc_entries("/proc/self/cmdline");
  std::vector<std::string> env = proc_entries("/proc/self/environ");
  if (args.empty()) return "cannot read this process's command line";
  const std::vector<char*> argv = pointers(args);
  const std::vector<char*> envp = pointers(env);
  // The executable by its own name, so the new process is listed as this program; an executable
  // replaced on disk since is still started from the running one.
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || exe.ends_with(" (deleted)") || ::access(exe.c_str(), X_OK) != 0) exe = "/proc/self/exe";

  // The child learns that this process has ended when the write end closes with it.
  int gone[2];
  if (::pipe2(gone, O_CLOEXEC) != 0) return std::strerror(errno);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(gone[0]);
    ::close(gone[1]);
    return std::strerror(e);
  }
  if (pid == 0) {
    // Only async-signal-safe calls here: other threads of the parent may have held locks.
    ::close(gone[1]);
    char c;
    while (::read(gone[0], &c, 1) < 0 && errno == EINTR) {
    }
    // As a fresh start would be: no descriptor of the old process but the standard three, no
    // blocked signal, SIGPIPE at its default.
    ::close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(exe.c_str(), argv.data(), envp.data());
    static constexpr char failed[] = "restart: cannot start the program again\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, failed, sizeof failed - 1);
    ::_exit(127);
  }
  ::close(gone[0]);
  ::_exit(0);
}

}  // namespace qelto_tools_lib::app
