// feedback_workorder and close_workorder against the stand-in service over HTTPS and the real
// cluster: their two step orders, the statements and every error text.

#include <string>
#include <vector>

#include "operations/ops_fixture.hpp"

namespace qelto_ops_test {
namespace {

using Strings = std::vector<std::string>;

TEST_F(OpsTest, FeedbackSendsTheStoredTextAndMarksTheRow) {
  sign_in();
  // Mixes a CRLF, a bare LF and characters that have a meaning in a form, so a changed line ending
  // or a missed escape would show in the body.
  const std::string text = "第一行\r\n第二行 a&b=c+d 100%\n";
  put("GD 7&x=1", text);
  // An empty text is still a text and gets sent, unlike NULL, which the next test expects to be
  // refused.
  put("EMPTY", "");
  put("OTHER", "别的");

  // The page's messagea is not what is sent: the stored text is.
  EXPECT_EQ(outcome(call("feedback_workorder", {{"gdid", "GD 7&x=1"}, {"messagea", "页面上的"}})),
            "null");
  EXPECT_EQ(outcome(call("feedback_workorder", gdid("EMPTY"))), "null");
  EXPECT_EQ(sent(), (Strings{"feedback GD 7&x=1 " + text, "feedback EMPTY "}));

  const auto requests = standin_->requests_to(UPDATE_PATH);
  ASSERT_EQ(requests.size(), 2u);
  // Compared undecoded to fix field order and escaping: a space becomes +, a real + becomes %2B,
  // and the code GD 7&x=1 becomes GD+7%26x%3D1.
  EXPECT_EQ(requests[0].body,
            "message=%E7%AC%AC%E4%B8%80%E8%A1%8C%0D%0A%E7%AC%AC%E4%BA%8C%E8%A1%8C+a%26b%3Dc%2Bd+"
            "100%25%0A&input_file%5B%5D=&id=GD+7%26x%3D1&act=confirm_feedback");
  EXPECT_EQ(requests[1].body, "message=&input_file%5B%5D=&id=EMPTY&act=confirm_feedback");
  // PHPSESSID= takes ten characters, so this cuts out the value up to the first semicolon of the
  // stored cookie text.
  EXPECT_EQ(requests[0].cookie("PHPSESSID"), cookie_.substr(10, cookie_.find(';') - 10));

  // flags reads isfeedback/isclose; the untouched row OTHER shows that the update is limited to
  // the given code.
  EXPECT_EQ(flags("GD 7&x=1"), "1/0");
  EXPECT_EQ(flags("EMPTY"), "1/0");
  EXPECT_EQ(flags("OTHER"), "0/0");

  // Already marked: sent and marked again.
  EXPECT_EQ(outcome(call("feedback_workorder", gdid("EMPTY"))), "null");
  EXPECT_EQ(sent().size(), 3u);
}

// The feedback command reads the store before it contacts the service: nothing is sent for a
// code it cannot read exactly once, nor without a user, a store or a cookie.
TEST_F(OpsTest, FeedbackSendsNothingWhenTheStoreStepsFail) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nobody signed in", [] {}, "ONE", "用户未登录"},
      {"nobody signed in, no cookie either",
       [this] { forget_cookie(); }, "ONE", "用户未登录"},
      {"store unreachable",
       [this] {
         sign_in();
         store_unreachable();
       },
       "ONE", "数据库连接失败: "},
      {"code not in the table", [this] { sign_in(); }, "NONE",
       "查询反馈信息失败: no work order with this code"},
      {"code twice in the table", [this] { sign_in(); }, "TWICE",
       "查询反馈信息失败: 2 work orders with this code"},
      {"handling text NULL", [this] { sign_in(); }, "NULL",
       "查询反馈信息失败: the work order has no handling text (NULL)"},
      {"no cookie (checked after the read)",
       [this] {
         sign_in();
         forget_cookie();
       },
       "ONE", "未找到登录Cookie"},
      {"no cookie and code not in the table",
       [this] {
         sign_in();
         forget_cookie();
       },
       "NONE", "查询反馈信息失败: no work order with this code"},
  };
  put("ONE");
  put("TWICE");
  put("TWICE");
  put("NULL", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_user();
    session().cookie.replace(cookie_);
    install(settings_for_standin());
    c.arrange();

    auto r = call("feedback_workorder", gdid(c.code));
    ASSERT_FALSE(r);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      EXPECT_GT(r.error().size(), c.error.size());
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(flags("ONE"), "0/0");
  EXPECT_EQ(flags("TWICE"), "0/0,0/0");
}

// The close command needs a cookie, the user and the store (its table locked) before it sends
// anything.
TEST_F(OpsTest, CloseNeedsCookieUserAndStoreBeforeItSends) {
  put("678");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string code;
    std::string result;
    Strings sent;
  };
  const std::vector<Case> cases = {
      {"no cookie", [] {}, "678", "error: 未找到登录Cookie", {}},
      {"no cookie, no user",
       [this] { forget_user(); },
       "678",
       "error: 未找到登录Cookie",
       {}},
      {"cookie but nobody signed in",
       [this] {
         forget_user();
         session().cookie.replace(cookie_);
       },
       "678",
       "error: 用户未登录",
       {}},
      // The table's lock is taken before the close is sent, so a store out of reach stops it.
      {"store unreachable",
       [this] {
         sign_in();
         store_unreachable();
       },
       "678",
       "error: 数据库连接失败: ",
       {}},
      {"code not in the table", [this] { sign_in(); }, "NONE", "null", {"close NONE"}},
      {"code in the table", [this] { sign_in(); }, "678", "null", {"close 678"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_cookie();
    session().user.replace(user_);
    install(settings_for_standin());
    standin_->clear_requests();
    c.arrange();

    const std::string got = outcome(call("close_workorder", gdid(c.code)));
    if (c.result.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.result)) << got;
    } else {
      EXPECT_EQ(got, c.result);
    }
    EXPECT_EQ(sent(), c.sent);
    EXPECT_EQ(flags("678"), c.result == "null" && c.code == "678" ? "0/1" : "0/0");
  }
  const auto requests = standin_->requests_to(UPDATE_PATH);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "id=678&act=close_workorder");

  // Twice for the same code: two requests, both succeed.
  EXPECT_EQ(outcome(call("close_workorder", gdid("678"))), "null");
  EXPECT_EQ(sent(), (Strings{"close 678", "close 678"}));
}

TEST_F(OpsTest, RemoteFailuresAreReportedAndNothingIsMarked) {
  sign_in();
  put("GD1");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string detail;  // a part of the client's message
  };
  const std::vector<Case> cases = {
      {"service unreachable", [this] { service_unreachable(); }, ""},
      {"status 500", [this] { standin_->queue_fault(UPDATE_PATH, {.status = 500}); }, "500"},
      {"redirect to a 404 page",
       [this] { standin_->queue_fault(UPDATE_PATH, {.location = "/no/such/page"}); }, "404"},
      {"body cut off", [this] { standin_->queue_fault(UPDATE_PATH, {.drop_body = true}); }, ""},
  };
  for (const auto& c : cases) {
    for (const char* command : {"feedback_workorder", "close_workorder"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + command);
      install(settings_for_standin());
      standin_->hang_up_on(UPDATE_PATH, false);
      // Arranged anew for each command, because a queued fault is used up by one request.
      c.arrange();
      auto r = call(command, gdid("GD1"));
      ASSERT_FALSE(r);
      // The std::string makes this compare text; two const char* would compare addresses.
      const std::string prefix =
          command == std::string("feedback_workorder") ? "远程反馈失败: " : "远程关闭失败: ";
      EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
      EXPECT_GT(r.error().size(), prefix.size());
      // An empty detail is found at position 0, so cases without a fixed wording pass here and
      // rely on the length check above.
      EXPECT_NE(r.error().find(c.detail), std::string::npos) << r.error();
      // The session value starts after the ten characters of PHPSESSID= and must not leak into an
      // error text.
      EXPECT_EQ(r.error().find(cookie_.substr(10, 26)), std::string::npos);
      EXPECT_EQ(flags("GD1"), "0/0");
    }
  }
}

// With a live session a final 2xx answer completes the remote step whatever it says: an error
// page, or a login page reached by a redirect. (An expired session is the session check's.)
TEST_F(OpsTest, AnyTwoHundredAnswerCountsAsDone) {
  put("GD1");
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"error page with status 200",
       [this] {
         standin_->queue_fault(UPDATE_PATH,
                               {.status = 200, .body = "<html><h1>系统错误</h1></html>"});
       }},
      {"redirect to the login page",
       [this] { standin_->queue_fault(UPDATE_PATH, {.location = "/user/login"}); }},
  };
  for (const auto& c : cases) {
    for (const char* command : {"feedback_workorder", "close_workorder"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + command);
      // Both commands work on one row; without the reset a close after a feedback would read 1/1
      // instead of 0/1.
      admin_->exec("UPDATE " + admin_->ident(user_) + " SET isfeedback = 0, isclose = 0");
      sign_in();
      c.arrange();
      EXPECT_EQ(outcome(call(command, gdid("GD1"))), "null");
      EXPECT_EQ(flags("GD1"), command == std::string("feedback_workorder") ? "1/0" : "0/1");
    }
  }
}

TEST_F(OpsTest, MarkFailuresAreReportedAfterTheServiceGotTheRequest) {
  sign_in();
  put("GD1");
  // Reads still work, so feedback gets its text and fails only at the last step.
  refuse_updates();
  auto fed = call("feedback_workorder", gdid("GD1"));
  ASSERT_FALSE(fed);
  EXPECT_TRUE(fed.error().starts_with("更新数据库失败: ")) << fed.error();
  EXPECT_NE(fed.error().find("updates are refused"), std::string::npos) << fed.error();

  auto closed = call("close_workorder", gdid("GD1"));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("关闭工单失败: ")) << closed.error();
  EXPECT_NE(closed.error().find("updates are refused"), std::string::npos) << closed.error();

  // The service has both requests although the row stays 0/0. 处理完成 is the text put stores when
  // none is given.
  EXPECT_EQ(sent(), (Strings{"feedback GD1 处理完成", "close GD1"}));
  EXPECT_EQ(flags("GD1"), "0/0");
}

}  // namespace
}  // namespace qelto_ops_test
