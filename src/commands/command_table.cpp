#include "commands/command_table.hpp"

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/leaving.hpp"
#include "commands/operations.hpp"

namespace qelto_tools_lib::commands {

namespace {

Json optional_text_json(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::vector<CommandDef> build_table(CommandContext& ctx) {
  using K = ArgKind;
  CommandContext* c = &ctx;
  std::vector<CommandDef> t;
  // Answers at once on the main thread.
  t.push_back({"get_cookie", {}, true, [c](const Args&) -> CommandResult {
                 return optional_text_json(c->session.cookie.get());
               }});
  t.push_back({"get_workorders", {{"range", K::Text}}, false, [c](const Args& a) {
                 return get_workorders(*c, a.text("range"));
               }});
  t.push_back({"search_workorders",
               {{"range", K::Text}, {"from", K::Text}, {"to", K::Text}, {"search", K::Text}},
               false,
               [c](const Args& a) {
                 return search_workorders(*c, a.text("range"), a.text("from"), a.text("to"),
                                          a.text("search"));
               }});
  // Waits on its worker for the save dialog.
  t.push_back(
      {"export_workorders",
       {{"format", K::Text}, {"codes", K::TextList}},
       false,
       [c](const Args& a) { return export_workorders(*c, a.text("format"), a.list("codes")); }});
  t.push_back({"insert_workorder",
               {{"code", K::Text}, {"n2n", K::Text}, {"q", K::Text}, {"a", K::Text}},
               false,
               [c](const Args& a) {
                 return insert_workorder(*c, a.text("code"), a.text("n2n"), a.text("q"),
                                         a.text("a"));
               }});
  t.push_back({"login", {{"username", K::Text}, {"password", K::Text}}, false, [c](const Args& a) {
                 return login(*c, a.text("username"), a.text("password"));
               }});
  t.push_back({"get_dashboard_username", {}, false, [c](const Args&) {
                 return get_dashboard_username(*c);
               }});
  t.push_back({"feedback_workorder", {{"gdid", K::Text}}, false, [c](const Args& a) {
                 return feedback_workorder(*c, a.text("gdid"));
               }});
  t.push_back({"close_workorder", {{"gdid", K::Text}}, false, [c](const Args& a) {
                 return close_workorder(*c, a.text("gdid"));
               }});
  t.push_back({std::string(FEEDBACK_SELECTED), {{"gdids", K::TextList}}, false, [c](const Args& a) {
                 return feedback_selected_workorders(*c, a.list("gdids"));
               }});
  t.push_back({std::string(CLOSE_SELECTED), {{"gdids", K::TextList}}, false, [c](const Args& a) {
                 return close_selected_workorders(*c, a.list("gdids"));
               }});
  t.push_back({std::string(FEEDBACK_TODAY), {}, false, [c](const Args&) {
                 return feedback_today_workorders(*c);
               }});
  t.push_back({std::string(CLOSE_TODAY), {}, false, [c](const Args&) {
                 return close_today_workorders(*c);
               }});
  t.push_back({std::string(FEEDBACK_AND_CLOSE_TODAY), {}, false, [c](const Args&) {
                 return feedback_and_close_today_workorders(*c);
               }});
  // Answers at once on the main thread: a cancel never waits for a free worker.
  t.push_back({"cancel_batch", {}, true, [c](const Args&) { return cancel_batch(*c); }});
  t.push_back({"get_unfinished_workorders", {}, false, [c](const Args&) {
                 return get_unfinished_workorders(*c);
               }});
  t.push_back({"dismiss_unfinished_workorder", {{"gdid", K::Text}}, false, [c](const Args& a) {
                 return dismiss_unfinished_workorder(*c, a.text("gdid"));
               }});
  // The page's wire name of the problem text is "massageQ".
  t.push_back({"create_ticket_command",
               {{"n2p", K::Text},
                {"massageQ", K::Text},
                {"wx", K::OptionalText},
                {"mobile", K::OptionalText}},
               false,
               [c](const Args& a) {
                 return create_ticket_command(*c, a.text("n2p"), a.text("massageQ"),
                                              a.optional_text("wx"), a.optional_text("mobile"));
               }});
  // The settings view; its form is the fields by key and the secrets to remove.
  using FormCommand =
      CommandResult (*)(CommandContext&, const Json&, const std::vector<std::string>&);
  const std::vector<ArgSpec> form = {{"values", K::Object}, {"clear", K::TextList}};
  auto with_form = [c](FormCommand f) {
    return [c, f](const Args& a) { return f(*c, a.object("values"), a.list("clear")); };
  };
  t.push_back({"get_settings", {}, false, [c](const Args&) { return get_settings(*c); }});
  t.push_back({"save_settings", form, false, with_form(save_settings)});
  t.push_back({"check_service_connection", form, false, with_form(check_service_connection)});
  t.push_back({"check_database_connection", form, false, with_form(check_database_connection)});
  t.push_back({"check_ai_endpoint", form, false, with_form(check_ai_endpoint)});
  t.push_back({"restart_app", {}, false, [c](const Args&) { return restart_app(*c); }});
  // The page's 退出 after "exit-requested"; waits on its worker for what is under way.
  t.push_back({"confirm_exit", {{"action", K::Text}}, false, [c](const Args& a) {
                 return confirm_exit(*c, a.text("action"));
               }});
  return t;
}

}  // namespace

CommandTable::CommandTable(CommandContext& ctx, std::vector<CommandDef> extra)
    : defs_(build_table(ctx)) {
  for (auto& def : extra) defs_.push_back(std::move(def));
}

const CommandDef* CommandTable::find(std::string_view name) const {
  for (const auto& def : defs_) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

CommandResult CommandTable::call(std::string_view name, const Json& arguments) const {
  const CommandDef* def = find(name);
  if (def == nullptr) return std::unexpected(fmt::format("Command {} not found", name));
  return run_command(*def, arguments);
}

}  // namespace qelto_tools_lib::commands
