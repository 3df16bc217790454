#include <fmt/format.h>
#include <poll.h>

#include <string>
#include <vector>

#include "console/console.hpp"
#include "store/pg.hpp"

namespace qelto_tools_lib::store {

namespace {

// Only the connection-error line may reach the console; libpq would print server notices
// (e.g. an identifier being truncated) to standard error by default.
void ignore_notice(void*, const char*) {}

// PostgreSQL text cannot hold a NUL byte, and libpq would silently cut the value there.
bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

constexpr const char* NUL_ERROR = "a text containing a NUL character cannot be stored";

// The connection-error line is one line even when libpq's message has several (its position
// marker lines included): every run of white space becomes one space.
std::string one_line(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char ch : s) {
    if (ch == '\n' || ch == '\r' || ch == '\t' || ch == ' ') {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += ch;
  }
  return out;
}

}  // namespace

std::string trim_message(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::optional<std::string> field(const PGresult* r, int row, int column) {
  if (PQgetisnull(r, row, column)) return std::nullopt;
  return std::string(PQgetvalue(r, row, column),
                     static_cast<std::size_t>(PQgetlength(r, row, column)));
}

Connection::Impl::~Impl() {
  // Without waiting, read what the server sent while the connection sat idle: a server that
  // ended the connection has sent its last message and closed the socket, and reading up to
  // that end marks the connection broken. A few rounds suffice; an idle server sends nothing.
  for (int round = 0; round < 4 && !reported && PQstatus(conn.get()) == CONNECTION_OK; ++round) {
    pollfd p{PQsocket(conn.get()), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    if (PQconsumeInput(conn.get()) == 0) break;
    PQisBusy(conn.get());  // parses what arrived
  }
  report_if_broken("connection lost");
  if (locked_table && PQstatus(conn.get()) == CONNECTION_OK) {
    try {
      (void)exec(fmt::format("SELECT pg_advisory_unlock({})", TABLE_LOCK_KEY), {*locked_table});
    } catch (...) {  // out of memory: the server lets go when the connection ends
    }
  }
}

void Connection::Impl::report_if_broken(std::string_view fallback) noexcept {
  if (reported || PQstatus(conn.get()) != CONNECTION_BAD) return;
  reported = true;
  // Also runs in the destructor: building the line may fail (out of memory), writing it never
  // throws, and either way the connection is still released.
  try {
    std::string error = trim_message(PQerrorMessage(conn.get()));
    if (error.empty()) error = fallback;
    console::err("connection error: {}", one_line(error));
  } catch (...) {
  }
}

std::expected<PgResult, std::string> Connection::Impl::check(PgResult result) {
  if (result) {
    auto status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  }
  std::string error = result ? trim_message(PQresultErrorMessage(result.get())) : "";
  if (error.empty()) error = trim_message(PQerrorMessage(conn.get()));
  if (error.empty()) error = "the statement failed without a message";
  report_if_broken(error);
  return std::unexpected(std::move(error));
}

std::expected<PgResult, std::string> Connection::Impl::exec(
    std::string_view sql, std::initializer_list<std::string_view> params) {
  return exec_values(sql, std::vector<std::string>(params.begin(), params.end()));
}

std::expected<PgResult, std::string> Connection::Impl::exec(
    std::string_view sql, const std::vector<std::string>& params) {
  return exec_values(sql, params);
}

std::expected<PgResult, std::string> Connection::Impl::exec_values(
    std::string_view sql, std::vector<std::string> values) {
  if (has_nul(sql)) return std::unexpected(NUL_ERROR);
  for (const auto& v : values) {
    if (has_nul(v)) return std::unexpected(NUL_ERROR);
  }
  std::vector<const char*> pointers;
  pointers.reserve(values.size());
  for (const auto& v : values) pointers.push_back(v.c_str());
  std::string text(sql);
  return check(PgResult(PQexecParams(conn.get(), text.c_str(), static_cast<int>(pointers.size()),
                                     nullptr, pointers.data(), nullptr, nullptr, 0)));
}

std::expected<PgResult, std::string> Connection::Impl::exec_simple(std::string_view sql) {
  if (has_nul(sql)) return std::unexpected(NUL_ERROR);
  std::string text(sql);
  return check(PgResult(PQexec(conn.get(), text.c_str())));
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, std::string> open_store(const Settings& s) {
  auto fail = [](std::string_view error) {
    return std::unexpected(fmt::format("数据库连接失败: {}", error));
  };
  // An empty host would make libpq fall back to a local Unix socket: a server nobody configured.
  if (s.db_host.empty()) return fail("db_host is not set");
  if (has_nul(s.db_host) || has_nul(s.db_user) || has_nul(s.db_password) || has_nul(s.db_name) ||
      has_nul(s.db_sslmode)) {
    return fail("a store setting contains a NUL character");
  }

  const std::string port = std::to_string(s.db_port);
  const std::string timeout = std::to_string(s.db_connect_timeout);
  // Values are passed as separate parameters, never as a conninfo string, and expand_dbname is
  // off, so no setting can smuggle in other connection options. TLS as db_sslmode says (by
  // default offered and used when the server has it); no GSS encryption. Texts are exchanged as
  // UTF-8 whatever the database's own encoding.
  std::vector<const char*> keys = {"host",   "port",    "user",       "password",
                                   "dbname", "sslmode", "gssencmode", "client_encoding"};
  std::vector<const char*> values = {
      s.db_host.c_str(), port.c_str(),         s.db_user.c_str(), s.db_password.c_str(),
      s.db_name.c_str(), s.db_sslmode.c_str(), "disable",         "UTF8"};
  if (s.db_connect_timeout > 0) {
    keys.push_back("connect_timeout");
    values.push_back(timeout.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  PgConnPtr conn(PQconnectdbParams(keys.data(), values.data(), 0));
  if (!conn) return fail("out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) return fail(trim_message(PQerrorMessage(conn.get())));
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  return Connection(std::make_unique<Connection::Impl>(std::move(conn)));
}

std::expected<void, std::string> check_connection(Connection& c) {
  auto r = c.impl().exec_simple("SELECT 1");
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace qelto_tools_lib::store
