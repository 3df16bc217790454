#include "process/process_guard.hpp"

#include <sys/prctl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

namespace qelto_tools_lib::process {

namespace {

// The NUL-terminated entries of a /proc file; nothing when it cannot be read.
std::optional<std::vector<std::string>> entries_of(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return out;
}

}  // namespace

const StartedWith& started_with() {
  static const StartedWith once = [] {
    StartedWith s;
    s.arguments = entries_of("/proc/self/cmdline").value_or(std::vector<std::string>{});
    if (auto env = entries_of("/proc/self/environ")) {
      s.environment = std::move(*env);
      s.environment_read = true;
    }
    return s;
  }();
  return once;
}

std::expected<void, std::string> protect_process() {
  (void)started_with();
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return std::unexpected(std::string("cannot make the process undumpable: ") +
                           std::strerror(errno));
  }
  return {};
}

}  // namespace qelto_tools_lib::process
