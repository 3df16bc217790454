// get_dashboard_username against the stand-in service over plain HTTP.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_env.hpp"

namespace {

using qelto::test::Fault;
using qelto_tools_lib::Json;

constexpr const char* kDashboardPath = "/admin/dashboard";

class DashboardTest : public qelto_test::AppEnv {
 protected:
  qelto::test::StandinConfig standin_config() override {
    qelto::test::StandinConfig c;
    c.accounts = {{"alice", "alice-pass", "Alice & <管理员>"}};
    return c;
  }
  void SetUp() override {
    AppEnv::SetUp();
    session = standin_->session_cookie("alice");
    ctx().session.cookie.replace(session);
  }

  qelto_tools_lib::CommandResult username() { return call("get_dashboard_username"); }
  // The error text; it never holds the stored cookie.
  std::string error_of(const qelto_tools_lib::CommandResult& r) {
    if (r.has_value()) {
      ADD_FAILURE() << "expected an error, got " << r->dump();
      return {};
    }
    const std::string cookie = ctx().session.cookie.get().value_or("");
    const std::string id = cookie.substr(0, cookie.find(';'));
    if (!id.empty()) {
      EXPECT_EQ(r.error().find(id), std::string::npos) << r.error();
    }
    return r.error();
  }
  static Fault page(std::string body) { return Fault{.body = std::move(body)}; }

  std::string session;
};

TEST_F(DashboardTest, WithoutACookieNothingIsSent) {
  forget_cookie();
  auto r = username();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "未找到登录Cookie");
  EXPECT_TRUE(standin_->requests().empty());
}

// The stored text seeds the call's jar, as for feedback and close: its name=value parts go out
// as the one Cookie header; the answer's cookies are ignored.
TEST_F(DashboardTest, SendsTheSessionFromTheCallsJar) {
  standin_->queue_fault(kDashboardPath,
                        Fault{.set_cookies = std::vector<std::string>{"PHPSESSID=other; path=/"}});
  auto r = username();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json("Alice &amp; &lt;管理员&gt;"));
  EXPECT_EQ(ctx().session.cookie.get(), session);

  const auto requests = standin_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.scheme, "http");
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, kDashboardPath);
  EXPECT_EQ(req.header_count("cookie"), 1u);
  EXPECT_EQ(req.cookie("PHPSESSID"), session.substr(10, session.find(';') - 10));
  EXPECT_TRUE(req.body.empty());

  // A new call starts from the stored text again, not from the cookie the answer set.
  standin_->clear_requests();
  ASSERT_TRUE(username());
  EXPECT_EQ(standin_->requests().at(0).cookie("PHPSESSID"),
            session.substr(10, session.find(';') - 10));
}

// A service reached only over HTTPS: the plain-HTTP address the service names answers with a
// redirect there, and the session goes along.
TEST_F(DashboardTest, KeepsTheSessionOverARedirectToHttps) {
  standin_->redirect_plain_http(true);
  auto r = username();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json("Alice &amp; &lt;管理员&gt;"));
  const auto requests = standin_->requests_to(kDashboardPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].scheme, "https");
  EXPECT_EQ(requests[1].cookie("PHPSESSID"), session.substr(10, session.find(';') - 10));
}

// A refused login that carried a cookie leaves a session the dashboard request uses.
TEST_F(DashboardTest, UsesTheCookieALoginStored) {
  forget_cookie();
  auto login = call("login", Json{{"username", "alice"}, {"password", "wrong"}});
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ((*login)["success"], false);
  EXPECT_EQ(error_of(username()), "未找到登录Cookie");

  standin_->queue_fault("/user/ajax_login",
                        Fault{.body = R"({"msg":"用户名或密码错误"})",
                              .set_cookies = std::vector<std::string>{session}});
  ASSERT_TRUE(call("login", Json{{"username", "alice"}, {"password", "wrong"}}));
  auto r = username();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json("Alice &amp; &lt;管理员&gt;"));
}

TEST_F(DashboardTest, InnerHtmlOfTheFirstUsernameSpan) {
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
    std::string content_type = "text/html; charset=utf-8";
  };
  const std::vector<Case> cases = {
      {"two spans",
       R"(<span class="username">first</span><div><span class="username">second</span></div>)",
       "first"},
      {"markup and ampersand", R"(<span class="username"><b>Bob</b> & co&nbsp;&lt;x&gt;</span>)",
       "<b>Bob</b> &amp; co&nbsp;&lt;x&gt;"},
      {"whitespace kept", "<span class=\"username\">\n  张 三 \t</span>", "\n  张 三 \t"},
      {"several classes", R"(<span class="nav username active">多类</span>)", "多类"},
      {"div first", R"(<div class="username">div</div><span class="username">span</span>)", "span"},
      {"empty span", R"(<span class="username"></span>)", ""},
      {"meta charset not consulted",
       "<meta charset=\"gbk\"><span class=\"username\">\xD5\xC5\xC8\xFD</span>",
       "\uFFFD\uFFFD\uFFFD\uFFFD", "text/html"},
      {"charset header", "<span class=\"username\">\xD5\xC5\xC8\xFD</span>", "张三",
       "text/html; charset=gbk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->queue_fault(kDashboardPath, Fault{.body = c.body, .content_type = c.content_type});
    auto r = username();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json(c.expected));
  }
}

TEST_F(DashboardTest, PagesWithoutTheSpan) {
  for (const char* body :
       {R"(<div class="username">alice</div>)", "<span>alice</span>", "", "{}"}) {
    SCOPED_TRACE(body);
    standin_->queue_fault(kDashboardPath, page(body));
    EXPECT_EQ(error_of(username()), "未找到指定的元素");
  }
  // A cookie the service does not know: redirected to the login page, which is 200.
  ctx().session.cookie.replace("PHPSESSID=unknown; path=/");
  EXPECT_EQ(error_of(username()), "未找到指定的元素");
  EXPECT_EQ(standin_->requests().back().path, "/user/login");
}

TEST_F(DashboardTest, ErrorStatusNamesTheCodeAndItsPhrase) {
  const std::vector<std::pair<int, std::string>> cases = {
      {404, "请求失败，状态码: 404 Not Found"},
      {500, "请求失败，状态码: 500 Internal Server Error"},
      {302, "请求失败，状态码: 302 Found"},  // a redirect without a Location is the final answer
      {599, "请求失败，状态码: 599 <unknown status code>"},
  };
  for (const auto& [status, expected] : cases) {
    SCOPED_TRACE(status);
    standin_->queue_fault(kDashboardPath,
                          Fault{.status = status, .body = R"(<span class="username">x</span>)"});
    EXPECT_EQ(error_of(username()), expected);
  }
}

// A hostile or broken service page: a 100 MiB answer (once handed to the page whole as the
// display name) and a page nested 40,000 deep (seconds of parsing) each fail with their own
// text, and the next call works.
TEST_F(DashboardTest, HugeAndDeeplyNestedPagesAreRefused) {
  standin_->queue_fault(kDashboardPath, Fault{.stream_bytes = std::uint64_t{100} << 20});
  EXPECT_EQ(error_of(username()),
            "读取响应失败: the answer body is too large: it exceeds the limit of 32 MiB (setting "
            "http_max_body_mb)");

  std::string deep;
  for (int i = 0; i < 40000; ++i) deep += "<div>";
  standin_->queue_fault(kDashboardPath, page(deep + R"(<span class="username">x</span>)"));
  EXPECT_EQ(error_of(username()), "解析页面失败: 页面元素嵌套过深(超过1000层)");

  auto r = username();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json("Alice &amp; &lt;管理员&gt;"));
}

TEST_F(DashboardTest, TransportAndBodyFailures) {
  standin_->queue_fault(kDashboardPath,
                        Fault{.body = R"(<span class="username">alice</span>)", .drop_body = true});
  const std::string dropped = error_of(username());
  EXPECT_TRUE(dropped.starts_with("读取响应失败: ")) << dropped;

  // A header value with a line break fails before anything is sent.
  for (const char* cookie : {"PHPSESSID=a\r\nX-Injected: 1", "PHPSESSID=a\nb"}) {
    SCOPED_TRACE(cookie);
    standin_->clear_requests();
    ctx().session.cookie.replace(cookie);
    const std::string error = error_of(username());
    EXPECT_TRUE(error.starts_with("请求失败: ")) << error;
    EXPECT_EQ(error.find("X-Injected"), std::string::npos) << error;
    EXPECT_TRUE(standin_->requests().empty());
  }

  ctx().session.cookie.replace(session);
  standin_->queue_fault(kDashboardPath, Fault{.redirect_hops = 11});
  const std::string hops = error_of(username());
  EXPECT_TRUE(hops.starts_with("请求失败: ")) << hops;

  auto s = settings_for_standin();
  s.connect_to = {s.service_host + ":80:127.0.0.1:" + std::to_string(qelto_test::unused_port())};
  install(s);
  const std::string refused = error_of(username());
  EXPECT_TRUE(refused.starts_with("请求失败: ")) << refused;
}

}  // namespace
