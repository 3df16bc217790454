// Loads the settings the way start-up does (file, keyring, environment) and prints how long that
// took in microseconds. A fresh process each time, so the D-Bus connection and libsecret's set-up
// are part of the figure, as they are at start-up.

#include <fmt/format.h>

#include <chrono>

#include "settings/settings.hpp"

int main() {
  const auto start = std::chrono::steady_clock::now();
  auto settings = qelto_tools_lib::load_settings_from_environment();
  const auto took = std::chrono::steady_clock::now() - start;
  if (!settings) {
    fmt::print(stderr, "{}\n", settings.error());
    return 1;
  }
  fmt::print("{}\n", std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  return 0;
}
