// The settings view's three checks against the stand-in service, the shared cluster and the
// stand-in AI endpoint: each tries the values of the form (the stored secret where the field was
// left empty), answers success or the client's own error, and never changes the settings in
// force.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "settings/secret_binding.hpp"
#include "support/app_env.hpp"
#include "support/pg_cluster.hpp"

namespace {

using qelto::test::AiAnswer;
using qelto_tools_lib::Json;

class SettingsChecks : public qelto_test::AppEnv {
 protected:
  // The form as the page sends it for the stand-in's settings, every value as text.
  Json form_for_standin() const {
    Json lines = Json::array();
    for (const auto& c : standin_->connect_to()) lines.push_back(c);
    return Json{{"service_host", standin_->config().service_host},
                {"db_host", pg_.host},
                {"db_port", std::to_string(pg_.port)},
                {"db_user", pg_.user},
                {"db_name", pg_.dbname},
                {"ai_host", "ai.qelto.test"},
                {"ca_file", qelto::test::Standin::ca_file()},
                {"connect_to", lines},
                {"http_connect_timeout", "5"},
                {"http_stall_timeout", "10"},
                {"db_connect_timeout", "5"}};
  }
  // Runs a check; the answer, or the error text. Neither ever holds a secret.
  std::string check(std::string_view command, const Json& values,
                    const std::vector<std::string>& clear = {}) {
    auto r = call(command, Json{{"values", values}, {"clear", clear}});
    const std::string text = r ? r->get<std::string>() : r.error();
    EXPECT_EQ(text.find(pg_.password), std::string::npos) << text;
    EXPECT_EQ(text.find(standin_->config().ai_api_key), std::string::npos) << text;
    return r ? "ok: " + text : "failed: " + text;
  }
  // Settings in force that reach nothing: the checks must use the form's values instead.
  qelto_tools_lib::Settings unreachable() const {
    auto s = settings_for_standin();
    s.connect_to = {s.service_host + ":443:127.0.0.1:" + std::to_string(qelto_test::unused_port()),
                    "ai.qelto.test:443:127.0.0.1:" + std::to_string(qelto_test::unused_port())};
    s.db_port = qelto_test::unused_port();
    return s;
  }
};

TEST_F(SettingsChecks, ServiceAnswersWithItsStatusOrTheClientsError) {
  const auto in_force = unreachable();
  install(in_force);
  const Json form = form_for_standin();
  EXPECT_EQ(check("check_service_connection", form), "ok: 服务可以访问: HTTP 404 Not Found");
  ASSERT_EQ(standin_->requests_to("/").size(), 1u);
  EXPECT_EQ(standin_->requests_to("/")[0].scheme, "https");

  Json refused = form;
  refused["connect_to"] =
      Json::array({std::string(standin_->config().service_host) +
                   ":443:127.0.0.1:" + std::to_string(qelto_test::unused_port())});
  const std::string r = check("check_service_connection", refused);
  EXPECT_TRUE(r.starts_with("failed: 无法连接服务: ")) << r;

  Json wrong_ca = form;
  wrong_ca["ca_file"] = qelto::test::Standin::wrong_ca_file();
  const std::string c = check("check_service_connection", wrong_ca);
  EXPECT_TRUE(c.starts_with("failed: 无法连接服务: ")) << c;

  Json no_host = form;
  no_host["service_host"] = "";
  EXPECT_EQ(check("check_service_connection", no_host), "failed: 服务地址未设置");
  Json bad = form;
  bad["service_host"] = "https://qelto.test/";
  EXPECT_EQ(check("check_service_connection", bad),
            "failed: 设置有误: 服务地址只能填写主机名（可带 :端口），不能包含协议或路径");

  // The settings in force are what they were.
  EXPECT_EQ(ctx().settings.connect_to, in_force.connect_to);
}

TEST_F(SettingsChecks, DatabaseUsesTheStoredPasswordWhenTheFieldIsEmpty) {
  auto stored = settings_for_standin();
  stored.db_password = "not-the-password";
  install(stored);
  Json form = form_for_standin();
  const std::string wrong = check("check_database_connection", form);
  EXPECT_TRUE(wrong.starts_with("failed: 数据库连接失败: ")) << wrong;
  EXPECT_NE(wrong.find("password authentication failed"), std::string::npos) << wrong;

  form["db_password"] = pg_.password;
  EXPECT_EQ(check("check_database_connection", form), "ok: 数据库连接成功");

  // Cleared: no password at all.
  install(settings_for_standin());
  const std::string cleared =
      check("check_database_connection", form_for_standin(), {"db_password"});
  EXPECT_TRUE(cleared.starts_with("failed: 数据库连接失败: ")) << cleared;
  EXPECT_EQ(check("check_database_connection", form_for_standin()), "ok: 数据库连接成功");

  Json nothing_there = form_for_standin();
  nothing_there["db_port"] = std::to_string(qelto_test::unused_port());
  nothing_there["db_password"] = "typed";
  const std::string refused = check("check_database_connection", nothing_there);
  EXPECT_TRUE(refused.starts_with("failed: 数据库连接失败: ")) << refused;
  Json no_host = form_for_standin();
  no_host["db_host"] = " ";
  no_host["db_password"] = "typed";
  EXPECT_EQ(check("check_database_connection", no_host), "failed: 数据库地址未设置");
  EXPECT_EQ(ctx().settings.db_password, pg_.password);
}

// A loopback port that counts the connections made to it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // Connections that reached the port since the last call.
  int accepted() {
    int n = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The stored password belongs to the server, port, role and database it was saved for. With any
// of them changed and the field left empty, the check sends nothing and asks for the password;
// a typed one is used.
TEST_F(SettingsChecks, TheStoredPasswordGoesOnlyToTheAddressItWasSavedFor) {
  auto stored = settings_for_standin();
  stored.saved_for["db_password"] = qelto_tools_lib::secret_address(stored, "db_password");
  install(stored);
  Listener stranger;
  struct Case {
    const char* field;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"db_port", std::to_string(stranger.port())},
      {"db_host", "localhost"},
      {"db_user", pg_.user + "_other"},
      {"db_name", pg_.dbname + "_other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Json form = form_for_standin();
    form["db_port"] = std::to_string(stranger.port());
    form[c.field] = c.value;
    EXPECT_EQ(check("check_database_connection", form), "failed: 数据库地址已更改，请重新输入密码");
    EXPECT_EQ(stranger.accepted(), 0);
  }
  // Typed, it goes there: the stranger sees the connection.
  Json typed = form_for_standin();
  typed["db_port"] = std::to_string(stranger.port());
  typed["db_password"] = "typed-for-the-new-server";
  typed["db_connect_timeout"] = "1";
  const std::string r = check("check_database_connection", typed);
  EXPECT_TRUE(r.starts_with("failed: 数据库连接失败: ")) << r;
  EXPECT_GE(stranger.accepted(), 1);
  // Back at its own address the stored password works again.
  EXPECT_EQ(check("check_database_connection", form_for_standin()), "ok: 数据库连接成功");
}

// The same for the AI key and the AI host: a second stand-in on another host name stands for
// the new address and records what reaches it.
TEST_F(SettingsChecks, TheStoredKeyGoesOnlyToTheAiHostItWasSavedFor) {
  install(settings_for_standin());
  qelto::test::StandinConfig other_config;
  other_config.service_host = "localhost";
  qelto::test::Standin other(other_config);
  Json form = form_for_standin();
  for (const auto& entry : other.connect_to("localhost")) form["connect_to"].push_back(entry);
  form["ai_host"] = "localhost";
  EXPECT_EQ(check("check_ai_endpoint", form), "failed: AI 地址已更改，请重新输入 API 密钥");
  EXPECT_TRUE(other.requests().empty());

  form["ai_api_key"] = other.config().ai_api_key;
  EXPECT_EQ(check("check_ai_endpoint", form), "ok: AI 接口可用，收到了格式正确的回答");
  const auto sent = other.requests_to("/edge/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].host, "localhost");
  EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(SettingsChecks, AiReportsWhetherAnAnswerOfTheExpectedShapeCameBack) {
  auto stored = unreachable();
  install(stored);
  const Json form = form_for_standin();
  EXPECT_EQ(check("check_ai_endpoint", form), "ok: AI 接口可用，收到了格式正确的回答");
  const auto sent = standin_->requests_to("/edge/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + standin_->config().ai_api_key);
  EXPECT_EQ(Json::parse(sent[0].body)["model"], stored.ai_model);

  standin_->queue_ai_answer(AiAnswer::no_choices);
  EXPECT_EQ(check("check_ai_endpoint", form),
            "ok: AI 接口有应答，格式正确，但没有给出回答 (choices 为空)");

  standin_->queue_ai_answer(AiAnswer::malformed);
  const std::string malformed = check("check_ai_endpoint", form);
  EXPECT_TRUE(malformed.starts_with("failed: AI 接口请求失败: error decoding response body"))
      << malformed;

  Json wrong_key = form;
  wrong_key["ai_api_key"] = "typed-but-wrong-key";
  const std::string refused = check("check_ai_endpoint", wrong_key);
  EXPECT_TRUE(refused.starts_with("failed: AI 接口请求失败: HTTP status client error (401"))
      << refused;
  EXPECT_EQ(refused.find("typed-but-wrong-key"), std::string::npos) << refused;

  Json no_host = form;
  no_host["ai_host"] = "";
  EXPECT_EQ(check("check_ai_endpoint", no_host), "failed: AI 地址未设置");
  EXPECT_EQ(ctx().settings.ai_api_key, standin_->config().ai_api_key);
}

// A value set by the environment is used as it is, whatever the form says.
TEST_F(SettingsChecks, EnvironmentValuesWinOverTheForm) {
  auto s = settings_for_standin();
  s.sources["service_host"] = qelto_tools_lib::SettingSource::Environment;
  install(s);
  Json form = form_for_standin();
  form["service_host"] = "elsewhere.invalid";
  EXPECT_EQ(check("check_service_connection", form), "ok: 服务可以访问: HTTP 404 Not Found");
}

}  // namespace
