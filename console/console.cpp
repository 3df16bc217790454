#include "console/console.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

namespace console {

namespace {

// Writes everything or gives up at the first failure other than an interruption. A write to a
// pipe without a reader raises SIGPIPE, which ends the process unless it is ignored: the signal
// is blocked in this thread for the write, and one that this write raised is taken back, so the
// caller sees only the lost line whatever the process's signal set-up.
void write_all(int fd, std::string_view data) noexcept {
  const int saved_errno = errno;
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  const bool masked = pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) == 0;
  sigset_t pending;
  sigemptyset(&pending);
  const bool already_pending =
      masked && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);

  bool broken_pipe = false;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_pipe = errno == EPIPE;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }

  if (masked) {
    if (broken_pipe && !already_pending) {
      const timespec no_wait{};
      while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  errno = saved_errno;
}

// One write for a line that fits the buffer, so concurrent lines do not mix; a longer one goes
// out in two writes.
void write_line(int fd, std::string_view line) noexcept {
  std::array<char, 4096> buffer;
  if (line.size() < buffer.size()) {
    std::memcpy(buffer.data(), line.data(), line.size());
    buffer[line.size()] = '\n';
    write_all(fd, std::string_view(buffer.data(), line.size() + 1));
    return;
  }
  write_all(fd, line);
  write_all(fd, "\n");
}

}  // namespace

void out(std::string_view line) noexcept {
  write_line(STDOUT_FILENO, line);
}

void err(std::string_view line) noexcept {
  write_line(STDERR_FILENO, line);
}

}  // namespace console
