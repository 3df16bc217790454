// What an ended process left unrecorded: steps that may have reached the service without their
// mark in the store (the journal of steps under way).

#include "commands/commands.hpp"
#include "journal/journal.hpp"

namespace qelto_tools_lib::commands {

// Nobody signed in has left nothing over: the view entered without a session (which already
// tells of its missing session twice) gets an empty list.
CommandResult get_unfinished_workorders(CommandContext& ctx) {
  auto user = ctx.session.require_user();
  if (!user) return Json::array();
  auto entries = journal::left_over(*user);
  if (!entries) return std::unexpected("操作日志读取失败: " + entries.error());
  Json list = Json::array();
  for (const auto& e : *entries) {
    list.push_back(Json{{"gdid", e.code}, {"step", journal::step_name(e.step)}});
  }
  return list;
}

CommandResult dismiss_unfinished_workorder(CommandContext& ctx, const std::string& gdid) {
  auto user = ctx.session.require_user();
  if (!user) return std::unexpected(user.error());
  if (auto done = journal::dismiss(*user, gdid); !done) {
    return std::unexpected("操作日志写入失败: " + done.error());
  }
  return Json(nullptr);
}

}  // namespace qelto_tools_lib::commands
