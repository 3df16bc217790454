#include "bridge/test_commands.hpp"

#include <charconv>
#include <chrono>
#include <thread>

namespace qelto_tools_lib::bridge {

void add_test_commands(std::vector<CommandDef>& table) {
  table.push_back({"test_sleep",
                   {{"ms", ArgKind::Text}, {"tag", ArgKind::Text}},
                   false,
                   [](const Args& args) -> CommandResult {
                     const std::string& ms = args.text("ms");
                     long n = 0;
                     const auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), n);
                     if (ec != std::errc() || end != ms.data() + ms.size() || n < 0) {
                       return std::unexpected("test_sleep: ms must be a non-negative integer");
                     }
                     std::this_thread::sleep_for(std::chrono::milliseconds(n));
                     return Json(args.text("tag"));
                   }});
}

}  // namespace qelto_tools_lib::bridge
