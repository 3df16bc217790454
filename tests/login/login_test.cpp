// The login command against the stand-in service over HTTPS and the shared PostgreSQL cluster:
// every outcome, what each leaves in the session, and what goes over the wire.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_env.hpp"

namespace {

using qelto::test::Fault;
using qelto::test::Pairs;
using qelto_tools_lib::Json;

constexpr const char* kLoginPath = "/user/ajax_login";
constexpr const char* kPassword = "S3cret pa55&word=+%中";
constexpr const char* kEarlierUser = "earlier_user";
constexpr const char* kEarlierCookie = "earlier=1; path=/";

// Names of this process only: the cluster is shared with other suites and parallel runs.
std::string per_process(std::string_view base) {
  return std::string(base) + "_" + std::to_string(::getpid());
}

class LoginTest : public qelto_test::AppEnv {
 protected:
  qelto::test::StandinConfig standin_config() override {
    qelto::test::StandinConfig c;
    c.accounts.clear();
    for (const std::string& name : names_) c.accounts.push_back({name, kPassword, "Someone"});
    return c;
  }
  void SetUp() override {
    AppEnv::SetUp();
    drop_all();
  }
  void TearDown() override {
    drop_all();
    AppEnv::TearDown();
  }

  void drop_all() {
    admin_->exec("DROP VIEW IF EXISTS " + admin_->ident(taken_by_view));
    for (const std::string& name : names_) {
      if (name.find('\0') != std::string::npos) continue;  // never a table
      admin_->exec("DROP TABLE IF EXISTS " + admin_->ident(name));
    }
  }
  bool has_table(const std::string& name) {
    return admin_->scalar(
               "SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND "
               "tablename = $1",
               {name}) == "1";
  }

  qelto_tools_lib::CommandResult login(const std::string& user,
                                       const std::string& password = kPassword) {
    return call("login", Json{{"username", user}, {"password", password}});
  }
  // A session left by an earlier login, to see what a later one keeps.
  void earlier_session() { signed_in_as(kEarlierUser, kEarlierCookie); }
  void expect_session(const std::optional<std::string>& user,
                      const std::optional<std::string>& cookie) {
    EXPECT_EQ(session().user.get(), user);
    EXPECT_EQ(session().cookie.get(), cookie);
  }
  // The error text of a failed login; it starts with `prefix` and holds neither the password
  // nor the stored cookie.
  std::string error_of(const qelto_tools_lib::CommandResult& r, std::string_view prefix) {
    if (r.has_value()) {
      ADD_FAILURE() << "expected an error, got " << r->dump();
      return {};
    }
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    EXPECT_EQ(r.error().find(kPassword), std::string::npos) << r.error();
    const std::string cookie = session().cookie.get().value_or("");
    if (!cookie.empty()) {
      EXPECT_EQ(r.error().find(cookie.substr(0, cookie.find(';'))), std::string::npos) << r.error();
    }
    return r.error();
  }
  static Json response(bool success, const std::string& message) {
    Json j;
    j["success"] = success;
    j["message"] = message;
    return j;
  }

  const std::string alice = per_process("login_alice");
  const std::string upper = per_process("Login_Case");
  const std::string lower = per_process("login_case");
  const std::string taken_by_view = per_process("login_view");
  const std::string with_nul = std::string("login_nul\0", 10) + "x";
  // A name of `bytes` bytes whose last character, three bytes long, ends there.
  static std::string name_ending_in_wide_char(std::size_t bytes) {
    std::string name = per_process("login_edge");
    name.resize(bytes - 3, 'e');
    return name + "名";
  }
  const std::string edge63 = name_ending_in_wide_char(63);
  const std::string edge64 = name_ending_in_wide_char(64);
  const std::vector<std::string> names_ = {alice,    upper,  lower, taken_by_view,
                                           with_nul, edge63, edge64};
};

TEST_F(LoginTest, FirstLoginCreatesTheTableAndTheNextFindsIt) {
  auto first = login(alice);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dump(), response(true, "用户 " + alice + " 的表已创建").dump());
  EXPECT_TRUE(has_table(alice));
  EXPECT_EQ(session().user.get(), alice);
  const auto cookie = session().cookie.get();
  ASSERT_TRUE(cookie);
  EXPECT_TRUE(cookie->starts_with("PHPSESSID=")) << *cookie;
  EXPECT_TRUE(cookie->ends_with("; path=/; HttpOnly")) << *cookie;

  auto second = login(alice);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->dump(), response(true, "用户 " + alice + " 登录成功").dump());
  EXPECT_NE(session().cookie.get(), cookie);  // the new session replaced the first

  // Each request carried exactly the two arguments as a form and no cookie, not even the
  // session the first login had stored.
  const auto requests = standin_->requests_to(kLoginPath);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.scheme, "https");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kLoginPath);
    EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.header_count("cookie"), 0u);
    Pairs form = r.form;
    std::ranges::sort(form);
    EXPECT_EQ(form, (Pairs{{"password", kPassword}, {"username", alice}}));
  }
}

TEST_F(LoginTest, UserNamesDifferingInCaseAreTwoTables) {
  for (const std::string& name : {upper, lower}) {
    auto r = login(name);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["message"], "用户 " + name + " 的表已创建");
    EXPECT_TRUE(has_table(name)) << name;
  }
  EXPECT_EQ(session().user.get(), lower);
}

TEST_F(LoginTest, EmptyArgumentsAreSentAsEmptyFields) {
  earlier_session();
  auto r = login("", "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), response(false, "用户名或密码错误").dump());
  const auto requests = standin_->requests_to(kLoginPath);
  ASSERT_EQ(requests.size(), 1u);
  Pairs form = requests[0].form;
  std::ranges::sort(form);
  EXPECT_EQ(form, (Pairs{{"password", ""}, {"username", ""}}));
  expect_session(kEarlierUser, kEarlierCookie);  // the refusal carried no cookie
}

// Anything but exactly "登录成功" is a refusal shown as received; its cookie is still kept.
TEST_F(LoginTest, RefusalKeepsTheUserAndTakesTheCookie) {
  const std::vector<std::string> messages = {"用户名或密码错误", "登录成功 ", " 登录成功", "",
                                             "登录成功\n"};
  for (const std::string& msg : messages) {
    SCOPED_TRACE(msg);
    earlier_session();
    standin_->queue_fault(kLoginPath,
                          Fault{.body = Json{{"code", 1}, {"msg", msg}}.dump(),
                                .content_type = "application/json",
                                .set_cookies = std::vector<std::string>{"refused=1; path=/"}});
    auto r = login(alice);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), response(false, msg).dump());
    expect_session(kEarlierUser, "refused=1; path=/");
    EXPECT_FALSE(has_table(alice));
  }
}

// PHP's json_encode escapes non-ASCII text; the verdict is compared after decoding.
TEST_F(LoginTest, EscapedVerdictIsAnAcceptance) {
  standin_->queue_fault(kLoginPath, Fault{.body = R"({"code":0,"msg":"\u767b\u5f55\u6210\u529f"})",
                                          .content_type = "application/json",
                                          .set_cookies = std::vector<std::string>{"sid=abc"}});
  auto r = login(alice);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["success"], true);
  expect_session(alice, "sid=abc");
}

TEST_F(LoginTest, UnparseableAnswerFailsAfterTheCookieIsTaken) {
  struct Case {
    std::string name;
    Fault fault;
  };
  const auto cookie = [](std::string v) { return std::vector<std::string>{std::move(v)}; };
  const std::vector<Case> cases = {
      {"html", Fault{.body = "<html><body>登录</body></html>", .set_cookies = cookie("c=html")}},
      {"empty", Fault{.body = "", .set_cookies = cookie("c=empty")}},
      {"no msg",
       Fault{.body = R"({"code":0,"message":"登录成功"})", .set_cookies = cookie("c=nomsg")}},
      {"msg not text", Fault{.body = R"({"msg":1})", .set_cookies = cookie("c=num")}},
      {"msg null", Fault{.body = R"({"msg":null})", .set_cookies = cookie("c=null")}},
      {"array", Fault{.body = R"(["登录成功"])", .set_cookies = cookie("c=array")}},
      {"deeply nested", Fault{.body = std::string(200000, '['), .set_cookies = cookie("c=deep")}},
      // Two verdicts are no verdict: the reader shared with ApiResponse refuses a doubled "msg"
      // (login used to take the last one and sign in).
      {"doubled msg", Fault{.body = R"({"msg":"用户名或密码错误","msg":"登录成功"})",
                            .set_cookies = cookie("c=doubled")}},
      {"dropped", Fault{.body = R"({"msg":"登录成功","pad":"0123456789"})",
                        .set_cookies = cookie("c=dropped"),
                        .drop_body = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    earlier_session();
    standin_->queue_fault(kLoginPath, c.fault);
    const std::string error = error_of(login(alice), "解析API响应失败: ");
    EXPECT_GT(error.size(), std::string_view("解析API响应失败: ").size());
    expect_session(kEarlierUser, c.fault.set_cookies->front());
  }
  EXPECT_FALSE(has_table(alice));
}

TEST_F(LoginTest, ErrorStatusFailsWithTheBodyAndLeavesTheSession) {
  struct Case {
    std::string name;
    Fault fault;
    std::string expected;
    bool whole = true;  // else a prefix of the error
  };
  const auto cookie = std::vector<std::string>{"not_kept=1"};
  const std::vector<Case> cases = {
      {"body", Fault{.status = 500, .body = "服务器内部错误", .set_cookies = cookie},
       "API请求返回错误状态: 服务器内部错误"},
      {"empty body", Fault{.status = 403, .body = ""}, "API请求返回错误状态: "},
      {"json body", Fault{.status = 401, .body = R"({"msg":"登录成功"})"},
       R"(API请求返回错误状态: {"msg":"登录成功"})"},
      {"charset",
       Fault{.status = 400, .body = "\xD5\xC5\xC8\xFD", .content_type = "text/plain; charset=gbk"},
       "API请求返回错误状态: 张三"},
      {"dropped body", Fault{.status = 502, .body = "bad gateway page", .drop_body = true},
       "API请求返回错误状态: 无法读取API错误响应"},
      {"redirect to a missing page", Fault{.location = "/nowhere"},
       "API请求返回错误状态: <!DOCTYPE html>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    earlier_session();
    standin_->queue_fault(kLoginPath, c.fault);
    const std::string error = error_of(login(alice), "API请求返回错误状态: ");
    if (c.whole) {
      EXPECT_EQ(error, c.expected);
    } else {
      EXPECT_TRUE(error.starts_with(c.expected)) << error;
    }
    expect_session(kEarlierUser, kEarlierCookie);
  }
  EXPECT_FALSE(has_table(alice));
}

TEST_F(LoginTest, TransportFailureLeavesTheSession) {
  struct Case {
    std::string name;
    qelto_tools_lib::Settings settings;
  };
  auto nothing_listening = settings_for_standin();
  const int port = qelto_test::unused_port();
  nothing_listening.connect_to = {standin_->config().service_host +
                                  ":443:127.0.0.1:" + std::to_string(port)};
  auto wrong_ca = settings_for_standin();
  wrong_ca.ca_file = qelto::test::Standin::wrong_ca_file();
  const std::vector<Case> cases = {{"nothing listening", nothing_listening},
                                   {"wrong CA", wrong_ca}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.settings);
    earlier_session();
    const std::string error = error_of(login(alice), "API请求失败: ");
    EXPECT_GT(error.size(), std::string_view("API请求失败: ").size());
    expect_session(kEarlierUser, kEarlierCookie);
  }
  EXPECT_TRUE(standin_->requests_to(kLoginPath).empty());  // none of them reached the service

  install(settings_for_standin());
  earlier_session();
  standin_->queue_fault(kLoginPath, Fault{.redirect_hops = 11, .hop_status = 307});
  error_of(login(alice), "API请求失败: ");
  expect_session(kEarlierUser, kEarlierCookie);
  EXPECT_FALSE(has_table(alice));
}

// A first start: without the service's or the store's host the user is sent to the settings,
// and nothing is contacted.
TEST_F(LoginTest, UnconfiguredHostsAskForTheSettings) {
  auto no_service = settings_for_standin();
  no_service.service_host.clear();
  auto no_store = settings_for_standin();
  no_store.db_host.clear();
  for (const auto& s : {no_service, no_store}) {
    install(s);
    earlier_session();
    EXPECT_EQ(error_of(login(alice), ""), "尚未配置服务器，请先打开设置");
    expect_session(kEarlierUser, kEarlierCookie);
  }
  EXPECT_TRUE(standin_->requests().empty());
}

// A cookie set by a redirect answer goes with the redirected request; only the final answer's
// cookie is kept.
TEST_F(LoginTest, RedirectsAreFollowedWithTheCallsOwnJar) {
  standin_->queue_fault(kLoginPath,
                        Fault{.redirect_hops = 1,
                              .hop_status = 307,
                              .set_cookies = std::vector<std::string>{"hop=1; path=/"}});
  auto r = login(alice);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["success"], true);
  const auto requests = standin_->requests_to(kLoginPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header_count("cookie"), 0u);
  EXPECT_EQ(requests[1].cookie("hop"), "1");
  EXPECT_EQ(requests[1].form_value("password"), kPassword);
  EXPECT_TRUE(session().cookie.get()->starts_with("PHPSESSID="));

  // The jar died with the call: the next login starts without it.
  standin_->clear_requests();
  ASSERT_TRUE(login(alice));
  EXPECT_EQ(standin_->requests_to(kLoginPath).at(0).header_count("cookie"), 0u);
}

// A 307 to another server would resend the password there: the login fails instead, naming the
// refused address, and the other server (a second stand-in) receives nothing.
TEST_F(LoginTest, APasswordIsNeverRedirectedToAnotherServer) {
  qelto::test::StandinConfig other_config;
  other_config.service_host = "localhost";
  qelto::test::Standin other(other_config);
  auto s = settings_for_standin();
  for (const std::string& entry : other.connect_to("localhost")) s.connect_to.push_back(entry);
  install(s);
  for (const std::string location :
       {"https://localhost/user/ajax_login", "http://qelto.test/user/ajax_login"}) {
    SCOPED_TRACE(location);
    earlier_session();
    standin_->queue_fault(kLoginPath, Fault{.status = 307, .location = location});
    const std::string error = error_of(login(alice), "API请求失败: ");
    EXPECT_NE(error.find(location), std::string::npos) << error;
    expect_session(kEarlierUser, kEarlierCookie);
  }
  EXPECT_TRUE(other.requests().empty());
  for (const auto& r : standin_->requests()) EXPECT_EQ(r.scheme, "https");
  EXPECT_FALSE(has_table(alice));
}

// The first Set-Cookie is kept whole when it is visible ASCII and tabs; otherwise the earlier
// cookie stays, even on an accepted login.
TEST_F(LoginTest, CookieCaptureRules) {
  struct Case {
    std::string name;
    std::vector<std::string> set_cookies;
    std::string stored;
  };
  const std::string whole = "first=1; Path=/; Expires=Wed, 21 Oct 2037 07:28:00 GMT; HttpOnly";
  const std::vector<Case> cases = {
      {"two headers", {whole, "second=2; path=/"}, whole},
      {"tab inside", {"tabbed=a\tb; path=/"}, "tabbed=a\tb; path=/"},
      {"no header", {}, kEarlierCookie},
      {"non-ASCII byte", {"name=\xE5\x80\xBC; path=/", "second=2"}, kEarlierCookie},
      {"DEL byte", {"name=a\x7F; path=/"}, kEarlierCookie},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    earlier_session();
    standin_->queue_fault(kLoginPath, Fault{.set_cookies = c.set_cookies});
    auto r = login(alice);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["success"], true);
    expect_session(alice, c.stored);
  }
}

TEST_F(LoginTest, StoreUnreachableFailsWithTheUserAlreadySignedIn) {
  auto s = settings_for_standin();
  s.db_port = qelto_test::unused_port();
  install(s);
  earlier_session();
  const std::string error = error_of(login(alice), "数据库连接失败: ");
  EXPECT_GT(error.size(), std::string_view("数据库连接失败: ").size());
  if (!s.db_password.empty()) {
    EXPECT_EQ(error.find(s.db_password), std::string::npos);
  }
  EXPECT_EQ(session().user.get(), alice);
  EXPECT_TRUE(session().cookie.get()->starts_with("PHPSESSID="));
}

// A table name is cut by PostgreSQL past 63 bytes: such a name is refused before the password
// goes anywhere, and one that just fits signs in with a table of exactly its name.
TEST_F(LoginTest, UserNamesPastSixtyThreeBytesAreRefused) {
  ASSERT_EQ(edge64.size(), 64u);
  earlier_session();
  EXPECT_EQ(error_of(login(edge64), ""), "用户名过长，无法建立工单表（最多63字节）");
  expect_session(kEarlierUser, kEarlierCookie);
  EXPECT_TRUE(standin_->requests().empty());
  // No table starts with the name's ASCII part (its first 61 bytes).
  EXPECT_EQ(admin_->scalar("SELECT count(*) FROM pg_tables WHERE left(tablename, 61) = $1",
                           {edge64.substr(0, 61)}),
            "0");

  ASSERT_EQ(edge63.size(), 63u);
  auto r = login(edge63);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["message"], "用户 " + edge63 + " 的表已创建");
  EXPECT_TRUE(has_table(edge63));
}

// A NUL cannot travel to PostgreSQL as a parameter, so the existence check itself fails.
TEST_F(LoginTest, ExistenceCheckFailure) {
  error_of(login(with_nul), "查询表是否存在时出错: ");
  EXPECT_EQ(session().user.get(), with_nul);
}

// The check looks at tables only; another relation of that name makes the creation fail.
TEST_F(LoginTest, CreationFailure) {
  admin_->exec("CREATE VIEW " + admin_->ident(taken_by_view) + " AS SELECT 1 AS one");
  const std::string error = error_of(login(taken_by_view), "创建表时出错: ");
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;
  EXPECT_EQ(session().user.get(), taken_by_view);
  EXPECT_FALSE(has_table(taken_by_view));
}

}  // namespace
