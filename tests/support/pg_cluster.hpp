#pragma once

// PostgreSQL for the tests: the suite's shared cluster, private clusters that a test may stop,
// and a direct connection that writes and reads tables behind the application's back.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;

namespace qelto_test {

struct PgParams {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string dbname;

  // Fills the store settings of the application's Settings (kept generic so this library does
  // not depend on the application).
  template <class Settings>
  void apply_to(Settings& s) const {
    s.db_host = host;
    s.db_port = port;
    s.db_user = user;
    s.db_password = password;
    s.db_name = dbname;
  }
};

// The cluster shared by this test process: the one named by QELTO_TOOLS_DB_HOST, _PORT, _USER,
// _PASSWORD and _NAME when QELTO_TOOLS_DB_HOST is set (the test command starts one), else one
// started on first use with scripts/pg-cluster.sh and stopped when the process ends.
const PgParams& shared_cluster();

// A cluster of its own, for a test that stops the server. Throws std::runtime_error when it
// cannot be started. Stopped and removed by the destructor at the latest.
class PrivateCluster {
 public:
  PrivateCluster();
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  const PgParams& params() const { return params_; }
  // Fast shutdown: running statements are cancelled and every client is disconnected.
  void stop();

 private:
  std::string dir_;
  PgParams params_;
  bool running_ = false;
};

// A direct libpq connection as the store role, which owns the database and the tables the
// application creates in it. Every failure throws std::runtime_error with the server's message.
class PgAdmin {
 public:
  using Value = std::optional<std::string>;
  using Row = std::vector<Value>;

  explicit PgAdmin(const PgParams& params);
  ~PgAdmin();
  PgAdmin(const PgAdmin&) = delete;
  PgAdmin& operator=(const PgAdmin&) = delete;

  // One statement; values as bound text parameters ($1, $2, ...), std::nullopt for NULL.
  std::vector<Row> query(std::string_view sql, const std::vector<Value>& params = {});
  void exec(std::string_view sql, const std::vector<Value>& params = {}) { query(sql, params); }
  // The first column of the one row the statement returns.
  Value scalar(std::string_view sql, const std::vector<Value>& params = {});

  // libpq's own identifier quoting, for statements the tests write themselves.
  std::string ident(std::string_view name);

 private:
  struct Finish {
    void operator()(pg_conn* c) const;
  };
  std::unique_ptr<pg_conn, Finish> conn_;
};

// A loopback TCP port on which nothing listens at the moment.
int unused_port();

}  // namespace qelto_test
