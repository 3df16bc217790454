#pragma once

// Everything a command needs in a test: the stand-in service and AI endpoint on loopback (HTTP
// and HTTPS, test CA), the shared PostgreSQL cluster, and a command context of the test's own
// whose settings reach both, with nobody signed in. Header-only, since it uses the application's
// commands.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/command.hpp"
#include "commands/command_table.hpp"
#include "commands/context.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"
#include "support/pg_cluster.hpp"
#include "support/standin.hpp"

namespace qelto_test {

class AppEnv : public ::testing::Test {
 protected:
  // Override to change the stand-in's accounts, cinemas or key.
  virtual qelto::test::StandinConfig standin_config() { return {}; }

  void SetUp() override {
    use_private_state_folder();
    standin_ = std::make_unique<qelto::test::Standin>(standin_config());
    pg_ = shared_cluster();
    admin_ = std::make_unique<PgAdmin>(pg_);
    ctx_ = std::make_unique<qelto_tools_lib::commands::CommandContext>(settings_for_standin());
    table_ = std::make_unique<qelto_tools_lib::commands::CommandTable>(*ctx_);
  }

  qelto_tools_lib::Settings settings_for_standin() const {
    qelto_tools_lib::Settings s;
    pg_.apply_to(s);
    s.service_host = standin_->config().service_host;
    s.ai_host = "ai.qelto.test";
    s.ai_api_key = standin_->config().ai_api_key;
    s.ca_file = qelto::test::Standin::ca_file();
    s.connect_to = standin_->connect_to();
    s.http_connect_timeout = 10;
    s.http_stall_timeout = 20;
    return s;
  }
  // The settings the commands work with from now on; only while no command runs.
  void install(qelto_tools_lib::Settings s) { ctx_->settings = std::move(s); }

  qelto_tools_lib::commands::CommandContext& ctx() { return *ctx_; }
  qelto_tools_lib::Session& session() { return ctx_->session; }
  // A connection to the store the commands use.
  std::expected<qelto_tools_lib::store::Connection, std::string> open_store() {
    return qelto_tools_lib::store::open_store(ctx_->settings);
  }

  // The journal of steps under way lives in the state folder: one of this test process's own, never
  // the state of whoever runs the tests.
  static const std::string& use_private_state_folder() {
    static const std::string folder = [] {
      std::string dir = (std::filesystem::temp_directory_path() / "qelto-state.XXXXXX").string();
      if (::mkdtemp(dir.data()) == nullptr) std::abort();
      ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
      return dir;
    }();
    return folder;
  }

  // A user name (and so a table) no other test uses, with its table dropped.
  std::string unique_user(std::string_view base) {
    static std::atomic<int> n{0};
    std::string name =
        std::string(base) + "_" + std::to_string(::getpid()) + "_" + std::to_string(n.fetch_add(1));
    admin_->exec("DROP TABLE IF EXISTS " + admin_->ident(name));
    return name;
  }

  // The state a successful login leaves, without going through the login command.
  void signed_in_as(const std::string& user, const std::string& cookie) {
    session().user.replace(user);
    session().cookie.replace(cookie);
  }

  // Finds the fixture's commands, as the program's dispatcher does.
  auto lookup() {
    return [this](std::string_view name) { return table_->find(name); };
  }

  // Nobody signed in, or no cookie, as a fresh start has it: the same settings and run policy in
  // a context of its own (a session has no sign-out). Only while no command runs.
  void forget_user() { renew_context(std::nullopt, session().cookie.get()); }
  void forget_cookie() { renew_context(session().user.get(), std::nullopt); }
  void forget_session() { renew_context(std::nullopt, std::nullopt); }

  // Runs a command as the bridge would: argument extraction, then the command on this thread.
  qelto_tools_lib::CommandResult call(
      std::string_view name, const qelto_tools_lib::Json& args = qelto_tools_lib::Json::object()) {
    return table_->call(name, args);
  }

  void renew_context(std::optional<std::string> user, std::optional<std::string> cookie) {
    auto next = std::make_unique<qelto_tools_lib::commands::CommandContext>(ctx_->settings);
    next->runs = ctx_->runs;
    if (user) next->session.user.replace(*user);
    if (cookie) next->session.cookie.replace(*cookie);
    table_ = std::make_unique<qelto_tools_lib::commands::CommandTable>(*next);
    ctx_ = std::move(next);
  }

  std::unique_ptr<qelto::test::Standin> standin_;
  PgParams pg_;
  std::unique_ptr<PgAdmin> admin_;
  std::unique_ptr<qelto_tools_lib::commands::CommandContext> ctx_;
  std::unique_ptr<qelto_tools_lib::commands::CommandTable> table_;
};

}  // namespace qelto_test
