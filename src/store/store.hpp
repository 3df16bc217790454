#pragma once

// The work-order store: one PostgreSQL connection per command call, the per-user table, and the
// statements on it. Every value is a bound parameter; the table is always a quoted identifier.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace qelto_tools_lib::store {

// "用户未登录" when nobody has signed in.
std::expected<std::string, std::string> require_user();

// "user""name" style quoting: the name between double quotes, inner double quotes doubled.
std::string quote_identifier(std::string_view name);

struct ConnectionImpl;

// One open connection. Released (closed normally, silently) by its destructor. When a statement
// finds the connection broken, one "connection error: {error}" line goes to standard error.
class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  ConnectionImpl& impl() { return *impl_; }

 private:
  friend std::expected<Connection, std::string> open_store(const Settings&);
  explicit Connection(std::unique_ptr<ConnectionImpl> impl);
  std::unique_ptr<ConnectionImpl> impl_;
};

// Error: "数据库连接失败: {error}".
std::expected<Connection, std::string> open_store(const Settings& settings);
std::expected<Connection, std::string> open_store();  // with the installed settings

// Errors below are the PostgreSQL client's own message; callers add their prefixes.
std::expected<bool, std::string> table_exists(Connection& c, std::string_view user);
std::expected<void, std::string> create_user_table(Connection& c, std::string_view user);

}  // namespace qelto_tools_lib::store
