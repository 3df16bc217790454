// get_workorders, search_workorders and insert_workorder: listing, searching and recording the
// signed-in user's work orders.

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "commands/commands.hpp"
#include "store/store.hpp"
#include "text/text.hpp"

namespace qelto_tools_lib::commands {

namespace {

// Every command here gets the signed-in user from the session, opens the store and makes one store
// call for that user, in that order; the first step to fail ends the command with its error text.
// Both listings shape their rows through to_response and to_json, while an insert answers null. A
// search checks its period before all this, so a malformed date is refused without touching the
// session or the store. Errors of the store calls get a prefix here; those of the session and of
// opening pass through unchanged.
Json to_json(const store::WorkOrder& w) {
  Json j;
  j["gdid"] = w.gdid;
  j["n2n"] = w.n2n;
  j["messageq"] = w.messageq;
  // An absent value becomes an explicit null, so the key is there for every order.
  j["messagea"] = w.messagea ? Json(*w.messagea) : Json(nullptr);
  j["iscreate"] = w.iscreate;
  j["isfeedback"] = w.isfeedback;
  j["isclose"] = w.isclose;
  j["time"] = w.time ? Json(*w.time) : Json(nullptr);
  return j;
}

Json to_response(const std::vector<store::WorkOrder>& orders) {
  Json list = Json::array();
  for (const auto& w : orders) list.push_back(to_json(w));
  Json response;
  response["orders"] = std::move(list);
  // Counts the orders in this same list, so an empty result gives [] and 0.
  response["total"] = static_cast<int32_t>(orders.size());
  return response;
}

// Exactly "YYYY-MM-DD", a day of the calendar (year 0001 to 9999, as PostgreSQL's dates start at
// year 1).
bool is_calendar_day(std::string_view s) {
  // Settles the length first, so that every index used below is within the text.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const std::pair<std::size_t, std::size_t> fields[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    const auto [at, len] = fields[i];
    for (std::size_t k = at; k < at + len; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      // Four digits at most, so the number cannot overflow: "2024" goes 2, 20, 202, 2024.
      parts[i] = parts[i] * 10 + (s[k] - '0');
    }
  }
  const int year = parts[0];
  const int month = parts[1];
  const int day = parts[2];
  // Also keeps month - 1 within the table below.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int DAYS_IN_MONTH[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // For "2024-02-30" the limit is 28 + 1 = 29, so the day is refused; 1900 is no leap year, 2000
  // is one.
  return day <= DAYS_IN_MONTH[month - 1] + (month == 2 && leap ? 1 : 0);
}

// The period a search names; the error text when it names none.
std::expected<store::Period, std::string> search_period(const std::string& range,
                                                        const std::string& from,
                                                        const std::string& to) {
  // For "today" and "month" the two dates are ignored, even when malformed.
  if (range == "today") return store::Range::Today;
  if (range == "month") return store::Range::Month;
  if (range != "custom") return std::unexpected(fmt::format("未知的范围: {}", range));
  if (!is_calendar_day(from)) return std::unexpected(fmt::format("开始日期无效: {}", from));
  if (!is_calendar_day(to)) return std::unexpected(fmt::format("结束日期无效: {}", to));
  // Dates written alike compare as their texts do.
  if (from > to) return std::unexpected(std::string("开始日期晚于结束日期"));
  // Both ends are now real days in order; from may equal to, which names a single day.
  return store::Days{from, to};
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
  return to_response(*orders);
}

CommandResult search_workorders(CommandContext& ctx, const std::string& range,
                                const std::string& from, const std::string& to,
                                const std::string& search) {
  // Unlike in get_workorders, an unknown range is an error here and does not fall back to today.
  auto period = search_period(range, from, to);
  if (!period) return std::unexpected(period.error());
  auto user = ctx.session.require_user();
  if (!user) return std::unexpected(user.error());
  auto conn = store::open_store(ctx.settings);
  if (!conn) return std::unexpected(conn.error());

  auto orders =
      store::search_work_orders(*conn, *user, *period, text::trim_unicode_whitespace(search));
  if (!orders) return std::unexpected(fmt::format("查询工单失败: {}", orders.error()));
  return to_response(*orders);
}

CommandResult insert_workorder(CommandContext& ctx, const std::string& code, const std::string& n2n,
                               const std::string& q, const std::string& a) {
  auto user = ctx.session.require_user();
  if (!user) return std::unexpected(user.error());
  auto conn = store::open_store(ctx.settings);
  if (!conn) return std::unexpected(conn.error());

  auto done = store::insert_work_order(*conn, *user, code, n2n, q, a);
  if (!done) return std::unexpected(fmt::format("插入工单失败: {}", done.error()));
  // Success has no data to return; null tells it apart from the error side.
  return Json(nullptr);
}

}  // namespace qelto_tools_lib::commands
