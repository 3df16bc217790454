#include "process/restart.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "process/process_guard.hpp"

extern char** environ;

namespace qelto_tools_lib::process {

namespace {

std::vector<char*> pointers(std::vector<std::string>& entries) {
  std::vector<char*> out;
  out.reserve(entries.size() + 1);
  for (auto& e : entries) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> restart_environment(const StartedWith& start) {
  if (start.environment_read) return start.environment;
  // Without the kernel's copy, the live environment: what the process changed in it since
  // start goes along, which beats a program started with no environment at all.
  std::vector<std::string> live;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) live.emplace_back(*e);
  return live;
}

std::string restart_in_place() {
  std::vector<std::string> args = started_with().arguments;
  std::vector<std::string> env = restart_environment();
  if (args.empty()) return "cannot read this process's command line";
  const std::vector<char*> argv = pointers(args);
  const std::vector<char*> envp = pointers(env);
  // The executable by its own name, so the new process is listed as this program; an executable
  // replaced on disk since is still started from the running one.
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || exe.ends_with(" (deleted)") || ::access(exe.c_str(), X_OK) != 0) exe = "/proc/self/exe";

  // For closing the inherited descriptors one by one where close_range is missing (Linux before
  // 5.9, or a seccomp filter that refuses it); found out here, where it is safe to ask.
  rlimit files{};
  const int last_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                          ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                          : 1 << 16;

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
    if (::close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < last_fd; ++fd) ::close(fd);
    }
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

}  // namespace qelto_tools_lib::process
