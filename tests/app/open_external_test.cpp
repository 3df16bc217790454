#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/web_view.hpp"

namespace {

using qelto_tools_lib::app::open_external;

// Standard error, read back through a pipe while the main loop runs.
class StderrPipe {
 public:
  StderrPipe() {
    int ends[2];
    if (pipe(ends) != 0) return;
    saved_ = dup(STDERR_FILENO);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
    read_end_ = ends[0];
    fcntl(read_end_, F_SETFL, O_NONBLOCK);
  }
  ~StderrPipe() {
    if (saved_ >= 0) dup2(saved_, STDERR_FILENO), close(saved_);
    if (read_end_ >= 0) close(read_end_);
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // Runs the main loop until a whole line arrived (or a generous limit passed).
  std::string line_while_the_loop_runs() {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      g_main_context_iteration(nullptr, FALSE);
      char buffer[512];
      const ssize_t n = read(read_end_, buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return text;
  }

 private:
  int saved_ = -1;
  int read_end_ = -1;
};

// A link meant for another window goes to the desktop's handler; the launch (which may wait on
// D-Bus) no longer runs inside WebKit's navigation callback, and its failure is told on
// standard error once the main loop gets to it.
TEST(OpenExternal, LaunchesWithoutWaitingAndTellsAFailure) {
  // Private XDG folders, set before GIO reads any: no handler is known, and nothing is started.
  const auto dir =
      std::filesystem::temp_directory_path() / ("qelto-open-external-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
    setenv(name, dir.c_str(), 1);
  }
  setenv("GIO_USE_VFS", "local", 1);

  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "qelto://app/", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(open_external(refused));
  }

  StderrPipe err;
  EXPECT_TRUE(open_external("https://example.invalid/page"));
  const std::string line = err.line_while_the_loop_runs();
  EXPECT_TRUE(line.starts_with("unable to open a link: ")) << line;
  std::filesystem::remove_all(dir);
}

}  // namespace
