// get_workorders and insert_workorder: listing and recording the signed-in user's work orders.

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "store/store.hpp"

namespace qelto_tools_lib::commands {

namespace {

Json to_json(const store::WorkOrder& w) {
  Json j;
  j["gdid"] = w.gdid;
  j["n2n"] = w.n2n;
  j["messageq"] = w.messageq;
  j["messagea"] = w.messagea ? Json(*w.messagea) : Json(nullptr);
  j["iscreate"] = w.iscreate;
  j["isfeedback"] = w.isfeedback;
  j["isclose"] = w.isclose;
  return j;
}

}  // namespace

CommandResult get_workorders(CommandContext& ctx, const std::string& range) {
  auto user = ctx.session.require_user();
  if (!user) return std::unexpected(user.error());
  auto conn = store::open_store(ctx.settings);
  if (!conn) return std::unexpected(conn.error());

  // Exactly "month" selects the month; anything else, "today" included, selects today.
  auto orders = store::list_work_orders(
      *conn, *user, range == "month" ? store::Range::Month : store::Range::Today);
  if (!orders) return std::unexpected(fmt::format("查询工单失败: {}", orders.error()));

  Json list = Json::array();
  for (const auto& w : *orders) list.push_back(to_json(w));
  Json response;
  response["orders"] = std::move(list);
  response["total"] = static_cast<int32_t>(orders->size());
  return response;
}

CommandResult insert_workorder(CommandContext& ctx, const std::string& code, const std::string& n2n,
                               const std::string& q, const std::string& a) {
  auto user = ctx.session.require_user();
  if (!user) return std::unexpected(user.error());
  auto conn = store::open_store(ctx.settings);
  if (!conn) return std::unexpected(conn.error());

  auto done = store::insert_work_order(*conn, *user, code, n2n, q, a);
  if (!done) return std::unexpected(fmt::format("插入工单失败: {}", done.error()));
  return Json(nullptr);
}

}  // namespace qelto_tools_lib::commands
