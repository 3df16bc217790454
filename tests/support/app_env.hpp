#pragma once

// Everything a command needs in a test: the stand-in service and AI endpoint on loopback (HTTP
// and HTTPS, test CA), the shared PostgreSQL cluster, the settings installed to reach both, and a
// fresh session. Header-only, since it uses the application's settings and session.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/command.hpp"
#include "session/session.hpp"
#include "settings/settings.hpp"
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
    install(settings_for_standin());
    qelto_tools_lib::COOKIE_STORAGE.clear_for_tests();
    qelto_tools_lib::USERNAME_STORAGE.clear_for_tests();
  }
  void TearDown() override {
    qelto_tools_lib::COOKIE_STORAGE.clear_for_tests();
    qelto_tools_lib::USERNAME_STORAGE.clear_for_tests();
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
  static void install(qelto_tools_lib::Settings s) {
    qelto_tools_lib::install_settings(std::move(s));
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
    qelto_tools_lib::USERNAME_STORAGE.replace(user);
    qelto_tools_lib::COOKIE_STORAGE.replace(cookie);
  }

  // Runs a command as the bridge would: argument extraction, then the command on this thread.
  static qelto_tools_lib::CommandResult call(
      std::string_view name, const qelto_tools_lib::Json& args = qelto_tools_lib::Json::object()) {
    return qelto_tools_lib::call_command(name, args);
  }

  std::unique_ptr<qelto::test::Standin> standin_;
  PgParams pg_;
  std::unique_ptr<PgAdmin> admin_;
};

}  // namespace qelto_test
