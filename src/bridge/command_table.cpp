#include "bridge/command.hpp"
#include "commands/commands.hpp"
#include "session/session.hpp"

namespace qelto_tools_lib {

namespace {

Json optional_text_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::vector<CommandDef> build_table() {
  using K = ArgKind;
  std::vector<CommandDef> t;
  t.push_back({"get_cookie", {}, true, [](const Args&) -> CommandResult {
                 return optional_text_json(get_cookie());
               }});
  t.push_back({"get_workorders", {{"range", K::Text}}, false, [](const Args& a) {
                 return commands::get_workorders(a.text("range"));
               }});
  t.push_back({"insert_workorder",
               {{"code", K::Text}, {"n2n", K::Text}, {"q", K::Text}, {"a", K::Text}},
               false,
               [](const Args& a) {
                 return commands::insert_workorder(a.text("code"), a.text("n2n"), a.text("q"),
                                                   a.text("a"));
               }});
  // Further commands are added here as they are built; until then their names answer
  // "Command {name} not found".
  (void)sizeof(K);
  return t;
}

}  // namespace

const std::vector<CommandDef>& command_table() {
  static const std::vector<CommandDef> table = build_table();
  return table;
}

}  // namespace qelto_tools_lib
