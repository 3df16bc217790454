#include <glib.h>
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
    auto c = open_store();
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
    auto inserted = commands::insert_workorder(ctx_, "code of " + name, "n2n", "q", "a");
    ASSERT_TRUE(inserted) << inserted.error();
    auto listed = commands::get_workorders(ctx_, "today");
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

// PostgreSQL would cut a longer name to its first 63 bytes without a word, so two such names
// would share a table. The store refuses them before any statement; a three-byte character that
// ends exactly at byte 63 still fits, one that passes it does not.
TEST_F(StoreTest, TableNamesPastSixtyThreeBytesAreRefused) {
  const std::string fits = std::string(60, 'w') + "名";       // 63 bytes
  const std::string straddles = std::string(61, 'w') + "名";  // 64 bytes, the character cut
  const std::string twin = straddles.substr(0, 63) + "x";     // shares its first 63 bytes
  ASSERT_EQ(fits.size(), 63u);
  ASSERT_EQ(straddles.size(), 64u);
  EXPECT_TRUE(store::user_name_fits_table(fits));
  EXPECT_FALSE(store::user_name_fits_table(straddles));
  EXPECT_EQ(store::user_table("a\"b"), "public.\"a\"\"b\"");

  drop_table(fits);
  auto c = open_store();
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(store::create_user_table(*c, fits));
  for (const std::string& name : {straddles, twin}) {
    auto exists = store::table_exists(*c, name);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error(), store::USER_NAME_TOO_LONG);
    auto made = store::create_user_table(*c, name);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), store::USER_NAME_TOO_LONG);
    auto inserted = store::insert_work_order(*c, name, "code", "n2n", "q", "a");
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error(), store::USER_NAME_TOO_LONG);
    auto listed = store::list_work_orders(*c, name, store::Range::Month);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), store::USER_NAME_TOO_LONG);
    EXPECT_FALSE(store::mark_closed(*c, name, "code"));
    EXPECT_FALSE(store::select_today_unhandled(*c, name));
  }
  EXPECT_EQ(admin_->scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND "
                           "tablename LIKE 'www%'"),
            "1");
}

// A schema named after the store role comes first on the default search_path ("$user",
// public); a table of the user's name in it must not stand in for the user's own table. This
// runs in a cluster of its own: such a schema would take the unqualified tables of every other
// suite sharing the cluster.
TEST(StoreSearchPath, ASchemaNamedAfterTheRoleDoesNotTakeTheTable) {
  qelto_test::PrivateCluster cluster;
  const auto& p = cluster.params();
  PgAdmin admin(p);
  const std::string user = "ut_schema_user";
  admin.exec("CREATE SCHEMA " + admin.ident(p.user));
  admin.exec("CREATE TABLE " + admin.ident(p.user) + "." + admin.ident(user) +
             " (code varchar(255), time timestamp, n2n varchar(255), q text, a text, "
             "isfeedback integer DEFAULT 0, isclose integer DEFAULT 0)");
  admin.exec("INSERT INTO " + admin.ident(p.user) + "." + admin.ident(user) +
             " (code, time, n2n, q, a) VALUES ('planted', LOCALTIMESTAMP, 'n', 'q', 'a')");

  qelto_tools_lib::Settings s;
  p.apply_to(s);
  auto c = store::open_store(s);
  ASSERT_TRUE(c) << c.error();
  auto exists = store::table_exists(*c, user);
  ASSERT_TRUE(exists) << exists.error();
  EXPECT_FALSE(*exists);
  ASSERT_TRUE(store::create_user_table(*c, user));
  ASSERT_TRUE(store::insert_work_order(*c, user, "mine", "n2n", "q", "a"));
  ASSERT_TRUE(store::mark_fed_back(*c, user, "planted"));
  auto listed = store::list_work_orders(*c, user, store::Range::Today);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].gdid, "mine");
  auto text = store::read_handling_text(*c, user, "planted");
  EXPECT_FALSE(text);

  EXPECT_EQ(admin.scalar("SELECT string_agg(code || ':' || isfeedback, ',') FROM public." +
                         admin.ident(user)),
            "mine:0");
  EXPECT_EQ(admin.scalar("SELECT string_agg(code || ':' || isfeedback, ',') FROM " +
                         admin.ident(p.user) + "." + admin.ident(user)),
            "planted:0");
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
  // The primary key's and the one on time.
  EXPECT_EQ(admin_->query("SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' "
                          "AND tablename = $1 ORDER BY indexname",
                          {user}),
            (std::vector<PgAdmin::Row>{
                {"ut_columns_pkey",
                 "CREATE UNIQUE INDEX ut_columns_pkey ON public.ut_columns USING btree (id)"},
                {"ut_columns_time_idx",
                 "CREATE INDEX ut_columns_time_idx ON public.ut_columns USING btree (\"time\")"},
            }));
}

// The indexes on `time` of a table: name and definition.
std::vector<PgAdmin::Row> time_indexes(PgAdmin& admin, const std::string& table) {
  return admin.query(
      "SELECT i.relname, pg_get_indexdef(i.oid) FROM pg_index x "
      "JOIN pg_class i ON i.oid = x.indexrelid JOIN pg_class t ON t.oid = x.indrelid "
      "JOIN pg_namespace n ON n.oid = t.relnamespace JOIN pg_attribute a "
      "ON a.attrelid = t.oid AND a.attnum = x.indkey[0] "
      "WHERE n.nspname = 'public' AND t.relname = $1 AND a.attname = 'time'",
      {table});
}

// A table made before the index (or from outside) gets it, with its rows as they were; asking
// again changes nothing.
TEST_F(StoreTest, AnExistingTableGetsTheTimeIndexAndKeepsItsRows) {
  const std::string user = "ut_before_index";
  drop_table(user);
  admin_->exec("CREATE TABLE " + admin_->ident(user) +
               " (id serial PRIMARY KEY, code varchar(255), time timestamp without time zone, "
               "n2n varchar(255), q text, a text, isfeedback integer DEFAULT 0, "
               "isclose integer DEFAULT 0)");
  for (int i = 0; i < 50; ++i)
    put_row(user, "GD" + std::to_string(i), "LOCALTIMESTAMP", "a", i % 2);
  put_row(user, "no time", "NULL", std::nullopt);
  const std::string rows_sql =
      "SELECT string_agg(concat_ws('|', id, code, time, n2n, q, a, "
      "isfeedback, isclose), ',' ORDER BY id) FROM " +
      admin_->ident(user);
  const auto before = admin_->scalar(rows_sql);
  ASSERT_EQ(time_indexes(*admin_, user), std::vector<PgAdmin::Row>{});

  auto c = open_store();
  ASSERT_TRUE(c) << c.error();
  for (int round = 0; round < 2; ++round) {
    auto made = store::ensure_time_index(*c, user);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(time_indexes(*admin_, user),
              (std::vector<PgAdmin::Row>{
                  {"ut_before_index_time_idx",
                   "CREATE INDEX ut_before_index_time_idx ON public.ut_before_index USING btree "
                   "(\"time\")"}}));
  }
  EXPECT_EQ(admin_->scalar(rows_sql), before);
  EXPECT_EQ(store::ensure_time_index(*c, std::string(64, 'u')).error(), store::USER_NAME_TOO_LONG);
}

// Names too long for "_time_idx" keep whole characters and a hash of the whole name: two such
// names that share their first 60 bytes still get an index each, under a name of at most 63
// bytes that PostgreSQL keeps as it is.
TEST_F(StoreTest, LongUserNamesGetTimeIndexesOfTheirOwn) {
  EXPECT_EQ(store::time_index_name("alice"), "alice_time_idx");
  EXPECT_EQ(store::time_index_name(std::string(54, 'n')), std::string(54, 'n') + "_time_idx");
  const std::string a = std::string(56, 'l') + "名名x";  // 63 bytes
  const std::string b = std::string(56, 'l') + "名名y";
  const std::string quoted = std::string(50, 'q') + "\"; x\"\"";
  ASSERT_EQ(a.size(), 63u);
  for (const std::string& name : {a, b, quoted}) {
    SCOPED_TRACE(name);
    const std::string index = store::time_index_name(name);
    EXPECT_LE(index.size(), store::MAX_TABLE_NAME_BYTES);
    EXPECT_TRUE(index.ends_with("_time_idx"));
    EXPECT_TRUE(g_utf8_validate(index.data(), static_cast<gssize>(index.size()), nullptr));
    fresh_table(name);
    const auto found = time_indexes(*admin_, name);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0][0], index);
  }
  EXPECT_NE(store::time_index_name(a), store::time_index_name(b));
}

TEST_F(StoreTest, CreatingAnExistingTableFailsWithTheClientsMessage) {
  const std::string user = "ut_twice";
  fresh_table(user);
  auto c = open_store();
  ASSERT_TRUE(c) << c.error();
  auto again = store::create_user_table(*c, user);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("already exists"), std::string::npos) << again.error();
  EXPECT_FALSE(again.error().ends_with("\n"));
}

}  // namespace
}  // namespace qelto_store_test
