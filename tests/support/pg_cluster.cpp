/*
 * Supplies PostgreSQL servers to the tests by driving a shell script, and a libpq connection for
 * working on their tables directly. Starting a cluster makes a temporary folder, runs the script
 * on it and turns the variables it prints into PgParams; the shared cluster takes the same
 * variables from the environment instead when a host is set there. A cluster started here is
 * stopped and its folder removed by the object that holds it, while one from the environment is
 * left running.
 */
#include "support/pg_cluster.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace qelto_test {

namespace {

const std::string SCRIPT = std::string(QELTO_SOURCE_DIR) + "/scripts/pg-cluster.sh";

// Within single quotes the shell takes everything literally but the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// Runs the script and returns what it printed on standard output.
std::string run_script(const std::string& args) {
  // args holds several words and goes in unquoted, so callers quote the parts that need it.
  std::string command = shell_quote(SCRIPT) + " " + args;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + SCRIPT);
  // Reading ends when every holder of the pipe's write end has closed it, so a server left running
  // by the script must not keep its standard output.
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // This is a wait status, not the exit code: on Linux, exit code 1 appears as 256 in the message.
  int status = pclose(pipe);
  if (status != 0) throw std::runtime_error(fmt::format("{} {} failed ({})", SCRIPT, args, status));
  return out;
}

// An absent key throws, but an empty value passes, which lets an empty password through.
PgParams parse_params(const std::map<std::string, std::string>& vars) {
  auto get = [&](const std::string& key) -> std::string {
    auto it = vars.find(key);
    if (it == vars.end()) throw std::runtime_error("no " + key + " for the test cluster");
    return it->second;
  };
  PgParams p;
  p.host = get("QELTO_TOOLS_DB_HOST");
  p.port = std::stoi(get("QELTO_TOOLS_DB_PORT"));
  p.user = get("QELTO_TOOLS_DB_USER");
  p.password = get("QELTO_TOOLS_DB_PASSWORD");
  p.dbname = get("QELTO_TOOLS_DB_NAME");
  return p;
}

// Starts a cluster in a new temporary folder; the script's watcher stops it should this process
// die without cleaning up.
PgParams start_cluster(std::string& dir) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/qelto-pg-test.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
  std::string out = run_script(fmt::format("start {} --watch {}", shell_quote(dir), getpid()));
  std::map<std::string, std::string> vars;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + pos, end - pos);
    pos = end + 1;
    if (line.starts_with("export ")) line.remove_prefix(7);
    // Only the first '=' splits, so a value may contain more of them. The value is kept as
    // printed, with no shell unquoting.
    auto eq = line.find('=');
    if (eq != std::string_view::npos) vars[std::string(line.substr(0, eq))] = line.substr(eq + 1);
  }
  return parse_params(vars);
}

// Runs from destructors, where an escaping exception would end the process, so failures are
// printed or dropped. The folder is removed even if the script failed.
void stop_cluster(const std::string& dir) {
  try {
    run_script("stop " + shell_quote(dir));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

struct SharedCluster {
  std::string dir;  // empty when the cluster comes from the environment
  PgParams params;

  SharedCluster() {
    if (const char* host = std::getenv("QELTO_TOOLS_DB_HOST"); host && *host) {
      std::map<std::string, std::string> vars;
      for (const char* key : {"QELTO_TOOLS_DB_HOST", "QELTO_TOOLS_DB_PORT", "QELTO_TOOLS_DB_USER",
                              "QELTO_TOOLS_DB_PASSWORD", "QELTO_TOOLS_DB_NAME"}) {
        if (const char* v = std::getenv(key)) vars[key] = v;
      }
      // try_emplace fills only absent keys. A variable set to the empty string counts as present,
      // so an empty port reaches stoi and throws.
      vars.try_emplace("QELTO_TOOLS_DB_PORT", "5432");
      vars.try_emplace("QELTO_TOOLS_DB_USER", "qeltotools");
      vars.try_emplace("QELTO_TOOLS_DB_NAME", "qeltotools");
      vars.try_emplace("QELTO_TOOLS_DB_PASSWORD", "");
      params = parse_params(vars);
    } else {
      params = start_cluster(dir);
    }
  }
  ~SharedCluster() {
    if (!dir.empty()) stop_cluster(dir);
  }
};

}  // namespace

const PgParams& shared_cluster() {
  // Initialized once even if threads race to the first call; if the constructor throws, the next
  // call tries again.
  static SharedCluster cluster;
  return cluster.params;
}

// start_cluster fills dir_ while params_ is being initialized, which relies on dir_ being declared
// first.
PrivateCluster::PrivateCluster() : params_(start_cluster(dir_)), running_(true) {}

PrivateCluster::~PrivateCluster() {
  if (running_) stop();
}

void PrivateCluster::stop() {
  // Cleared first so that the destructor does not stop the cluster a second time.
  running_ = false;
  stop_cluster(dir_);
}

void PgAdmin::Finish::operator()(pg_conn* c) const {
  PQfinish(c);
}

PgAdmin::PgAdmin(const PgParams& p) {
  const std::string port = std::to_string(p.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {p.host.c_str(),   port.c_str(), p.user.c_str(), p.password.c_str(),
                          p.dbname.c_str(), "disable",    nullptr};
  // The final 0 makes libpq take dbname as a plain name, not as a connection string.
  conn_.reset(PQconnectdbParams(keys, values, 0));
  // libpq returns null only when out of memory; other failures give an object that holds the
  // message.
  if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("admin connection failed: ") +
                             (conn_ ? PQerrorMessage(conn_.get()) : "out of memory"));
  }
  // Silences notices, which libpq prints to stderr by default, such as the one for DROP TABLE IF
  // EXISTS on an absent table.
  PQsetNoticeProcessor(
      conn_.get(), [](void*, const char*) {}, nullptr);
}

PgAdmin::~PgAdmin() = default;

std::vector<PgAdmin::Row> PgAdmin::query(std::string_view sql, const std::vector<Value>& params) {
  std::vector<const char*> values;
  // The pointers borrow from params, and a null pointer is how libpq receives NULL.
  for (const auto& v : params) values.push_back(v ? v->c_str() : nullptr);
  std::string text(sql);
  std::unique_ptr<PGresult, void (*)(PGresult*)> r(
      PQexecParams(conn_.get(), text.c_str(), static_cast<int>(values.size()), nullptr,
                   values.data(), nullptr, nullptr, 0),
      PQclear);
  auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(fmt::format("{}\n  in: {}", PQerrorMessage(conn_.get()), sql));
  }
  std::vector<Row> rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    Row row;
    for (int j = 0; j < PQnfields(r.get()); ++j) {
      // PQgetvalue gives an empty string for NULL as well, so only this call tells the two apart.
      if (PQgetisnull(r.get(), i, j)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(r.get(), i, j),
                                     static_cast<std::size_t>(PQgetlength(r.get(), i, j))));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// An aggregate over no rows still returns one row, so string_agg on an empty table gives
// std::nullopt, not an exception.
PgAdmin::Value PgAdmin::scalar(std::string_view sql, const std::vector<Value>& params) {
  auto rows = query(sql, params);
  if (rows.size() != 1 || rows[0].empty()) {
    throw std::runtime_error(fmt::format("expected one row from: {}", sql));
  }
  return rows[0][0];
}

std::string PgAdmin::ident(std::string_view name) {
  char* quoted = PQescapeIdentifier(conn_.get(), name.data(), name.size());
  if (!quoted) throw std::runtime_error(PQerrorMessage(conn_.get()));
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice. The socket is closed
// before returning, so another process may take the port.
int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace qelto_test
