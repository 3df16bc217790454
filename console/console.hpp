#pragma once

// The one way the program writes to standard output and standard error: whole lines, and never
// a failure. A closed descriptor, a pipe whose reader has gone (no SIGPIPE either) or a full disk
// loses the line and nothing else, so these are safe in destructors and in code called by C.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace console {

// Writes `line` and a newline in one write where the system allows; failures are ignored.
void out(std::string_view line) noexcept;
void err(std::string_view line) noexcept;

// The same with a format string; a formatting failure (out of memory) loses the line too.
template <typename... Args>
void out(fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    out(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
  } catch (...) {
  }
}

template <typename... Args>
void err(fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    err(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
  } catch (...) {
  }
}

}  // namespace console
