#pragma once

// The work-order store: one PostgreSQL connection per command call, the per-user table, and the
// statements on it. Every value is a bound parameter; the table is always a quoted identifier.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace qelto_tools_lib::store {

// "user""name" style quoting: the name between double quotes, inner double quotes doubled.
std::string quote_identifier(std::string_view name);

// PostgreSQL keeps the first 63 bytes of an identifier and drops the rest without an error, so
// two longer user names that share those bytes would share one table.
inline constexpr std::size_t MAX_TABLE_NAME_BYTES = 63;
inline constexpr std::string_view USER_NAME_TOO_LONG = "用户名过长，无法建立工单表（最多63字节）";
bool user_name_fits_table(std::string_view user);

// The user's table as every statement names it: schema-qualified, so that no schema on the
// role's search_path (one named after the role, say) can stand in for it.
std::string user_table(std::string_view user);

// One open connection. Released (closed normally, silently) by its destructor. When the
// connection turns out to be broken (a statement fails on it, or it is found dead when released),
// one "connection error: {error}" line goes to standard error, once per connection.
class Connection {
 public:
  struct Impl;  // libpq lives behind this, in pg.hpp

  explicit Connection(std::unique_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Error: "数据库连接失败: {error}".
std::expected<Connection, std::string> open_store(const Settings& settings);

// Errors of the statements below are the PostgreSQL client's own message (or a plain English
// description where the client reports no error); callers add their prefixes. A user name too
// long for a table of its own is refused with USER_NAME_TOO_LONG before anything is sent.

// One trivial statement ("SELECT 1"): the connection works end to end.
std::expected<void, std::string> check_connection(Connection& c);

std::expected<bool, std::string> table_exists(Connection& c, std::string_view user);
std::expected<void, std::string> create_user_table(Connection& c, std::string_view user);

// One row of the user's table as the page sees it.
struct WorkOrder {
  std::string gdid;                     // column code
  std::string n2n;                      // column n2n
  std::string messageq;                 // column q
  std::optional<std::string> messagea;  // column a, may be NULL
  int32_t iscreate = 0;                 // every stored work order was created on the service
  int32_t isfeedback = 0;
  int32_t isclose = 0;
};

enum class Range { Today, Month };

// The rows of today or of the current month (Asia/Shanghai wall clock), newest first. A row with
// NULL or a non-integer where a WorkOrder needs a value is an error.
std::expected<std::vector<WorkOrder>, std::string> list_work_orders(Connection& c,
                                                                    std::string_view user,
                                                                    Range range);

// One new row stamped with the server's current time, both flags 0.
std::expected<void, std::string> insert_work_order(Connection& c, std::string_view user,
                                                   std::string_view code, std::string_view n2n,
                                                   std::string_view q, std::string_view a);

// The handling text (column a) of the one row with this code; no row or more than one row is an
// error. The first gives NULL as std::nullopt, the second as an error.
std::expected<std::optional<std::string>, std::string> read_handling_text_or_null(
    Connection& c, std::string_view user, std::string_view code);
std::expected<std::string, std::string> read_handling_text(Connection& c, std::string_view user,
                                                           std::string_view code);

// Set the flag to 1 on every row with this code; no matching row is still a success.
std::expected<void, std::string> mark_fed_back(Connection& c, std::string_view user,
                                               std::string_view code);
std::expected<void, std::string> mark_closed(Connection& c, std::string_view user,
                                             std::string_view code);

// The run lock of the user's table: a session-level advisory lock on this connection, keyed by
// the table's name, taken only when nobody holds it (never waited for). True when it was taken;
// it is held until the connection is released (which lets go of it first) or ends (with the
// process, too).
std::expected<bool, std::string> try_lock_table(Connection& c, std::string_view user);

// A row picked by one of today's selections, in the order the server returned it. Either column
// may be NULL in a table written from outside; `a` is always absent for the unclosed selection.
struct TodayRow {
  std::optional<std::string> code;
  std::optional<std::string> a;
};

// code, a of today's rows with isfeedback = 0.
std::expected<std::vector<TodayRow>, std::string> select_today_unfed(Connection& c,
                                                                     std::string_view user);
// code of today's rows with isclose = 0.
std::expected<std::vector<TodayRow>, std::string> select_today_unclosed(Connection& c,
                                                                        std::string_view user);
// code, a of today's rows with isfeedback = 0 or isclose = 0.
std::expected<std::vector<TodayRow>, std::string> select_today_unhandled(Connection& c,
                                                                         std::string_view user);

}  // namespace qelto_tools_lib::store
