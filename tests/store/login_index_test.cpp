// The index on `time` at sign-in: a new user's table is made with it, and a table made before it
// gets it at the next sign-in, rows untouched.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/app_env.hpp"

namespace {

using qelto_tools_lib::Json;

constexpr const char* kPassword = "index-pass";

// Signs in two accounts through the application: one has no table yet, the other gets a table made
// by hand without the index.
class LoginIndexTest : public qelto_test::AppEnv {
 protected:
  // Reads members that are initialised after the base constructor, so it must not be needed before
  // SetUp.
  qelto::test::StandinConfig standin_config() override {
    qelto::test::StandinConfig c;
    c.accounts = {{fresh_, kPassword, "New"}, {existing_, kPassword, "Old"}};
    return c;
  }
  void SetUp() override {
    AppEnv::SetUp();
    for (const auto& name : {fresh_, existing_})
      admin_->exec("DROP TABLE IF EXISTS " + admin_->ident(name));
  }
  // Returns an empty string for no match and joins several with ';', so an exact comparison also
  // proves there is just one. The pattern wants "time" as the sole column, which leaves out the
  // primary key's index.
  std::string indexdef(const std::string& table) {
    return admin_
        ->scalar(
            "SELECT coalesce(string_agg(indexdef, ';'), '') FROM pg_indexes "
            "WHERE schemaname = 'public' AND tablename = $1 AND indexdef LIKE '%(\"time\")'",
            {table})
        .value_or("");
  }
  qelto_tools_lib::CommandResult login(const std::string& user) {
    return call("login", Json{{"username", user}, {"password", kPassword}});
  }

  // The process id keeps simultaneous runs on one server apart.
  const std::string fresh_ = "li_fresh_" + std::to_string(::getpid());
  const std::string existing_ = "li_old_" + std::to_string(::getpid());
};

TEST_F(LoginIndexTest, SignInMakesTheTimeIndexOfANewOrAnOlderTable) {
  auto first = login(fresh_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["message"], "用户 " + fresh_ + " 的表已创建");
  EXPECT_NE(indexdef(fresh_), "");

  admin_->exec("CREATE TABLE " + admin_->ident(existing_) +
               " (id serial PRIMARY KEY, code varchar(255), time timestamp without time zone, "
               "n2n varchar(255), q text, a text, isfeedback integer DEFAULT 0, "
               "isclose integer DEFAULT 0)");
  admin_->exec("INSERT INTO " + admin_->ident(existing_) +
               " (code, time, n2n, q, a, isfeedback, isclose) "
               "VALUES ('kept', '2026-03-04 05:06:07', 'n', 'q', NULL, 1, 0)");
  // Confirms the starting point, so the index found later must come from the sign-in.
  EXPECT_EQ(indexdef(existing_), "");
  auto again = login(existing_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["message"], "用户 " + existing_ + " 登录成功");
  EXPECT_EQ(indexdef(existing_), "CREATE INDEX " + existing_ + "_time_idx ON public." + existing_ +
                                     " USING btree (\"time\")");
  // concat_ws skips NULL, so seven columns give six parts; an answer turned into an empty string
  // would show as "q||1".
  EXPECT_EQ(
      admin_->scalar("SELECT concat_ws('|', code, time, n2n, q, a, isfeedback, isclose) FROM " +
                     admin_->ident(existing_)),
      "kept|2026-03-04 05:06:07|n|q|1|0");
}

}  // namespace
