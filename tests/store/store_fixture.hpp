#pragma once

// Shared set-up of the store suites: the test's own command context, whose settings point at the
// test cluster and where nobody is signed in at first, and a direct connection that writes rows
// behind the application's back.

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "commands/context.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"
#include "support/pg_cluster.hpp"

namespace qelto_store_test {

using qelto_test::PgAdmin;

// Chosen times, as SQL expressions on the server's clock (Asia/Shanghai wall clock).
inline const std::string TODAY_START = "date_trunc('day', now() AT TIME ZONE 'Asia/Shanghai')";
inline const std::string MONTH_START = "date_trunc('month', now() AT TIME ZONE 'Asia/Shanghai')";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    params_ = qelto_test::shared_cluster();
    use_store(params_);
    admin_ = std::make_unique<PgAdmin>(params_);
  }

  void use_store(const qelto_test::PgParams& p) {
    qelto_tools_lib::Settings s;
    p.apply_to(s);
    ctx_.settings = s;
  }
  void sign_in(const std::string& user) { ctx_.session.user.replace(user); }
  // A connection to the store the commands use.
  std::expected<qelto_tools_lib::store::Connection, std::string> open_store() {
    return qelto_tools_lib::store::open_store(ctx_.settings);
  }

  void drop_table(const std::string& user) {
    admin_->exec("DROP TABLE IF EXISTS " + admin_->ident(user));
  }
  // An empty table for `user`, made by the store itself.
  void fresh_table(const std::string& user) {
    drop_table(user);
    auto c = open_store();
    ASSERT_TRUE(c) << c.error();
    auto made = qelto_tools_lib::store::create_user_table(*c, user);
    ASSERT_TRUE(made) << made.error();
  }
  // One row written straight into the table, at a time given as an SQL expression.
  void put_row(const std::string& user, const std::string& code, const std::string& time_sql,
               PgAdmin::Value a = "handled", int isfeedback = 0, int isclose = 0) {
    admin_->exec("INSERT INTO " + admin_->ident(user) +
                     " (code, time, n2n, q, a, isfeedback, isclose) VALUES ($1, " + time_sql +
                     ", 'N2N', 'Q', $2, $3, $4)",
                 {code, a, std::to_string(isfeedback), std::to_string(isclose)});
  }

  qelto_test::PgParams params_;
  std::unique_ptr<PgAdmin> admin_;
  qelto_tools_lib::commands::CommandContext ctx_{qelto_tools_lib::Settings{}};
};

}  // namespace qelto_store_test
