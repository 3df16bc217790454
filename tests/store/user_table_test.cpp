#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "store/store_fixture.hpp"

namespace qelto_store_test {
namespace {

namespace store = qelto_tools_lib::store;
namespace commands = qelto_tools_lib::commands;

TEST(QuoteIdentifier, DoublesInnerDoubleQuotes) {
  EXPECT_EQ(store::quote_identifier("plain"), "\"plain\"");
  EXPECT_EQ(store::quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(store::quote_identifier("\"\""), "\"\"\"\"\"\"");
  EXPECT_EQ(store::quote_identifier(""), "\"\"");
}

std::string name_of_63_bytes() {
  std::string name = "ut63_";
  while (name.size() + 3 <= 63) name += "名";  // three bytes in UTF-8
  while (name.size() < 63) name += 'x';
  return name;
}

// Every name gets a table of exactly that name, the check finds exactly it, and nothing
// breaks out of the quoting to touch another table.
TEST_F(StoreTest, UnusualUserNamesGetTablesOfExactlyThatName) {
  const std::string victim = "ut_victim";
  drop_table(victim);
  admin_->exec("CREATE TABLE " + admin_->ident(victim) + " (v text)");
  admin_->exec("INSERT INTO " + admin_->ident(victim) + " VALUES ('intact')");

  const std::vector<std::string> names = {
      "UtCaseUser",  // and its lower-case twin: two tables
      "utcaseuser",
      "ut\"dq\"user",
      "ut'sq'user",
      "ut\"; DROP TABLE \"ut_victim\"; --",
      "ut'); DROP TABLE ut_victim; --",
      " ut spaced  name ",
      "ut用户甲",
      name_of_63_bytes(),
  };
  ASSERT_EQ(names.back().size(), 63u);
  for (const auto& name : names) drop_table(name);

  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto c = store::open_store();
    ASSERT_TRUE(c) << c.error();
    auto before = store::table_exists(*c, name);
    ASSERT_TRUE(before) << before.error();
    EXPECT_FALSE(*before);

    auto made = store::create_user_table(*c, name);
    ASSERT_TRUE(made) << made.error();
    auto after = store::table_exists(*c, name);
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(*after);
    EXPECT_EQ(admin_->scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND "
                             "tablename = $1",
                             {name}),
              "1");

    sign_in(name);
    auto inserted = commands::insert_workorder("code of " + name, "n2n", "q", "a");
    ASSERT_TRUE(inserted) << inserted.error();
    auto listed = commands::get_workorders("today");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ((*listed)["total"], 1);
    EXPECT_EQ((*listed)["orders"][0]["gdid"], "code of " + name);
  }

  // Each table holds only its own row, the twins included.
  for (const auto& name : names) {
    EXPECT_EQ(admin_->scalar("SELECT string_agg(code, ',') FROM " + admin_->ident(name)),
              "code of " + name);
  }
  EXPECT_EQ(admin_->scalar("SELECT string_agg(v, ',') FROM " + admin_->ident(victim)), "intact");
}

TEST_F(StoreTest, TableColumnsAreAsTheApplicationReadsThem) {
  const std::string user = "ut_columns";
  fresh_table(user);
  auto columns = admin_->query(
      "SELECT column_name, data_type, character_maximum_length, column_default, is_nullable "
      "FROM information_schema.columns WHERE table_schema = 'public' AND table_name = $1 "
      "ORDER BY ordinal_position",
      {user});
  using R = PgAdmin::Row;
  const std::vector<R> expected = {
      {"id", "integer", std::nullopt, "nextval('ut_columns_id_seq'::regclass)", "NO"},
      {"code", "character varying", "255", std::nullopt, "YES"},
      {"time", "timestamp without time zone", std::nullopt, std::nullopt, "YES"},
      {"n2n", "character varying", "255", std::nullopt, "YES"},
      {"q", "text", std::nullopt, std::nullopt, "YES"},
      {"a", "text", std::nullopt, std::nullopt, "YES"},
      {"isfeedback", "integer", std::nullopt, "0", "YES"},
      {"isclose", "integer", std::nullopt, "0", "YES"},
  };
  EXPECT_EQ(columns, expected);
  EXPECT_EQ(admin_->scalar("SELECT count(*) FROM pg_indexes WHERE tablename = $1", {user}), "1");
}

TEST_F(StoreTest, CreatingAnExistingTableFailsWithTheClientsMessage) {
  const std::string user = "ut_twice";
  fresh_table(user);
  auto c = store::open_store();
  ASSERT_TRUE(c) << c.error();
  auto again = store::create_user_table(*c, user);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("already exists"), std::string::npos) << again.error();
  EXPECT_FALSE(again.error().ends_with("\n"));
}

}  // namespace
}  // namespace qelto_store_test
