// The settings file's text.

#include "settings/settings.hpp"

#include <cstdint>
#include <string_view>

// Applies the input as settings text and drops the result, so refusal passes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fresh per call: no values carry over.
  qelto_tools_lib::Settings settings;
  (void)qelto_tools_lib::apply_settings_text(
      settings, std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.toml");
  return 0;
}
