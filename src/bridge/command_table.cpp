#include "bridge/command.hpp"
#include "commands/commands.hpp"
#include "commands/leaving.hpp"
#include "session/session.hpp"

namespace qelto_tools_lib {

namespace {

// Absent becomes null for the page, so it stays distinct from an empty text.
Json optional_text_json(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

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
  t.push_back({"login", {{"username", K::Text}, {"password", K::Text}}, false, [](const Args& a) {
                 return commands::login(a.text("username"), a.text("password"));
               }});
  t.push_back({"get_dashboard_username", {}, false, [](const Args&) {
                 return commands::get_dashboard_username();
               }});
  t.push_back({"feedback_workorder", {{"gdid", K::Text}}, false, [](const Args& a) {
                 return commands::feedback_workorder(a.text("gdid"));
               }});
  t.push_back({"close_workorder", {{"gdid", K::Text}}, false, [](const Args& a) {
                 return commands::close_workorder(a.text("gdid"));
               }});
  t.push_back({"feedback_selected_workorders", {{"gdids", K::TextList}}, false, [](const Args& a) {
                 return commands::feedback_selected_workorders(a.list("gdids"));
               }});
  t.push_back({"close_selected_workorders", {{"gdids", K::TextList}}, false, [](const Args& a) {
                 return commands::close_selected_workorders(a.list("gdids"));
               }});
  t.push_back({"feedback_today_workorders", {}, false, [](const Args&) {
                 return commands::feedback_today_workorders();
               }});
  t.push_back({"close_today_workorders", {}, false, [](const Args&) {
                 return commands::close_today_workorders();
               }});
  t.push_back({"feedback_and_close_today_workorders", {}, false, [](const Args&) {
                 return commands::feedback_and_close_today_workorders();
               }});
  // Answers at once on the main thread: a cancel never waits for a free worker.
  t.push_back({"cancel_batch", {}, true, [](const Args&) { return commands::cancel_batch(); }});
  t.push_back({"get_unfinished_workorders", {}, false, [](const Args&) {
                 return commands::get_unfinished_workorders();
               }});
  t.push_back({"dismiss_unfinished_workorder", {{"gdid", K::Text}}, false, [](const Args& a) {
                 return commands::dismiss_unfinished_workorder(a.text("gdid"));
               }});
  t.push_back({"create_ticket_command",
               {{"n2p", K::Text},
                {"massageQ", K::Text},
                {"wx", K::OptionalText},
                {"mobile", K::OptionalText}},
               false,
               [](const Args& a) {
                 return commands::create_ticket_command(a.text("n2p"), a.text("massageQ"),
                                                        a.optional_text("wx"),
                                                        a.optional_text("mobile"));
               }});
  // The settings view; its form is the fields by key and the secrets to remove.
  using FormCommand = CommandResult (*)(const Json&, const std::vector<std::string>&);
  const std::vector<ArgSpec> form = {{"values", K::Object}, {"clear", K::TextList}};
  auto with_form = [](FormCommand f) {
    return [f](const Args& a) { return f(a.object("values"), a.list("clear")); };
  };
  t.push_back({"get_settings", {}, false, [](const Args&) { return commands::get_settings(); }});
  t.push_back({"save_settings", form, false, with_form(commands::save_settings)});
  t.push_back(
      {"check_service_connection", form, false, with_form(commands::check_service_connection)});
  t.push_back(
      {"check_database_connection", form, false, with_form(commands::check_database_connection)});
  t.push_back({"check_ai_endpoint", form, false, with_form(commands::check_ai_endpoint)});
  t.push_back({"restart_app", {}, false, [](const Args&) { return commands::restart_app(); }});
  // The page's 退出 after "exit-requested"; waits on its worker for what is under way.
  t.push_back({"confirm_exit", {{"action", K::Text}}, false, [](const Args& a) {
                 return commands::confirm_exit(a.text("action"));
               }});
  return t;
}

}  // namespace

const std::vector<CommandDef>& command_table() {
  // Initialised once even if threads arrive together. Callers keep pointers to the entries, so the
  // vector must not grow or be rebuilt afterwards.
  static const std::vector<CommandDef> table = build_table();
  return table;
}

}  // namespace qelto_tools_lib
