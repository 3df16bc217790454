#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <utility>

#include "store/pg.hpp"

namespace qelto_tools_lib::store {

namespace {

// Today on the Asia/Shanghai wall clock, as plain bounds compared with the plain stored `time`.
constexpr std::string_view TODAY =
    "time >= date_trunc('day', now() AT TIME ZONE 'Asia/Shanghai') AND "
    "time < date_trunc('day', now() AT TIME ZONE 'Asia/Shanghai') + interval '1 day'";

// The stored `time` read as Asia/Shanghai time, truncated to its month in the session's time
// zone, against the plain start of the current Asia/Shanghai month read in the session's zone.
// The first two bounds take a day more on either side than that can ever select (the session's
// offset from Shanghai's is less than a day either way), so that the index on `time` narrows
// the rows before the exact comparison.
constexpr std::string_view THIS_MONTH =
    "time >= date_trunc('month', now() AT TIME ZONE 'Asia/Shanghai') - interval '1 day' AND "
    "time < date_trunc('month', now() AT TIME ZONE 'Asia/Shanghai') + interval '1 month 1 day' "
    "AND date_trunc('month', time AT TIME ZONE 'Asia/Shanghai') = "
    "date_trunc('month', now() AT TIME ZONE 'Asia/Shanghai')";

// Whole days from $1 to $2, both included, on the plain stored `time`.
constexpr std::string_view DAYS = "time >= $1::date AND time < $2::date + 1";

// The columns a WorkOrder is read from, in to_work_order's order.
constexpr std::string_view WORK_ORDER_COLUMNS =
    "code, n2n, q, a, isfeedback, isclose, to_char(time, 'YYYY-MM-DD HH24:MI:SS')";

// Only NULL is refused here: an empty string is a value and passes. The error names the column as
// the result itself reports it.
std::expected<std::string, std::string> required_text(const PGresult* r, int row, int column) {
  auto v = field(r, row, column);
  if (!v) return std::unexpected(fmt::format("NULL in column \"{}\"", PQfname(r, column)));
  return std::move(*v);
}

std::expected<int32_t, std::string> required_int(const PGresult* r, int row, int column) {
  auto v = required_text(r, row, column);
  if (!v) return std::unexpected(std::move(v.error()));
  int32_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // from_chars stops at the first character that does not fit, so the end pointer must be checked
  // as well: "12x" yields 12 without an error code but stops at the x. An empty text or
  // 2147483648, one above the 32-bit maximum, sets the error code.
  if (ec != std::errc() || end != v->data() + v->size()) {
    return std::unexpected(
        fmt::format("column \"{}\" holds {:?}, not a 32-bit integer", PQfname(r, column), *v));
  }
  return n;
}

std::expected<WorkOrder, std::string> to_work_order(const PGresult* r, int row) {
  WorkOrder w;
  auto code = required_text(r, row, 0);
  if (!code) return std::unexpected(code.error());
  auto n2n = required_text(r, row, 1);
  if (!n2n) return std::unexpected(n2n.error());
  auto q = required_text(r, row, 2);
  if (!q) return std::unexpected(q.error());
  auto fed = required_int(r, row, 4);
  if (!fed) return std::unexpected(fed.error());
  auto closed = required_int(r, row, 5);
  if (!closed) return std::unexpected(closed.error());
  w.gdid = std::move(*code);
  w.n2n = std::move(*n2n);
  w.messageq = std::move(*q);
  w.messagea = field(r, row, 3);
  w.isfeedback = *fed;
  w.isclose = *closed;
  w.time = field(r, row, 6);
  return w;
}

std::expected<std::vector<WorkOrder>, std::string> to_work_orders(const PGresult* res) {
  std::vector<WorkOrder> orders;
  orders.reserve(static_cast<std::size_t>(PQntuples(res)));
  for (int i = 0; i < PQntuples(res); ++i) {
    auto w = to_work_order(res, i);
    if (!w) return std::unexpected(std::move(w.error()));
    orders.push_back(std::move(*w));
  }
  return orders;
}

// A column the statement gave as a boolean.
bool is_true(const PGresult* r, int row, int column) {
  return field(r, row, column) == std::optional<std::string>("t");
}

// `columns` and `flags` become part of the SQL text, so they must be fixed fragments and not
// values. `flags` follows an AND, so a condition with OR needs its own parentheses. A row whose
// flag is NULL does not satisfy "= 0" and is left out.
std::expected<std::vector<TodayRow>, std::string> select_today(Connection& c, std::string_view user,
                                                               std::string_view columns,
                                                               std::string_view flags) {
  if (!user_name_fits_table(user)) return std::unexpected(std::string(USER_NAME_TOO_LONG));
  auto r = c.impl().exec(
      fmt::format("SELECT {} FROM {} WHERE {} AND {}", columns, user_table(user), TODAY, flags));
  if (!r) return std::unexpected(std::move(r.error()));
  const PGresult* res = r->get();
  std::vector<TodayRow> rows;
  rows.reserve(static_cast<std::size_t>(PQntuples(res)));
  for (int i = 0; i < PQntuples(res); ++i) {
    // The unclosed selection asks for code alone, so column 1 exists only when the result has more
    // than one column; otherwise `a` is set to absent without reading the result.
    rows.push_back({field(res, i, 0), PQnfields(res) > 1 ? field(res, i, 1) : std::nullopt});
  }
  return rows;
}

// `flag` is a column name and goes into the text, while the code is bound. No date limits the
// update, so rows from earlier days with the same code change too. The number of changed rows is
// not looked at.
std::expected<void, std::string> set_flag(Connection& c, std::string_view user,
                                          std::string_view flag, std::string_view code) {
  if (!user_name_fits_table(user)) return std::unexpected(std::string(USER_NAME_TOO_LONG));
  auto r = c.impl().exec(
      fmt::format("UPDATE {} SET {} = 1 WHERE code = $1", user_table(user), flag), {code});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

std::expected<std::vector<WorkOrder>, std::string> list_work_orders(Connection& c,
                                                                    std::string_view user,
                                                                    Range range) {
  return search_work_orders(c, user, range, "");
}

std::string contains_pattern(std::string_view text) {
  std::string out = "%";
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '%';
  return out;
}

std::expected<std::vector<WorkOrder>, std::string> search_work_orders(Connection& c,
                                                                      std::string_view user,
                                                                      const Period& period,
                                                                      std::string_view search) {
  if (!user_name_fits_table(user)) return std::unexpected(std::string(USER_NAME_TOO_LONG));
  std::vector<std::string> values;
  std::string where;
  if (const auto* days = std::get_if<Days>(&period)) {
    where = DAYS;
    values = {days->first, days->last};
  } else {
    where = std::get<Range>(period) == Range::Month ? THIS_MONTH : TODAY;
  }
  if (!search.empty()) {
    values.push_back(contains_pattern(search));
    // E'\\' is one backslash whatever standard_conforming_strings says.
    where += fmt::format(
        " AND (code ILIKE ${0} ESCAPE E'\\\\' OR n2n ILIKE ${0} ESCAPE E'\\\\' OR "
        "q ILIKE ${0} ESCAPE E'\\\\' OR a ILIKE ${0} ESCAPE E'\\\\')",
        values.size());
  }
  auto r = c.impl().exec(fmt::format("SELECT {} FROM {} WHERE {} ORDER BY time DESC",
                                     WORK_ORDER_COLUMNS, user_table(user), where),
                         values);
  if (!r) return std::unexpected(std::move(r.error()));
  return to_work_orders(r->get());
}

std::string text_array_literal(const std::vector<std::string>& texts) {
  std::string out = "{";
  for (const auto& t : texts) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char ch : t) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::expected<std::vector<ExportRow>, std::string> read_work_orders_by_code(
    Connection& c, std::string_view user, const std::vector<std::string>& codes) {
  if (!user_name_fits_table(user)) return std::unexpected(std::string(USER_NAME_TOO_LONG));
  // Where each code first comes in the list.
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) position.try_emplace(codes[i], i);

  auto r =
      c.impl().exec(fmt::format("SELECT code, n2n, q, a, to_char(time, 'YYYY-MM-DD HH24:MI:SS'), "
                                "COALESCE(isfeedback <> 0, false), COALESCE(isclose <> 0, false) "
                                "FROM {} WHERE code = ANY($1::text[]) ORDER BY time DESC",
                                user_table(user)),
                    {text_array_literal(codes)});
  if (!r) return std::unexpected(std::move(r.error()));
  const PGresult* res = r->get();
  const int count = PQntuples(res);
  std::vector<std::pair<std::size_t, ExportRow>> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    ExportRow row;
    row.code = field(res, i, 0).value_or("");
    const auto at = position.find(row.code);
    // Found equal by a collation that ignores some difference: not a code of the list.
    if (at == position.end()) continue;
    row.n2n = field(res, i, 1);
    row.q = field(res, i, 2);
    row.a = field(res, i, 3);
    row.time = field(res, i, 4);
    row.fed_back = is_true(res, i, 5);
    row.closed = is_true(res, i, 6);
    rows.emplace_back(at->second, std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<ExportRow> out;
  out.reserve(rows.size());
  for (auto& [_, row] : rows) out.push_back(std::move(row));
  return out;
}

std::expected<void, std::string> insert_work_order(Connection& c, std::string_view user,
                                                   std::string_view code, std::string_view n2n,
                                                   std::string_view q, std::string_view a) {
  if (!user_name_fits_table(user)) return std::unexpected(std::string(USER_NAME_TOO_LONG));
  // time takes its value from the server and has no parameter, so from there on the numbers lag
  // behind the column list: n2n is the third column but $2.
  auto r = c.impl().exec(fmt::format("INSERT INTO {} (code, time, n2n, q, a, isfeedback, isclose) "
                                     "VALUES ($1, LOCALTIMESTAMP, $2, $3, $4, 0, 0)",
                                     user_table(user)),
                         {code, n2n, q, a});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<std::optional<std::string>, std::string> read_handling_text_or_null(
    Connection& c, std::string_view user, std::string_view code) {
  if (!user_name_fits_table(user)) return std::unexpected(std::string(USER_NAME_TOO_LONG));
  auto r = c.impl().exec(fmt::format("SELECT a FROM {} WHERE code = $1", user_table(user)), {code});
  if (!r) return std::unexpected(std::move(r.error()));
  // The table puts no unique constraint on code, so several rows can share one. The count is
  // checked first because row 0 may be missing, or be just one of several.
  const int rows = PQntuples(r->get());
  if (rows == 0) return std::unexpected("no work order with this code");
  if (rows > 1) return std::unexpected(fmt::format("{} work orders with this code", rows));
  return field(r->get(), 0, 0);
}

std::expected<std::string, std::string> read_handling_text(Connection& c, std::string_view user,
                                                           std::string_view code) {
  auto a = read_handling_text_or_null(c, user, code);
  if (!a) return std::unexpected(std::move(a.error()));
  // Two layers are opened in turn: `a` is the outcome of the query, `*a` the column that may be
  // NULL, `**a` the text. An empty text is not NULL and is returned as a success.
  if (!*a) return std::unexpected("the work order has no handling text (NULL)");
  return std::move(**a);
}

std::expected<void, std::string> mark_fed_back(Connection& c, std::string_view user,
                                               std::string_view code) {
  return set_flag(c, user, "isfeedback", code);
}

std::expected<void, std::string> mark_closed(Connection& c, std::string_view user,
                                             std::string_view code) {
  return set_flag(c, user, "isclose", code);
}

std::expected<std::vector<TodayRow>, std::string> select_today_unfed(Connection& c,
                                                                     std::string_view user) {
  return select_today(c, user, "code, a", "isfeedback = 0");
}

std::expected<std::vector<TodayRow>, std::string> select_today_unclosed(Connection& c,
                                                                        std::string_view user) {
  return select_today(c, user, "code", "isclose = 0");
}

std::expected<std::vector<TodayRow>, std::string> select_today_unhandled(Connection& c,
                                                                         std::string_view user) {
  // The parentheses are needed because AND binds tighter than OR: without them, a row with isclose
  // = 0 would be selected whatever its day.
  return select_today(c, user, "code, a", "(isfeedback = 0 OR isclose = 0)");
}

std::expected<bool, std::string> try_lock_table(Connection& c, std::string_view user) {
  const std::string table = user_table(user);
  auto r = c.impl().exec(fmt::format("SELECT pg_try_advisory_lock({})", TABLE_LOCK_KEY), {table});
  if (!r) return std::unexpected(std::move(r.error()));
  const bool taken = field(r->get(), 0, 0) == std::optional<std::string>("t");
  if (taken) c.impl().locked_table = table;
  return taken;
}

}  // namespace qelto_tools_lib::store
