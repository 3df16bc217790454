// The AI endpoint's answer body.

#include <cstdint>
#include <string_view>

#include "openai/openai.hpp"

// Discards the decoded result, so only a crash, hang or sanitizer report fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)openai::decode_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
