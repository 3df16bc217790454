// feedback, close and ApiResponse against the stand-in service over HTTPS.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelto_service/qelto_service.hpp"
#include "qelto_service/standin_service.hpp"
#include "support/standin.hpp"

namespace {

using qelto::test::Fault;
using qelto::test::Pairs;
using qelto::test::Standin;
using qelto_service::ServiceConfig;

constexpr const char* UPDATE_PATH = "/admin/workorder/ajax_update";

class FeedbackCloseTest : public ::testing::Test {
 protected:
  ServiceConfig config() const { return qelto::test::standin_service(standin); }
  qelto::test::RecordedRequest only_update() const {
    const auto updates = standin.requests_to(UPDATE_PATH);
    EXPECT_EQ(updates.size(), 1u);
    return updates.empty() ? qelto::test::RecordedRequest{} : updates.front();
  }

  Standin standin;
  std::string session = standin.session_cookie("alice");
};

TEST_F(FeedbackCloseTest, CloseSendsTheExactFormWithTheSessionCookies) {
  const std::string id = standin.add_work_order("33010101", "无法出票");
  auto body = qelto_service::close(config(), session, id);
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(body->body, R"({"code":0,"msg":"关闭成功"})");
  EXPECT_FALSE(body->redirected);
  EXPECT_TRUE(standin.work_order(id)->closed);

  const auto r = only_update();
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, UPDATE_PATH);
  EXPECT_EQ(r.body, "id=" + id + "&act=close_workorder");
  EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
  // The stored Set-Cookie text gives two cookies: the session and its path attribute.
  ASSERT_EQ(r.cookies.size(), 2u);
  EXPECT_EQ(r.cookie("path"), "/");
  EXPECT_TRUE(r.cookie("PHPSESSID").has_value());
  for (const char* header : {"referer", "origin", "x-requested-with"}) {
    EXPECT_FALSE(r.header(header).has_value()) << header;
  }
}

TEST_F(FeedbackCloseTest, FeedbackSendsTheHandlingTextUnchanged) {
  const std::string id = standin.add_work_order("33010101", "退票");
  const std::vector<std::string> texts = {"已处理", "", "第一行\n第二行\r\n a&b=c+d 100% 完成"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Without this only_update would count the earlier texts' requests too.
    standin.clear_requests();
    auto body = qelto_service::feedback(config(), session, text, id);
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(body->body, R"({"code":0,"msg":"反馈成功"})");
    EXPECT_EQ(standin.work_order(id)->feedback_message, text);
    const auto r = only_update();
    EXPECT_EQ(
        r.form,
        (Pairs{{"message", text}, {"input_file[]", ""}, {"id", id}, {"act", "confirm_feedback"}}));
  }
  // The log now holds the last text alone. Its bare LF stays %0A and its CRLF stays %0D%0A, so
  // neither is turned into the other.
  EXPECT_EQ(only_update().body,
            "message=%E7%AC%AC%E4%B8%80%E8%A1%8C%0A%E7%AC%AC%E4%BA%8C%E8%A1%8C%0D%0A+a%26b%3Dc%2Bd+"
            "100%25+%E5%AE%8C%E6%88%90&input_file%5B%5D=&id=" +
                id + "&act=confirm_feedback");
}

TEST_F(FeedbackCloseTest, AnyTwoHundredAnswerCompletesWithItsBody) {
  // Without a session the service refuses in its JSON; that still completes.
  auto refused = qelto_service::close(config(), "", "678");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->body, R"({"code":1,"msg":"请先登录"})");
  EXPECT_FALSE(refused->redirected);
  EXPECT_EQ(only_update().header_count("cookie"), 0u);

  // A redirect to the login page is followed; the login page is the result, marked as reached
  // by a redirect away from the endpoint.
  standin.queue_fault(UPDATE_PATH, Fault{.location = "/user/login"});
  auto login_page = qelto_service::feedback(config(), session, "text", "678");
  ASSERT_TRUE(login_page.has_value());
  EXPECT_NE(login_page->body.find("login-form"), std::string::npos);
  EXPECT_TRUE(login_page->redirected);

  // Redirects that lead back to the endpoint itself are not away from it.
  standin.queue_fault(UPDATE_PATH, Fault{.redirect_hops = 2, .hop_status = 307});
  auto back = qelto_service::close(config(), session, "678");
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_FALSE(back->redirected);

  // The body is read as UTF-8 whatever charset the answer declares.
  standin.queue_fault(
      UPDATE_PATH, Fault{.body = "\xD6\xD0\xCE\xC4 ok", .content_type = "text/plain; charset=gbk"});
  auto gbk = qelto_service::close(config(), session, "678");
  ASSERT_TRUE(gbk.has_value());
  EXPECT_EQ(gbk->body, "\uFFFD\uFFFD\uFFFD\uFFFD ok");
}

// Regression: an error status used to count as a successful feedback or close.
TEST_F(FeedbackCloseTest, AnErrorStatusFails) {
  standin.queue_fault(UPDATE_PATH, Fault{.status = 500, .body = "<h1>Internal Server Error</h1>"});
  auto feedback = qelto_service::feedback(config(), session, "text", "678");
  ASSERT_FALSE(feedback.has_value());
  EXPECT_EQ(feedback.error().message, "HTTP status server error (500 Internal Server Error)");

  standin.queue_fault(UPDATE_PATH, Fault{.status = 404, .body = "not here"});
  auto close = qelto_service::close(config(), session, "678");
  ASSERT_FALSE(close.has_value());
  EXPECT_EQ(close.error().message, "HTTP status client error (404 Not Found)");
}

TEST_F(FeedbackCloseTest, TransportFailuresFailWithTheClientsError) {
  standin.queue_fault(UPDATE_PATH, Fault{.redirect_hops = 11});
  EXPECT_FALSE(qelto_service::close(config(), session, "678").has_value());

  standin.queue_fault(UPDATE_PATH, Fault{.body = R"({"msg":"反馈成功"})", .drop_body = true});
  auto dropped = qelto_service::feedback(config(), session, "text", "678");
  ASSERT_FALSE(dropped.has_value());
  EXPECT_FALSE(dropped.error().message.empty());

  ServiceConfig wrong_ca = config();
  wrong_ca.http.ca_file = Standin::wrong_ca_file();
  auto tls = qelto_service::close(wrong_ca, session, "678");
  ASSERT_FALSE(tls.has_value());
  EXPECT_EQ(tls.error().message.find(session.substr(10, 26)), std::string::npos);
}

TEST_F(FeedbackCloseTest, FailuresCarryTheirKind) {
  using Kind = qelto_service::Error::Kind;
  struct Case {
    const char* name;
    Fault fault;
    Kind kind;
    long status = 0;
  };
  const std::vector<Case> cases = {
      {"an error status", Fault{.status = 503, .body = "busy"}, Kind::Status, 503},
      {"a redirect without a Location", Fault{.status = 302}, Kind::Status, 302},
      {"a body cut short", Fault{.body = R"({"msg":"关闭成功"})", .drop_body = true}, Kind::Body},
      {"too many redirects", Fault{.redirect_hops = 11}, Kind::Transport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin.queue_fault(UPDATE_PATH, c.fault);
    auto closed = qelto_service::close(config(), session, "678");
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind, c.kind);
    EXPECT_EQ(closed.error().status, c.status);
  }
}

TEST(ApiResponse, Parses) {
  struct Case {
    const char* text;
    std::optional<std::string> msg;  // nullopt: must not parse
  };
  // Only a string msg at the top level counts: an inner msg is no substitute, and the trailing
  // blank of "提交成功 " is kept. The text must be valid as a whole, so 1e999, too large for a double,
  // refuses a document whose msg is fine.
  const std::vector<Case> cases = {
      {R"({"msg":"提交成功"})", "提交成功"},
      {R"({"code":0,"msg":"提交成功 ","data":{"id":1,"msg":"inner"}})", "提交成功 "},
      {R"({"msg":""})", ""},
      {R"({"msg":1})", std::nullopt},
      {R"({"msg":null})", std::nullopt},
      {R"({"msg":["a"]})", std::nullopt},
      {R"({"code":0})", std::nullopt},
      // One rule for a doubled "msg", whatever its spelling: refused.
      {R"({"msg":"a","msg":"b"})", std::nullopt},
      {R"({"msg":"登录成功","m\u0073g":"用户名或密码错误"})", std::nullopt},
      {R"({"data":{"msg":"inner"},"msg":"a"})", "a"},
      {R"({"msg":"a","n":1e999})", std::nullopt},
      {R"([{"msg":"a"}])", std::nullopt},
      {R"("msg")", std::nullopt},
      {"<html>提交成功</html>", std::nullopt},
      {R"({"msg":"a")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = qelto_service::ApiResponse::parse(c.text);
    // Tests whether a value is present, not whether it is empty: the case with msg "" has to
    // parse.
    if (c.msg) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(parsed->msg, *c.msg);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

// An update answered with a redirect to another server is not sent there: the session's form
// would go to a stranger. The error names the refused address; the stranger receives nothing.
TEST_F(FeedbackCloseTest, AnUpdateIsNeverRedirectedToAnotherServer) {
  qelto::test::StandinConfig other_config;
  other_config.service_host = "localhost";
  Standin other(other_config);
  ServiceConfig c = config();
  for (const std::string& entry : other.connect_to("localhost")) {
    c.http.connect_to.push_back(entry);
  }
  const std::string id = standin.add_work_order("33010101", "无法出票");
  const std::string location = "https://localhost/admin/workorder/ajax_update";
  standin.queue_fault(UPDATE_PATH, Fault{.status = 307, .location = location});
  auto fed = qelto_service::feedback(c, session, id, "处理完成");
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message, "redirect of a POST to another origin refused: " + location);
  standin.queue_fault(UPDATE_PATH, Fault{.status = 308, .location = location});
  auto closed = qelto_service::close(c, session, id);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "redirect of a POST to another origin refused: " + location);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_FALSE(standin.work_order(id)->closed);
}

}  // namespace
