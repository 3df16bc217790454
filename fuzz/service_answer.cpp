// The service's {"msg": ...} answers, as login and ticket creation read them.

#include <cstdint>
#include <string_view>

#include "qelto_service/qelto_service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)qelto_service::ApiResponse::parse(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
