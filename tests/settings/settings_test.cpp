#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using qelto_tools_lib::load_settings;
using Env = std::map<std::string, std::string>;

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qelto-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& content, mode_t mode = 0600) {
    auto path = (dir_ / "settings.toml").string();
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(SettingsFile, DefaultsWithoutFileHaveNoHostsOrSecrets) {
  auto s = load_settings({{"XDG_CONFIG_HOME", dir_.string()}});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->service_host, "");
  EXPECT_EQ(s->db_host, "");
  EXPECT_EQ(s->db_port, 5432);
  EXPECT_EQ(s->db_user, "qeltotools");
  EXPECT_EQ(s->db_password, "");
  EXPECT_EQ(s->db_name, "qeltotools");
  EXPECT_EQ(s->ai_host, "");
  EXPECT_EQ(s->ai_api_key, "");
  EXPECT_EQ(s->ai_model, "gemini-2.5-flash");
  EXPECT_EQ(s->db_sslmode, "prefer");
}

TEST_F(SettingsFile, FileThenEnvironmentOverrides) {
  auto path = write(
      "service_host = \"svc.example\"\n"
      "db_host = \"db.example\"\n"
      "db_port = 6543\n"
      "db_password = \"123456\"\n"
      "connect_to = [\"a:1:b:2\", \"c:3:d:4\"]\n");
  auto s = load_settings({{"QELTO_TOOLS_CONFIG", path},
                          {"QELTO_TOOLS_DB_PORT", "7000"},
                          {"QELTO_TOOLS_AI_API_KEY", "k"},
                          {"QELTO_TOOLS_CONNECT_TO", "x:1:y:2, z:3:w:4"}});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->service_host, "svc.example");
  EXPECT_EQ(s->db_host, "db.example");
  EXPECT_EQ(s->db_port, 7000);
  EXPECT_EQ(s->db_password, "123456");
  EXPECT_EQ(s->ai_api_key, "k");
  EXPECT_EQ(s->connect_to, (std::vector<std::string>{"x:1:y:2", "z:3:w:4"}));
  // The file's password names no address: it belongs to the one in force.
  EXPECT_EQ(s->saved_for.at("db_password"), "postgresql://qeltotools@db.example:7000/qeltotools");
  // XDG path is used when no explicit path is given.
  std::filesystem::create_directories(dir_ / "qelto_tools");
  std::filesystem::copy_file(path, dir_ / "qelto_tools" / "settings.toml");
  ::chmod((dir_ / "qelto_tools" / "settings.toml").c_str(), 0600);
  auto x = load_settings({{"XDG_CONFIG_HOME", dir_.string()}});
  ASSERT_TRUE(x) << x.error();
  EXPECT_EQ(x->db_port, 6543);
}

struct BadCase {
  const char* name;
  const char* content;
  mode_t mode;
  const char* expected;  // substring of the error
};

TEST_F(SettingsFile, BadFilesAreReportedWithFileLineAndKeyButNoSecret) {
  const BadCase cases[] = {
      {"malformed", "service_host = \"a\"\ndb_port = = 3\n", 0600, ":2:"},
      {"wrong type", "service_host = \"a\"\n\ndb_port = \"5432\"\n", 0600,
       ":3: key db_port must be an integer"},
      {"unknown key", "db_pasword = \"secret-123456\"\n", 0600, ":1: unknown key 'db_pasword'"},
      {"host with scheme", "service_host = \"https://svc\"\n", 0600, "service_host must be a host"},
      {"store host as a URL", "db_host = \"postgres://db\"\n", 0600,
       "db_host must be a host name or address"},
      {"secret readable by others", "db_password = \"secret-123456\"\n", 0644, "chmod 600"},
      {"key readable by group", "ai_api_key = \"secret-123456\"\n", 0640, "group or others"},
      {"ssl mode not offered", "db_sslmode = \"allow\"\n", 0600,
       ":1: key db_sslmode must be one of disable, prefer, require, verify-full"},
      {"binding of a key that is no secret", "[saved_for]\ndb_host = \"x\"\n", 0600,
       "saved_for names 'db_host', which is not a secret key"},
      {"binding not a text", "[saved_for]\ndb_password = 5\n", 0600,
       "saved_for.db_password must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = write(c.content, c.mode);
    auto s = load_settings({{"QELTO_TOOLS_CONFIG", path}});
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find(path), std::string::npos) << s.error();
    EXPECT_NE(s.error().find(c.expected), std::string::npos) << s.error();
    EXPECT_EQ(s.error().find("secret-123456"), std::string::npos) << s.error();
  }
}

// Start-up order: the file, then the keyring for a secret neither the file nor the environment
// sets, then the environment; each value remembers where it came from.
TEST_F(SettingsFile, TheKeyringFillsSecretsBetweenFileAndEnvironment) {
  using qelto_tools_lib::SettingSource;
  auto path = write("service_host = \"svc\"\ndb_password = \"file-pw\"\n");
  std::vector<std::string> asked;
  auto keyring = [&](const std::vector<std::string_view>& keys) {
    for (auto k : keys) asked.emplace_back(k);
    return qelto_tools_lib::StoredSecrets{{{"db_password", "kr-pw"}, {"ai_api_key", "kr-key"}},
                                          {{"ai_api_key", "https://ai.saved.test"}}};
  };
  auto s = load_settings({{"QELTO_TOOLS_CONFIG", path}, {"QELTO_TOOLS_DB_PORT", "7000"}}, keyring);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(asked, std::vector<std::string>{"ai_api_key"});
  EXPECT_EQ(s->db_password, "file-pw");
  EXPECT_EQ(s->ai_api_key, "kr-key");
  EXPECT_EQ(s->file, path);
  EXPECT_EQ(s->source("service_host"), SettingSource::File);
  EXPECT_EQ(s->source("db_password"), SettingSource::File);
  EXPECT_EQ(s->source("ai_api_key"), SettingSource::Keyring);
  EXPECT_EQ(s->source("db_port"), SettingSource::Environment);
  EXPECT_EQ(s->source("db_name"), SettingSource::Default);
  // The keyring's secret keeps the address it was saved for; the file's, which names none,
  // belongs to the address in force.
  EXPECT_EQ(s->saved_for.at("ai_api_key"), "https://ai.saved.test");
  EXPECT_EQ(s->saved_for.at("db_password"), "postgresql://qeltotools@:7000/qeltotools");

  asked.clear();
  s = load_settings({{"QELTO_TOOLS_CONFIG", path}, {"QELTO_TOOLS_AI_API_KEY", "env-key"}}, keyring);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(asked.empty());  // nothing left for the keyring to give
  EXPECT_EQ(s->ai_api_key, "env-key");
  EXPECT_EQ(s->source("ai_api_key"), SettingSource::Environment);
}

TEST_F(SettingsFile, AnswerBodyLimit) {
  auto defaults = load_settings({{"XDG_CONFIG_HOME", dir_.string()}});
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->http_max_body_mb, 32);
  EXPECT_EQ(defaults->http_options().max_body_bytes, std::size_t{32} << 20);

  auto off = load_settings({{"QELTO_TOOLS_CONFIG", write("http_max_body_mb = 0\n")}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->http_options().max_body_bytes, 0u);  // no limit

  auto env =
      load_settings({{"XDG_CONFIG_HOME", dir_.string()}, {"QELTO_TOOLS_HTTP_MAX_BODY_MB", "100"}});
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->http_options().max_body_bytes, std::size_t{100} << 20);

  for (const char* bad : {"-1", "4097", "1.5", "\"32\""}) {
    SCOPED_TRACE(bad);
    auto s = load_settings(
        {{"QELTO_TOOLS_CONFIG", write(std::string("http_max_body_mb = ") + bad + "\n")}});
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find(":1: key http_max_body_mb must be an integer number of MiB from 0 "
                             "to 4096"),
              std::string::npos)
        << s.error();
  }
}

// toml++ 3.3 reaches a point its authors marked unreachable (undefined behaviour) for a
// character outside ASCII where a key or a value should be; such a file is refused before
// toml++ reads it. Inside strings and comments those characters are fine.
TEST_F(SettingsFile, CharactersOutsideAsciiOutsideStringsAreRefused) {
  const std::string outside =
      " a character outside ASCII is only allowed inside a string or a "
      "comment";
  const std::string after_backslash =
      " a character outside ASCII cannot follow a backslash in a multi-line string";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"ai_model = é\n", ":1:12:" + outside},
      {"service_host = \"a\"\n\n\xC3\xA9 = 1\n", ":3:1:" + outside},
      {"connect_to = [\"a:1:b:2\", 中]\n", ":1:26:" + outside},
      {"ai_model = \"\"\"\nx\"\"\" é\n", ":2:6:" + outside},
      {"db_port = 1\xFF\n", ":1:12:" + outside},
      // Found by the settings fuzz target: toml++ tests what follows a line-ending backslash.
      {"ai_model = \"\"\"a\\é\"\"\"\n", ":1:17:" + after_backslash},
      {"ai_model = \"\"\"a \\  \n\n   é\"\"\"\n", ":3:4:" + after_backslash},
      // Also found by it: a quote inside a bare value opens no string for toml++.
      {"db_port = 0o'''_n!é\n", ":1:19:" + outside},
      {"db_port = 1\"é\"\n", ":1:13:" + outside},
      // And an "=" inside a bare value, at the top level and in an array, opens nothing either.
      {"db_port = 0(0_01=\"qé\"\n", ":1:20:" + outside},
      {"connect_to = [\n  \"a\",\n  0_0=\"é\"]\n", ":3:8:" + outside},
      // A quoted part of a dotted key is a string: a "#" in it starts no comment.
      {"\"a\".\"#\".é = 1\n", ":1:9:" + outside},
  };
  for (const auto& [content, error] : bad) {
    SCOPED_TRACE(content);
    const std::string path = write(content);
    auto s = load_settings({{"QELTO_TOOLS_CONFIG", path}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), path + error);
  }
  const std::string fine_text = R"(# 设置 é
ai_model = "模型 é" # 注释
db_name = '名"'
service_host = """a\""""
db_user = '''
用户'''
)";
  auto fine = load_settings({{"QELTO_TOOLS_CONFIG", write(fine_text)}});
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->ai_model, "模型 é");
  EXPECT_EQ(fine->db_name, "名\"");
  EXPECT_EQ(fine->db_user, "用户");
}

TEST_F(SettingsFile, ReadableFileWithoutSecretsIsFine) {
  auto path = write("service_host = \"svc\"\n", 0644);
  EXPECT_TRUE(load_settings({{"QELTO_TOOLS_CONFIG", path}}));
}

TEST_F(SettingsFile, BadEnvironmentValuesNameTheVariable) {
  auto s = load_settings({{"XDG_CONFIG_HOME", dir_.string()}, {"QELTO_TOOLS_DB_PORT", "54x"}});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("QELTO_TOOLS_DB_PORT"), std::string::npos) << s.error();
  auto missing = load_settings({{"QELTO_TOOLS_CONFIG", (dir_ / "nope.toml").string()}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("not found"), std::string::npos);
}

}  // namespace
