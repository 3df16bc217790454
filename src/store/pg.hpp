#pragma once

// Private to the store: the libpq handles and the one way statements are run.

#include <libpq-fe.h>

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owned/owned.hpp"
#include "store/store.hpp"

namespace qelto_tools_lib::store {

using PgConnPtr = qelto::owned<PGconn, PQfinish>;
using PgResult = qelto::owned<PGresult, PQclear>;

// libpq ends its messages with a newline.
std::string trim_message(const char* message);

struct Connection::Impl {
  explicit Impl(PgConnPtr c) : conn(std::move(c)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Finds a connection that died while idle before closing it.
  ~Impl();

  // A statement through the extended protocol, every value a bound text parameter. The result
  // is one with status PGRES_COMMAND_OK or PGRES_TUPLES_OK; anything else is the error text.
  std::expected<PgResult, std::string> exec(std::string_view sql,
                                            std::initializer_list<std::string_view> params = {});
  // The same, for statements whose number of values is known only when they are built.
  std::expected<PgResult, std::string> exec(std::string_view sql,
                                            const std::vector<std::string>& params);
  // A statement without parameters through the simple-query path.
  std::expected<PgResult, std::string> exec_simple(std::string_view sql);

  PgConnPtr conn;
  bool reported = false;
  // The table whose run lock this connection holds (try_lock_table), to let go of before it
  // closes: the server would let go only once it has seen the connection end, a moment after.
  std::optional<std::string> locked_table;

 private:
  std::expected<PgResult, std::string> check(PgResult result);
  std::expected<PgResult, std::string> exec_values(std::string_view sql,
                                                   std::vector<std::string> values);
  void report_if_broken(std::string_view fallback) noexcept;
};

// The run lock's key for the table named by $1: a 64-bit hash of the table's name as statements
// write it, with a prefix of ours so that no other program's advisory locks on the same database
// meet ours.
inline constexpr std::string_view TABLE_LOCK_KEY = "hashtextextended('qelto_tools run ' || $1, 0)";

// A field of a result row; std::nullopt for NULL.
std::optional<std::string> field(const PGresult* r, int row, int column);

}  // namespace qelto_tools_lib::store
