// login and dashboard_name, the exchanges that start and check a session, against the stand-in
// service over HTTP and HTTPS.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qelto_service/qelto_service.hpp"
#include "qelto_service/standin_service.hpp"
#include "support/standin.hpp"

namespace {

using qelto::test::Fault;
using qelto::test::Pairs;
using qelto::test::Standin;
using qelto_service::Error;
using qelto_service::ServiceConfig;
using Kind = qelto_service::Error::Kind;

constexpr const char* LOGIN_PATH = "/user/ajax_login";
constexpr const char* DASHBOARD_PATH = "/admin/dashboard";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class SessionExchangesTest : public ::testing::Test {
 protected:
  ServiceConfig config() const { return qelto::test::standin_service(standin); }

  Standin standin;
};

TEST(IsSuccess, OnlyTwoHundreds) {
  for (const long status : {200L, 204L, 299L}) EXPECT_TRUE(qelto_service::is_success(status));
  for (const long status : {0L, 199L, 300L, 302L, 404L, 500L}) {
    EXPECT_FALSE(qelto_service::is_success(status)) << status;
  }
}

TEST_F(SessionExchangesTest, LoginPostsTheFormOverHttpsAndKeepsTheSessionCookie) {
  auto answer = qelto_service::login(config(), "alice", "alice-pass");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  ASSERT_TRUE(answer->verdict.has_value()) << answer->verdict.error().message;
  EXPECT_EQ(answer->verdict->msg, "登录成功");
  ASSERT_TRUE(answer->cookie.has_value());
  EXPECT_TRUE(answer->cookie->starts_with("PHPSESSID=")) << *answer->cookie;
  EXPECT_TRUE(answer->cookie->ends_with("; path=/; HttpOnly")) << *answer->cookie;

  const auto logins = standin.requests_to(LOGIN_PATH);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].scheme, "https");
  EXPECT_EQ(logins[0].method, "POST");
  EXPECT_EQ(logins[0].form, (Pairs{{"username", "alice"}, {"password", "alice-pass"}}));
}

TEST_F(SessionExchangesTest, LoginAnswersOfTwoHundred) {
  struct Case {
    const char* name;
    std::string password;
    std::optional<Fault> fault;
    std::optional<std::string> cookie;  // "*": any PHPSESSID cookie
    std::optional<std::string> msg;     // the verdict; nullopt: it fails with `kind`
    Kind kind = Kind::Decode;
  };
  const std::vector<Case> cases = {
      {"refused", "wrong", std::nullopt, std::nullopt, "用户名或密码错误"},
      {"an answer that is not JSON still hands over its cookie", "alice-pass",
       Fault{.body = "<html>维护中</html>", .set_cookies = std::vector<std::string>{"S=kept"}},
       "S=kept", std::nullopt, Kind::Decode},
      {"a body cut short still hands over its cookie", "alice-pass", Fault{.drop_body = true}, "*",
       std::nullopt, Kind::Body},
      {"only the first Set-Cookie", "alice-pass",
       Fault{.body = R"({"msg":"登录成功"})",
             .set_cookies = std::vector<std::string>{"A=1\tx; path=/", "B=2"}},
       "A=1\tx; path=/", "登录成功"},
      {"a cookie with a byte beyond ASCII is not kept", "alice-pass",
       Fault{.body = R"({"msg":"登录成功"})",
             .set_cookies = std::vector<std::string>{"A=caf\xC3\xA9", "B=2"}},
       std::nullopt, "登录成功"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) standin.queue_fault(LOGIN_PATH, *c.fault);
    auto answer = qelto_service::login(config(), "alice", c.password);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    if (c.cookie == "*") {
      ASSERT_TRUE(answer->cookie.has_value());
      EXPECT_TRUE(answer->cookie->starts_with("PHPSESSID=")) << *answer->cookie;
    } else {
      EXPECT_EQ(answer->cookie, c.cookie);
    }
    if (c.msg) {
      ASSERT_TRUE(answer->verdict.has_value()) << answer->verdict.error().message;
      EXPECT_EQ(answer->verdict->msg, *c.msg);
    } else {
      ASSERT_FALSE(answer->verdict.has_value());
      EXPECT_EQ(answer->verdict.error().kind, c.kind);
      EXPECT_FALSE(answer->verdict.error().message.empty());
    }
  }
}

TEST_F(SessionExchangesTest, LoginFailuresBeforeAVerdict) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    ServiceConfig config;
    Error error;  // message empty: any
  };
  ServiceConfig no_host = config();
  no_host.host.clear();
  ServiceConfig untrusted = config();
  untrusted.http.ca_file = Standin::wrong_ca_file();
  const std::vector<Case> cases = {
      // The error body is read in the charset it declares.
      {"an error status shows its body",
       Fault{.status = 500, .body = "\xD6\xD0\xCE\xC4", .content_type = "text/plain; charset=gbk"},
       config(), Error{"中文", Kind::Status, 500}},
      {"an error status whose body is cut short",
       Fault{.status = 403, .body = "denied", .drop_body = true}, config(),
       Error{"无法读取API错误响应", Kind::Status, 403}},
      {"no host", std::nullopt, no_host,
       Error{"the service_host setting is not set", Kind::Transport}},
      {"an untrusted certificate", std::nullopt, untrusted, Error{"", Kind::Transport}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) standin.queue_fault(LOGIN_PATH, *c.fault);
    auto answer = qelto_service::login(c.config, "alice", "alice-pass");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, c.error.kind);
    EXPECT_EQ(answer.error().status, c.error.status);
    if (!c.error.message.empty()) {
      EXPECT_EQ(answer.error().message, c.error.message);
    }
    EXPECT_EQ(answer.error().message.find("alice-pass"), std::string::npos);
  }
}

TEST_F(SessionExchangesTest, DashboardNameOverEitherSchemeWithTheSessionInTheJar) {
  const std::string session = standin.session_cookie("alice");
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    standin.clear_requests();
    auto name = qelto_service::dashboard_name(config(), session, scheme);
    ASSERT_TRUE(name.has_value()) << name.error().message;
    EXPECT_EQ(*name, "Alice 管理员");
    const auto pages = standin.requests_to(DASHBOARD_PATH);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].scheme, scheme);
    EXPECT_EQ(pages[0].method, "GET");
    EXPECT_EQ(pages[0].header_count("cookie"), 1u);
    EXPECT_TRUE(pages[0].cookie("PHPSESSID").has_value());
  }

  // The session follows the service from plain HTTP to HTTPS.
  standin.clear_requests();
  standin.redirect_plain_http(true);
  auto moved = qelto_service::dashboard_name(config(), session, "http");
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(*moved, "Alice 管理员");
  const auto pages = standin.requests_to(DASHBOARD_PATH);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].scheme, "https");
  EXPECT_TRUE(pages[1].cookie("PHPSESSID").has_value());
  standin.redirect_plain_http(false);

  // The page is read in the charset it declares.
  standin.queue_fault(DASHBOARD_PATH,
                      Fault{.body = "<span class=\"username\">\xD5\xC5\xC8\xFD</span>",
                            .content_type = "text/html; charset=GBK"});
  auto gbk = qelto_service::dashboard_name(config(), session, "http");
  ASSERT_TRUE(gbk.has_value()) << gbk.error().message;
  EXPECT_EQ(*gbk, "张三");
}

TEST_F(SessionExchangesTest, DashboardFailures) {
  const std::string session = standin.session_cookie("alice");
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::string cookie;
    Error error;  // message empty: any
    bool sent = true;
  };
  const std::vector<Case> cases = {
      // The service sends a client without a session to its login page.
      {"no session", std::nullopt, "", Error{"", Kind::NoElement}},
      {"an error status", Fault{.status = 500, .body = "<span class=\"username\">x</span>"},
       session, Error{"HTTP status server error (500 Internal Server Error)", Kind::Status, 500}},
      {"a status without a phrase", Fault{.status = 599, .body = "x"}, session,
       Error{"HTTP status server error (599)", Kind::Status, 599}},
      {"a body cut short", Fault{.body = "<span class=\"username\">x</span>", .drop_body = true},
       session, Error{"", Kind::Body}},
      {"a page nested too deep", Fault{.body = repeat("<div>", 2000)}, session,
       Error{"页面元素嵌套过深(超过1000层)", Kind::Parse}},
      {"a cookie with a line break", std::nullopt, "PHPSESSID=abc\r\nX-Injected: 1",
       Error{"builder error: invalid value for header Cookie", Kind::Transport}, false},
      {"a cookie with DEL", std::nullopt, "PHPSESSID=a\x7F",
       Error{"builder error: invalid value for header Cookie", Kind::Transport}, false},
      // Last: the session is gone for good after it.
      {"a session the service has forgotten", Fault{.end_sessions = true}, session,
       Error{"", Kind::NoElement}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin.clear_requests();
    if (c.fault) standin.queue_fault(DASHBOARD_PATH, *c.fault);
    auto name = qelto_service::dashboard_name(config(), c.cookie, "https");
    ASSERT_FALSE(name.has_value()) << *name;
    EXPECT_EQ(name.error().kind, c.error.kind);
    EXPECT_EQ(name.error().status, c.error.status);
    if (!c.error.message.empty()) {
      EXPECT_EQ(name.error().message, c.error.message);
    }
    EXPECT_EQ(standin.requests().empty(), !c.sent);
  }

  ServiceConfig no_host = config();
  no_host.host.clear();
  auto unset = qelto_service::dashboard_name(no_host, session, "http");
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().kind, Kind::Transport);
  EXPECT_EQ(unset.error().message, "the service_host setting is not set");
}

}  // namespace
