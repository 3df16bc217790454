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
#include <variant>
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
// The table and its index on `time`, together or not at all.
std::expected<void, std::string> create_user_table(Connection& c, std::string_view user);
// The index on `time` of an existing table, made when it is missing (a table from before the
// index, or one made from outside); rows are left as they are.
std::expected<void, std::string> ensure_time_index(Connection& c, std::string_view user);
// The name of that index: the table's name and "_time_idx", as PostgreSQL itself would name
// it. A name too long for that keeps its first bytes (whole characters) and a hash of the whole
// name, so that two long names sharing their beginning get indexes of their own.
std::string time_index_name(std::string_view user);

// One row of the user's table as the page sees it.
struct WorkOrder {
  std::string gdid;                     // column code
  std::string n2n;                      // column n2n
  std::string messageq;                 // column q
  std::optional<std::string> messagea;  // column a, may be NULL
  int32_t iscreate = 0;                 // every stored work order was created on the service
  int32_t isfeedback = 0;
  int32_t isclose = 0;
  std::optional<std::string> time;  // column time as "YYYY-MM-DD HH:MM:SS", may be NULL
};

enum class Range { Today, Month };

// Whole days on the Asia/Shanghai wall clock, as the stored plain `time` holds them, from
// `first` to `last` (both included). Both are valid dates written "YYYY-MM-DD" (the caller
// checks them).
struct Days {
  std::string first;
  std::string last;
};

// Which rows a listing takes, by their `time`.
using Period = std::variant<Range, Days>;

// The rows of today or of the current month (Asia/Shanghai wall clock), newest first. A row with
// NULL or a non-integer where a WorkOrder needs a value is an error.
std::expected<std::vector<WorkOrder>, std::string> list_work_orders(Connection& c,
                                                                    std::string_view user,
                                                                    Range range);

// The rows of the period whose code, n2n, q or a holds `search` (any case, as the database's
// ILIKE compares; %, _ and \ are plain characters; an empty search takes every row of the
// period), newest first. Rows are read as list_work_orders reads them.
std::expected<std::vector<WorkOrder>, std::string> search_work_orders(Connection& c,
                                                                      std::string_view user,
                                                                      const Period& period,
                                                                      std::string_view search);

// The pattern of an ILIKE ... ESCAPE E'\\' that finds `text` anywhere, every character as itself.
std::string contains_pattern(std::string_view text);

// One row as an export writes it: every column as text, NULL as std::nullopt.
struct ExportRow {
  std::string code;
  std::optional<std::string> n2n;
  std::optional<std::string> q;
  std::optional<std::string> a;
  std::optional<std::string> time;  // "YYYY-MM-DD HH:MM:SS"
  bool fed_back = false;            // isfeedback is set and not 0
  bool closed = false;              // isclose is set and not 0
};

// The rows of these codes, in one statement: in the order of `codes` (a code named again adds
// nothing), the rows of one code newest first; codes without a row are left out.
std::expected<std::vector<ExportRow>, std::string> read_work_orders_by_code(
    Connection& c, std::string_view user, const std::vector<std::string>& codes);

// The text of a PostgreSQL array literal holding exactly these texts, for a text[] parameter.
std::string text_array_literal(const std::vector<std::string>& texts);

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
