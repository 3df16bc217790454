// Saving settings and reading them back at the next start, against a real Secret Service
// (gnome-keyring-daemon on a private session bus), a bus without one, and no bus at all. CTest
// runs each case through tests/support/secret-service.sh, which starts what the suite's name asks
// for with private HOME and XDG folders; run directly, the cases skip rather than touch the
// keyring of whoever runs them.

#include "settings/keyring.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/command.hpp"
#include "commands/command_table.hpp"
#include "commands/context.hpp"
#include "owned/owned.hpp"
#include "settings/settings.hpp"

namespace {

namespace fs = std::filesystem;
using qelto_tools_lib::CommandResult;
using qelto_tools_lib::Json;
using qelto_tools_lib::Settings;
using qelto_tools_lib::SettingSource;
using Env = std::map<std::string, std::string>;

// Canary secrets: they may be in the keyring (or, without one, in the settings file) and nowhere
// else.
constexpr const char* kDbCanary = "canary-db-7f3a9c51";
// Differs from the database canary, so a failed search tells which of the two secrets leaked.
constexpr const char* kAiCanary = "canary-ai-Q9x2LmT4";

// One item of the keyring as another program would see it.
struct Item {
  std::string label;
  std::string secret;
  std::map<std::string, std::string> attributes;
};

// Asks libsecret directly instead of going through the settings code, so a mistake in how items
// are written cannot be hidden by the same mistake in reading them. The search matches on two
// attributes and returns each hit, so a duplicate item shows up as a second entry.
std::vector<Item> keyring_items(const std::string& key) {
  // The table is made without free functions and merely borrows its keys and values. The
  // const_casts satisfy the C interface, and key has to outlive the search, which it does as the
  // caller's argument.
  const qelto::owned<GHashTable, g_hash_table_unref> attributes(
      g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("application"),
                      const_cast<char*>("qelto_tools"));
  g_hash_table_insert(attributes.get(), const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  GError* raw = nullptr;
  GList* found = secret_service_search_sync(
      nullptr, nullptr, attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &raw);
  const qelto::owned<GError, g_error_free> error(raw);
  // The message is read just when the check fails, so error is not null at that point.
  EXPECT_FALSE(error) << error->message;
  std::vector<Item> items;
  for (GList* i = found; i != nullptr; i = i->next) {
    auto* item = static_cast<SecretItem*>(i->data);
    Item out;
    const qelto::owned<gchar, g_free> label(secret_item_get_label(item));
    out.label = label.get();
    const qelto::owned<SecretValue, secret_value_unref> value(secret_item_get_secret(item));
    // There is no value when the secret was not loaded, as with a locked item. The field then
    // stays empty and the item is still listed.
    if (value) out.secret = secret_value_get_text(value.get());
    const qelto::owned<GHashTable, g_hash_table_unref> attrs(secret_item_get_attributes(item));
    GHashTableIter it;
    gpointer k = nullptr;
    gpointer v = nullptr;
    g_hash_table_iter_init(&it, attrs.get());
    while (g_hash_table_iter_next(&it, &k, &v)) {
      // Key and value belong to the attribute table, which is released at the end of this round,
      // so they are copied into strings here.
      out.attributes[static_cast<const char*>(k)] = static_cast<const char*>(v);
    }
    items.push_back(std::move(out));
  }
  // Frees the list and drops the reference on each item. This has to come after the loop, which
  // reads from them.
  g_list_free_full(found, g_object_unref);
  return items;
}

// Locks the collections through the same service the program uses. They must be loaded with the
// service, because otherwise the list could be empty and nothing would be locked.
void lock_keyring() {
  GError* raw = nullptr;
  const qelto::owned<SecretService, g_object_unref> service(
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &raw));
  ASSERT_TRUE(service) << raw->message;
  GList* collections = secret_service_get_collections(service.get());
  secret_service_lock_sync(service.get(), collections, nullptr, nullptr, &raw);
  g_list_free_full(collections, g_object_unref);
  // The error gets its owner after the last call that may set it. In the earlier check
  // raw->message is read just when no service came back.
  const qelto::owned<GError, g_error_free> error(raw);
  ASSERT_FALSE(error) << error->message;
}

// A file that does not exist reads as an empty string. Binary mode keeps the bytes as they are, so
// a before and after comparison is exact.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Plays the life of the program around saved settings: start() loads file, keyring and environment
// and puts the result in force, save() goes through the command table, and another start() shows
// what was kept. The folder and the keyring carry state from one start to the next, while the
// context is replaced each time. A derived suite names the surroundings it needs through mode().
class SavedSettings : public ::testing::Test {
 protected:
  // The mode of tests/support/secret-service.sh that the suite needs.
  virtual const char* mode() const = 0;

  void SetUp() override {
    // The variable has to name exactly the mode this suite wants. Otherwise the test is skipped
    // before any folder is made or the keyring is touched, and dir_ stays empty.
    const char* m = std::getenv("QELTO_TEST_SECRET_SERVICE");
    if (m == nullptr || std::string_view(m) != mode()) {
      GTEST_SKIP() << "needs tests/support/secret-service.sh in mode " << mode()
                   << " (ctest runs it so)";
    }
    // The process id separates test programs running side by side, and the counter separates tests
    // within one program.
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() /
           ("qelto-keyring-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir_);
    // The folder is passed in this map and not through the process environment. file_ below must
    // follow the layout that load_settings derives from it, or the tests would look at a different
    // file.
    env_ = {{"XDG_CONFIG_HOME", dir_.string()}};
    file_ = dir_ / "qelto_tools" / "settings.toml";
    if (std::string_view(mode()) == "keyring") {
      // Items in the keyring do not go away with the temporary folder, so a secret left by an
      // earlier test on the same session would otherwise be found here.
      for (const char* key : {"db_password", "ai_api_key"}) {
        ASSERT_TRUE(qelto_tools_lib::keyring::clear(key, std::chrono::seconds(10)));
      }
    }
    // Gives save() and get_settings() a table to call even before the first start().
    put_in_force(Settings{});
  }
  void TearDown() override {
    // dir_ is still empty when SetUp skipped the test, and then there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A context of its own for these settings, as a fresh start has it: nothing saved yet.
  void put_in_force(const Settings& s) {
    // The table is built on the new context, whose address does not change when the pointer is
    // moved. Order matters: assigning table_ first destroys the old table while its old context is
    // still alive. Replacing ctx_ first would leave that table referring to a destroyed object.
    auto next = std::make_unique<qelto_tools_lib::commands::CommandContext>(s);
    table_ = std::make_unique<qelto_tools_lib::commands::CommandTable>(*next);
    ctx_ = std::move(next);
  }

  // Start-up as the program does it (file, keyring, environment), the result put in force.
  Settings start(const Env& extra = {}) {
    Env env = env_;
    // insert does not replace existing keys, so extra variables cannot redirect XDG_CONFIG_HOME
    // away from the test's folder.
    env.insert(extra.begin(), extra.end());
    auto s = qelto_tools_lib::load_settings(env, qelto_tools_lib::keyring::read_at_startup);
    if (!s) {
      ADD_FAILURE() << s.error();
      // Returns before put_in_force, so after a failed load the previous settings remain in force.
      return {};
    }
    put_in_force(*s);
    return *s;
  }
  // What the next start would read from the file alone.
  Settings file_only() {
    // No keyring reader is passed, so a secret appears in the result just when the file itself
    // holds it. The settings in force are left alone.
    auto s = qelto_tools_lib::load_settings(env_);
    if (!s) ADD_FAILURE() << s.error();
    return s.value_or(Settings{});
  }

  // Takes the path of the real command, so checking, merging with what is stored and writing are
  // covered together. Keys missing from values are kept, and clear lists the keys to remove.
  CommandResult save(const Json& values, const std::vector<std::string>& clear = {}) {
    return table_->call("save_settings", Json{{"values", values}, {"clear", clear}});
  }
  Json get_settings() {
    auto r = table_->call("get_settings", Json::object());
    EXPECT_TRUE(r) << r.error();
    // Puts the canary check on each read of the view, so a test that looks at some other key still
    // notices a secret in the answer.
    expect_no_canary(r ? r->dump() : "");
    return r.value_or(Json());
  }
  static Json key_of(const Json& answer, std::string_view key) {
    for (const auto& k : answer["keys"]) {
      if (k["key"] == key) return k;
    }
    ADD_FAILURE() << "no key " << key;
    return {};
  }
  static void expect_no_canary(const std::string& text) {
    EXPECT_EQ(text.find(kDbCanary), std::string::npos) << text;
    EXPECT_EQ(text.find(kAiCanary), std::string::npos) << text;
  }
  mode_t file_mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(file_.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well, so a comparison with 0600 is exact and
    // not limited to the nine permission bits.
    return st.st_mode & 07777;
  }
  // Replaces the whole file, and makes the folder first because before the first save it may not
  // exist. The mode is set to owner-only, the same that a save is expected to give.
  void write_file(const std::string& content) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_) << content;
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
  }

  // A whole form, filled in as a user would from empty.
  static Json full_form() {
    // The values are deliberately untidy: spaces around the host, numbers given as text, and a
    // list with a padded and an empty entry. expect_full_form_values states the tidy result, so
    // the two must be changed together.
    return Json{{"service_host", " svc.example:8443 "},
                {"db_host", "db.example"},
                {"db_port", "6543"},
                {"db_user", "u1"},
                {"db_password", kDbCanary},
                {"db_name", "n1"},
                {"ai_host", "ai.example"},
                {"ai_api_key", kAiCanary},
                {"ai_model", "m1"},
                {"ca_file", "/etc/qelto/ca.pem"},
                {"connect_to", Json::array({"a:1:b:2", " c:3:d:4 ", ""})},
                {"http_connect_timeout", "5"},
                {"http_stall_timeout", "0"},
                {"db_connect_timeout", 7}};
  }
  // The counterpart of full_form: "6543" has become the number 6543, " c:3:d:4 " has lost its
  // spaces and the empty entry is gone. "0" is kept as a valid timeout. The two secrets are left
  // to the callers, because where they end up depends on the mode.
  static void expect_full_form_values(const Settings& s) {
    EXPECT_EQ(s.service_host, "svc.example:8443");
    EXPECT_EQ(s.db_host, "db.example");
    EXPECT_EQ(s.db_port, 6543);
    EXPECT_EQ(s.db_user, "u1");
    EXPECT_EQ(s.db_name, "n1");
    EXPECT_EQ(s.ai_host, "ai.example");
    EXPECT_EQ(s.ai_model, "m1");
    EXPECT_EQ(s.ca_file, "/etc/qelto/ca.pem");
    EXPECT_EQ(s.connect_to, (std::vector<std::string>{"a:1:b:2", "c:3:d:4"}));
    EXPECT_EQ(s.http_connect_timeout, 5);
    EXPECT_EQ(s.http_stall_timeout, 0);
    EXPECT_EQ(s.db_connect_timeout, 7);
  }

  fs::path dir_;
  fs::path file_;
  Env env_;
  std::unique_ptr<qelto_tools_lib::commands::CommandContext> ctx_;
  std::unique_ptr<qelto_tools_lib::commands::CommandTable> table_;
};

// This mode also makes SetUp clear the two secrets from the keyring, a step the other two suites
// skip.
class WithSecretService : public SavedSettings {
  const char* mode() const override { return "keyring"; }
};
class WithoutSecretService : public SavedSettings {
  const char* mode() const override { return "bus"; }
};
class WithoutSessionBus : public SavedSettings {
  const char* mode() const override { return "none"; }
};

TEST_F(WithSecretService, SecretsGoToTheKeyringTheRestToAnOwnerOnlyFileReadBackAtTheNextStart) {
  start();
  auto saved = save(full_form());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["secrets_in_file"], false);
  expect_no_canary(saved->dump());

  EXPECT_EQ(file_mode(), 0600u);
  // Compares the full permission set, so the folder must be open to its owner and to nobody else.
  EXPECT_EQ(fs::status(file_.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  expect_no_canary(read_file(file_));
  const Settings from_file = file_only();
  expect_full_form_values(from_file);
  // With the keyring left out the password is empty, which shows that the file does not hold it in
  // some other spelling either.
  EXPECT_EQ(from_file.db_password, "");
  EXPECT_EQ(from_file.source("db_port"), SettingSource::File);

  for (const auto& [key, secret] :
       std::map<std::string, std::string>{{"db_password", kDbCanary}, {"ai_api_key", kAiCanary}}) {
    const auto items = keyring_items(key);
    // Exactly one item per key. A second one would leave it open which secret the next start picks
    // up.
    ASSERT_EQ(items.size(), 1u) << key;
    EXPECT_EQ(items[0].label, "qelto_tools " + key);
    EXPECT_EQ(items[0].secret, secret);
    EXPECT_EQ(items[0].attributes.at("application"), "qelto_tools");
    EXPECT_EQ(items[0].attributes.at("key"), key);
  }

  // Before the restart the values in force stay; the view shows what was saved.
  EXPECT_EQ(ctx_->settings.db_password, "");
  // The view describes the saved state, not the running one: the password counts as set, with the
  // keyring as its source, and pending marks that it differs from what is in force. A secret has
  // no "value" field at all, just the "set" flag.
  const Json view = get_settings();
  EXPECT_EQ(view["restart_pending"], true);
  EXPECT_EQ(key_of(view, "db_password")["set"], true);
  EXPECT_EQ(key_of(view, "db_password")["source"], "keyring");
  EXPECT_EQ(key_of(view, "db_password")["pending"], true);
  EXPECT_FALSE(key_of(view, "db_password").contains("value"));
  EXPECT_EQ(key_of(view, "db_port")["value"], 6543);
  EXPECT_EQ(key_of(view, "db_port")["source"], "file");

  // The next start reads the keyring.
  ::testing::internal::CaptureStderr();
  const Settings restarted = start();
  // A start that finds its secrets must print nothing, so a message on stderr remains a sign of
  // trouble.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  expect_full_form_values(restarted);
  EXPECT_EQ(restarted.db_password, kDbCanary);
  EXPECT_EQ(restarted.ai_api_key, kAiCanary);
  EXPECT_EQ(restarted.source("db_password"), SettingSource::Keyring);
  EXPECT_EQ(key_of(get_settings(), "ai_api_key")["pending"], false);

  // Saving again with the secret fields left empty keeps both.
  ASSERT_TRUE(save(Json{{"ai_model", "m2"}}));
  // The save before this named neither secret. If a missing field were treated as empty, the
  // password would be gone after this start.
  EXPECT_EQ(start().db_password, kDbCanary);
  EXPECT_EQ(ctx_->settings.ai_model, "m2");
}

// Each item names the address its secret was saved for; saving a new address without the secret
// is refused with the text that asks for it, and typing it rebinds the one item.
TEST_F(WithSecretService, SecretsAreBoundToTheAddressTheyWereSavedFor) {
  start();
  ASSERT_TRUE(save(full_form()));
  // The binding is built from the saved values: user, host, port and database name for the
  // password, and just the host for the API key. It holds no secret itself.
  EXPECT_EQ(keyring_items("db_password").at(0).attributes.at("saved_for"),
            "postgresql://u1@db.example:6543/n1");
  EXPECT_EQ(keyring_items("ai_api_key").at(0).attributes.at("saved_for"), "https://ai.example");
  start();
  const std::string before = read_file(file_);

  // Changes both addresses without either secret. The two complaints come back in one text, and
  // the save is refused as a whole, so the file compares equal afterwards.
  auto moved = save(Json{{"db_host", "db2.example"}, {"ai_host", "ai2.example"}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "数据库地址已更改，请重新输入密码；AI 地址已更改，请重新输入 API 密钥");
  EXPECT_EQ(read_file(file_), before);

  ASSERT_TRUE(save(Json{{"db_host", "db2.example"}, {"db_password", "typed-again"}}));
  const auto items = keyring_items("db_password");
  // Typing the password again replaces the item. Had the new address been treated as a new entry,
  // there would be two.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "typed-again");
  EXPECT_EQ(items[0].attributes.at("saved_for"), "postgresql://u1@db2.example:6543/n1");
  const Settings next = start();
  EXPECT_EQ(next.saved_for.at("db_password"), "postgresql://u1@db2.example:6543/n1");
  // The save just before named neither the AI host nor its key, so that binding has to stay as it
  // was.
  EXPECT_EQ(next.saved_for.at("ai_api_key"), "https://ai.example");
}

TEST_F(WithSecretService, KeptSecretsMoveOutOfTheFileClearedOnesGoDefaultsAreLeftOut) {
  // Starts with the password as plain text in the file, as it would be after a save without a
  // keyring.
  write_file(std::string("db_password = \"") + kDbCanary + "\"\nai_model = \"m-file\"\n");
  EXPECT_EQ(start().source("db_password"), SettingSource::File);

  // An empty save is enough to move the secret: it leaves the file, becomes the one keyring item,
  // and the next start reports the keyring as its source. The other file value, ai_model, is kept.
  ASSERT_TRUE(save(Json::object()));
  expect_no_canary(read_file(file_));
  EXPECT_EQ(file_only().ai_model, "m-file");
  ASSERT_EQ(keyring_items("db_password").size(), 1u);
  EXPECT_EQ(start().source("db_password"), SettingSource::Keyring);

  // The model given here equals the built-in default. The next start therefore reports its source
  // as Default, and the file no longer mentions the key.
  ASSERT_TRUE(save(Json{{"ai_model", "gemini-2.5-flash"}}, {"db_password"}));
  EXPECT_TRUE(keyring_items("db_password").empty());
  EXPECT_EQ(key_of(get_settings(), "db_password")["set"], false);
  const Settings next = start();
  EXPECT_EQ(next.db_password, "");
  EXPECT_EQ(next.source("ai_model"), SettingSource::Default);
  EXPECT_EQ(read_file(file_).find("ai_model"), std::string::npos);

  // A new value typed after 清除 replaces.
  ASSERT_TRUE(save(Json{{"db_password", "second"}}, {"db_password"}));
  // The same key was both cleared and given a value in one save. The typed value wins, so clearing
  // must not be applied after storing.
  EXPECT_EQ(start().db_password, "second");
}

// A key set by the environment is left out of saving altogether, neither checked nor written. That
// is why "not a port" does not fail the save, the file keeps "file-db" and no keyring item appears
// for the typed API key. The model, which the environment does not set, is saved as usual.
TEST_F(WithSecretService, EnvironmentValuesWinAreShownAsSuchAndAreNeverWritten) {
  write_file("db_host = \"file-db\"\n");
  start({{"QELTO_TOOLS_DB_HOST", "env-db"},
         {"QELTO_TOOLS_AI_API_KEY", kAiCanary},
         {"QELTO_TOOLS_DB_PORT", "7000"}});
  const Json view = get_settings();
  EXPECT_EQ(key_of(view, "db_host")["value"], "env-db");
  EXPECT_EQ(key_of(view, "db_host")["source"], "environment");
  EXPECT_EQ(key_of(view, "db_host")["env"], "QELTO_TOOLS_DB_HOST");
  EXPECT_EQ(key_of(view, "ai_api_key")["source"], "environment");
  EXPECT_EQ(key_of(view, "ai_api_key")["set"], true);

  ASSERT_TRUE(save(Json{{"db_host", "form-db"},
                        {"db_port", "not a port"},
                        {"ai_api_key", "typed"},
                        {"ai_model", "m2"}}));
  const Settings from_file = file_only();
  EXPECT_EQ(from_file.db_host, "file-db");
  EXPECT_EQ(from_file.source("db_port"), SettingSource::Default);
  EXPECT_EQ(from_file.ai_model, "m2");
  expect_no_canary(read_file(file_));
  EXPECT_TRUE(keyring_items("ai_api_key").empty());
  EXPECT_EQ(key_of(get_settings(), "db_host")["source"], "environment");
}

TEST_F(WithSecretService, ALockedKeyringLeavesSecretsUnsetAndRefusesToStore) {
  start();
  ASSERT_TRUE(save(Json{{"db_password", kDbCanary}, {"db_host", "db-1"}}));
  const std::string before = read_file(file_);
  // Locked after the save, because a locked keyring would have refused to store the password in
  // the first place.
  lock_keyring();

  ::testing::internal::CaptureStderr();
  // A locked keyring does not stop the start: the host still comes from the file and just the
  // secret stays unset. The message names the setting that is affected, never its value.
  const Settings locked = start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(locked.db_password, "");
  EXPECT_EQ(locked.db_host, "db-1");
  EXPECT_EQ(err, "keyring: locked, so these settings stay unset: db_password\n");

  // One refused secret fails the whole save, so db-2 does not reach the file even though it could
  // have been written. Otherwise the new address would stand beside a password that was not
  // stored.
  auto refused = save(Json{{"db_password", "new-one"}, {"db_host", "db-2"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().starts_with("保存设置失败: cannot store db_password in the keyring: "))
      << refused.error();
  EXPECT_EQ(refused.error().find("new-one"), std::string::npos);
  EXPECT_EQ(read_file(file_), before);
}

TEST_F(WithoutSecretService, SecretsFallBackToTheOwnerOnlyFileAndTheViewIsTold) {
  ::testing::internal::CaptureStderr();
  start();
  auto saved = save(full_form());
  ASSERT_TRUE(saved) << saved.error();
  // This flag is how the caller learns that the secrets are in the file, which makes the
  // owner-only mode checked below matter all the more.
  EXPECT_EQ((*saved)["secrets_in_file"], true);
  expect_no_canary(saved->dump());
  EXPECT_EQ(file_mode(), 0600u);

  const Settings restarted = start();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no Secret Service is not an error
  expect_full_form_values(restarted);
  EXPECT_EQ(restarted.db_password, kDbCanary);
  EXPECT_EQ(restarted.source("ai_api_key"), SettingSource::File);
  EXPECT_EQ(key_of(get_settings(), "ai_api_key")["source"], "file");

  ASSERT_TRUE(save(Json::object(), {"ai_api_key"}));
  // Clearing one secret rewrites the file without it and leaves the other in place, which the two
  // searches check separately.
  const std::string text = read_file(file_);
  EXPECT_EQ(text.find(kAiCanary), std::string::npos) << text;
  EXPECT_NE(text.find(kDbCanary), std::string::npos);
}

// Without a keyring the file keeps the bindings in a [saved_for] table, read at the next start.
TEST_F(WithoutSecretService, TheFileKeepsTheAddressesItsSecretsWereSavedFor) {
  start();
  ASSERT_TRUE(save(full_form()));
  const std::string text = read_file(file_);
  EXPECT_NE(text.find("[saved_for]"), std::string::npos) << text;
  const Settings restarted = start();
  EXPECT_EQ(restarted.saved_for.at("db_password"), "postgresql://u1@db.example:6543/n1");
  EXPECT_EQ(restarted.saved_for.at("ai_api_key"), "https://ai.example");

  // The binding works the same way without a keyring: a new host alone is refused, and the host
  // together with the key is accepted and recorded under the new address.
  auto moved = save(Json{{"ai_host", "ai2.example"}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "AI 地址已更改，请重新输入 API 密钥");
  ASSERT_TRUE(save(Json{{"ai_host", "ai2.example"}, {"ai_api_key", "typed-again"}}));
  EXPECT_EQ(start().saved_for.at("ai_api_key"), "https://ai2.example");
  // Cleared, a secret leaves its binding behind too.
  ASSERT_TRUE(save(Json::object(), {"ai_api_key"}));
  // A binding left behind would claim an address for a secret that no longer exists.
  EXPECT_FALSE(start().saved_for.contains("ai_api_key"));
}

// No bus at all must behave like a bus without the service: the save succeeds, reports that the
// secret is in the file, and nothing is printed.
TEST_F(WithoutSessionBus, SecretsFallBackToTheOwnerOnlyFile) {
  ::testing::internal::CaptureStderr();
  start();
  auto saved = save(Json{{"db_password", kDbCanary}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["secrets_in_file"], true);
  EXPECT_EQ(file_mode(), 0600u);
  EXPECT_EQ(start().db_password, kDbCanary);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(WithoutSessionBus, BadValuesAreRefusedWithTextsNamingTheFieldAndNothingIsWritten) {
  start();
  // The ports 0 and 65536 lie just outside the valid 1 to 65535, and -1 lies just below the lowest
  // timeout. A fraction such as 1.5 is refused as well, not rounded. The last case has two bad
  // fields, and the error joins both texts instead of stopping at the first. The common prefix is
  // added in the loop.
  struct Case {
    Json values;
    std::string error;
  } cases[] = {
      {{{"db_port", "0"}}, "端口必须是 1 到 65535 之间的整数"},
      {{{"db_port", "65536"}}, "端口必须是 1 到 65535 之间的整数"},
      {{{"db_port", "54x"}}, "端口必须是 1 到 65535 之间的整数"},
      {{{"db_port", ""}}, "端口必须是 1 到 65535 之间的整数"},
      {{{"service_host", "https://svc.example"}},
       "服务地址只能填写主机名（可带 :端口），不能包含协议或路径"},
      {{{"ai_host", "ai.example/v1"}}, "AI 地址只能填写主机名（可带 :端口），不能包含协议或路径"},
      {{{"db_host", "postgres://db"}},
       "数据库地址只能填写主机名或 IP 地址，不能包含协议或路径（或 Unix 套接字目录的绝对路径）"},
      {{{"http_connect_timeout", "-1"}}, "HTTP 连接超时（秒）必须是 0 到 86400 之间的整数（秒）"},
      {{{"db_connect_timeout", 1.5}}, "数据库连接超时（秒）必须是 0 到 86400 之间的整数（秒）"},
      {{{"connect_to", Json::array({5})}}, "连接映射必须是文本列表"},
      {{{"db_password", 5}}, "密码必须是文本"},
      {{{"db_port", "0"}, {"http_stall_timeout", "x"}},
       "端口必须是 1 到 65535 之间的整数；HTTP 停滞超时（秒）必须是 0 到 86400 之间的整数（秒）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.dump());
    auto r = save(c.values);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "设置有误: " + c.error);
  }
  // Checked after the whole table, so none of the refused saves may have left even an empty file.
  EXPECT_FALSE(fs::exists(file_));

  // A Unix-socket folder is a valid database address.
  ASSERT_TRUE(save(Json{{"db_host", "/var/run/postgresql"}}));
  EXPECT_EQ(file_only().db_host, "/var/run/postgresql");
}

TEST_F(WithoutSessionBus, AFileBrokenSinceStartUpIsNeitherOverwrittenNorLost) {
  write_file("db_host = \"db-1\"\n");
  start();
  const std::string broken = "db_host = = \"oops\"\n";
  write_file(broken);
  auto r = save(Json{{"db_host", "db-2"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("保存设置失败: " + file_.string() + ":1:")) << r.error();
  EXPECT_EQ(read_file(file_), broken);
}

}  // namespace
