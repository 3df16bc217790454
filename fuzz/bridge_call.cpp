// A page call's text through the dispatcher (bounds, JSON reading, the command name, argument
// extraction and the answer envelope), and its arguments against every command's argument list.
// The commands themselves are replaced by stand-ins that only read their arguments: nothing
// reaches the network or the store.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command.hpp"
#include "bridge/dispatcher.hpp"
#include "commands/command_table.hpp"
#include "commands/context.hpp"
#include "settings/settings.hpp"

namespace {

using qelto_tools_lib::ArgKind;
using qelto_tools_lib::Args;
using qelto_tools_lib::CommandDef;
using qelto_tools_lib::CommandResult;
using qelto_tools_lib::Json;

constexpr std::string_view KEY = "fuzz-key";

// The real table's names and argument lists; every command answers on the calling thread.
const std::vector<CommandDef>& table() {
  static const std::vector<CommandDef> defs = [] {
    qelto_tools_lib::commands::CommandContext ctx{qelto_tools_lib::Settings{}};
    const qelto_tools_lib::commands::CommandTable real_table{ctx};
    std::vector<CommandDef> out;
    for (const CommandDef& real : real_table.commands()) {
      std::vector<qelto_tools_lib::ArgSpec> declared = real.args;
      out.push_back({real.name, real.args, true, [declared](const Args& a) -> CommandResult {
                       std::size_t total = 0;
                       for (const auto& arg : declared) {
                         switch (arg.kind) {
                           case ArgKind::Text:
                             total += a.text(arg.key).size();
                             break;
                           case ArgKind::OptionalText:
                             total += a.optional_text(arg.key).value_or("").size();
                             break;
                           case ArgKind::TextList:
                             total += a.list(arg.key).size();
                             break;
                           case ArgKind::Object:
                             total += a.object(arg.key).size();
                             break;
                         }
                       }
                       return Json(total);
                     }});
    }
    return out;
  }();
  return defs;
}

const CommandDef* lookup(std::string_view name) {
  for (const CommandDef& def : table()) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view call(reinterpret_cast<const char*>(data), size);
  static qelto_tools_lib::bridge::TaskPool pool;
  static qelto_tools_lib::bridge::Dispatcher dispatcher(pool, std::string(KEY), lookup);
  int replies = 0;
  bool refused = false;
  dispatcher.dispatch(KEY, call, [&](std::string envelope) {
    ++replies;
    const Json answer = Json::parse(envelope);  // always valid JSON
    refused = answer.contains("error") &&
              answer["error"].get<std::string>().starts_with("command call refused");
  });
  if (replies != 1) __builtin_trap();

  // The arguments against every argument list, whatever the command name said.
  if (!refused) {
    const Json parsed = Json::parse(call, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("args")) {
      for (const CommandDef& def : table()) {
        (void)qelto_tools_lib::extract_args(def, parsed["args"]);
      }
    }
  }
  return 0;
}
