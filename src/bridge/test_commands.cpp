#include "bridge/test_commands.hpp"

#include <charconv>
#include <chrono>
#include <thread>

#include "bridge/events.hpp"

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
  table.push_back(
      {"test_emit",
       {{"name", ArgKind::Text}, {"count", ArgKind::Text}},
       false,
       [](const Args& args) -> CommandResult {
         const std::string& count = args.text("count");
         int n = 0;
         const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
         if (ec != std::errc() || end != count.data() + count.size() || n < 0 || n > 10000) {
           return std::unexpected("test_emit: count must be an integer from 0 to 10000");
         }
         for (int i = 1; i <= n; ++i) {
           emit_event(args.text("name"), [i] { return Json{{"i", i}}; });
         }
         return Json(n);
       }});
}

}  // namespace qelto_tools_lib::bridge
