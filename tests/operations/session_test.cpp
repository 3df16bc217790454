// An expired session is not a success: feedback and close check the session with the dashboard
// exchange before their first update, and again after an update that a redirect took away from
// the update endpoint.

#include <string>
#include <vector>

#include "operations/ops_fixture.hpp"

namespace qelto_ops_test {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* DASHBOARD_PATH = "/admin/dashboard";
constexpr const char* EXPIRED = "登录已过期，请重新登录";

struct Member {
  const char* name;
  Json args;
};

const std::vector<Member>& all_seven() {
  static const std::vector<Member> members = {
      {"feedback_workorder", Json{{"gdid", "A"}}},
      {"close_workorder", Json{{"gdid", "A"}}},
      {"feedback_today_workorders", Json::object()},
      {"close_today_workorders", Json::object()},
      {"feedback_and_close_today_workorders", Json::object()},
      {"feedback_selected_workorders", Json{{"gdids", Strings{"A", "B"}}}},
      {"close_selected_workorders", Json{{"gdids", Strings{"A", "B"}}}},
  };
  return members;
}

// Regression: with the session gone, the service refused every update in a normal answer, and
// the commands reported success and marked the rows.
TEST_F(OpsTest, AForgottenSessionFailsEveryCommandBeforeAnyUpdate) {
  sign_in();
  put("A");
  put("B");
  standin_->forget_sessions();
  for (const auto& m : all_seven()) {
    SCOPED_TRACE(m.name);
    standin_->clear_requests();
    EXPECT_EQ(outcome(call(m.name, m.args)), std::string("error: ") + EXPIRED);
    EXPECT_EQ(standin_->requests_to(DASHBOARD_PATH).size(), 1u);
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(flags("A") + " " + flags("B"), "0/0 0/0");
}

// The check comes after each command's own preconditions, and a run without items checks
// nothing.
TEST_F(OpsTest, TheCheckFollowsTheCommandsOwnPreconditions) {
  sign_in();
  put("A");
  put("OLD", "处理完成", 0, 0, YESTERDAY);
  standin_->forget_sessions();
  EXPECT_EQ(outcome(call("feedback_workorder", gdid("NONE"))),
            "error: 查询反馈信息失败: no work order with this code");
  EXPECT_EQ(outcome(call("feedback_selected_workorders", gdids({"NONE", "A"}))),
            "error: 查询反馈信息失败: no work order with this code");
  EXPECT_EQ(outcome(call("close_selected_workorders", gdids({}))), "成功关闭 0/0 个工单");
  admin_->exec("UPDATE " + admin_->ident(user_) +
               " SET isfeedback = 1, isclose = 1 WHERE code = 'A'");
  EXPECT_EQ(outcome(call("feedback_today_workorders")), "成功反馈 0/0 个工单");
  EXPECT_EQ(outcome(call("feedback_and_close_today_workorders")),
            "成功反馈 0/0 个, 成功关闭 0/0 个");
  // Items whose feedback step is skipped send no update, so they need no check either.
  admin_->exec("UPDATE " + admin_->ident(user_) + " SET a = '' WHERE code = 'A'");
  EXPECT_EQ(outcome(call("feedback_selected_workorders", gdids({"A"}))), "成功反馈 0/1 个工单");
  EXPECT_TRUE(standin_->requests_to(DASHBOARD_PATH).empty());
  EXPECT_TRUE(sent().empty());
}

// A check that cannot tell fails the command with the dashboard exchange's own text.
TEST_F(OpsTest, ACheckThatFailsStopsTheCommandWithItsOwnText) {
  sign_in();
  put("A");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // the whole text, or its start when it ends with ": "
  };
  const std::vector<Case> cases = {
      {"dashboard answers 500", [this] { standin_->queue_fault(DASHBOARD_PATH, {.status = 500}); },
       "请求失败，状态码: 500 Internal Server Error"},
      {"service unreachable",
       [this] {
         auto s = settings_for_standin();
         const std::string nowhere = "127.0.0.1:" + std::to_string(qelto_test::unused_port());
         s.connect_to = {"qelto.test:80:" + nowhere, "qelto.test:443:" + nowhere};
         install(s);
       },
       "请求失败: "},
  };
  for (const auto& c : cases) {
    for (const auto& m : all_seven()) {
      SCOPED_TRACE(std::string(c.name) + " / " + m.name);
      install(settings_for_standin());
      c.arrange();
      auto r = call(m.name, m.args);
      ASSERT_FALSE(r);
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      } else {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(flags("A"), "0/0");
}

// The service forgets the session just as it answers one item's update with a redirect to its
// login page: that item is neither counted nor marked, and the batch stops there.
TEST_F(OpsTest, ARedirectedUpdateWithAnExpiredSessionStopsTheBatch) {
  sign_in();
  for (const char* code : {"A", "B", "C"}) put(code);
  const qelto::test::Fault expire_on_redirect{.location = "/user/login", .end_sessions = true};
  auto sign_in_again = [this] {
    cookie_ = standin_->session_cookie("alice");
    sign_in();
  };

  standin_->queue_fault(UPDATE_PATH, {});
  standin_->queue_fault(UPDATE_PATH, expire_on_redirect);
  EXPECT_EQ(outcome(call("close_selected_workorders", gdids({"A", "B", "C"}))),
            std::string("error: ") + EXPIRED + "（已处理 1/3 个）");
  EXPECT_EQ(sent(), (Strings{"close A", "close B"}));
  EXPECT_EQ(flags("A") + " " + flags("B") + " " + flags("C"), "0/1 0/0 0/0");

  // The same in the feedback step of a feedback-and-close run: the row's close step is not run.
  standin_->clear_requests();
  sign_in_again();
  standin_->queue_fault(UPDATE_PATH, expire_on_redirect);
  auto r = call("feedback_and_close_today_workorders");
  EXPECT_EQ(outcome(r), std::string("error: ") + EXPIRED + "（已处理 0/3 个）");
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(flags("A") + " " + flags("B") + " " + flags("C"), "0/1 0/0 0/0");

  // A single command fails with the plain text and marks nothing.
  for (const char* command : {"feedback_workorder", "close_workorder"}) {
    SCOPED_TRACE(command);
    sign_in_again();
    standin_->queue_fault(UPDATE_PATH, expire_on_redirect);
    EXPECT_EQ(outcome(call(command, gdid("C"))), std::string("error: ") + EXPIRED);
    EXPECT_EQ(flags("C"), "0/0");
  }
}

// A service that serves its pages only over HTTPS and sends plain HTTP there with a redirect:
// the greeting (whose address the service names as plain HTTP) keeps the session over the
// redirect, and the session check before every feedback and close goes to HTTPS at once, so no
// plain-HTTP request of theirs carries the session.
TEST_F(OpsTest, AServiceServedOnlyOverHttpsKeepsTheSession) {
  sign_in();
  put("A");
  put("B");
  standin_->redirect_plain_http(true);
  const std::string session_id = cookie_.substr(10, cookie_.find(';') - 10);

  auto name = call("get_dashboard_username");
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, Json("Alice 管理员"));
  const auto greeting = standin_->requests_to(DASHBOARD_PATH);
  ASSERT_EQ(greeting.size(), 2u);
  EXPECT_EQ(greeting[0].scheme, "http");
  EXPECT_EQ(greeting[1].scheme, "https");
  EXPECT_EQ(greeting[1].cookie("PHPSESSID"), session_id);

  for (const auto& m : all_seven()) {
    SCOPED_TRACE(m.name);
    admin_->exec("UPDATE " + admin_->ident(user_) + " SET isfeedback = 0, isclose = 0");
    standin_->clear_requests();
    const std::string result = outcome(call(m.name, m.args));
    EXPECT_FALSE(result.starts_with("error: ")) << result;
    EXPECT_FALSE(sent().empty());
    const auto checks = standin_->requests_to(DASHBOARD_PATH);
    ASSERT_FALSE(checks.empty());
    for (const auto& r : checks) {
      EXPECT_EQ(r.scheme, "https");
      EXPECT_EQ(r.cookie("PHPSESSID"), session_id);
    }
    for (const auto& r : standin_->requests()) {
      EXPECT_FALSE(r.scheme == "http" && r.cookie("PHPSESSID")) << r.path;
    }
  }
}

// The check refuses a dashboard that sends it on to plain HTTP.
TEST_F(OpsTest, TheCheckFollowsNoRedirectAwayFromHttps) {
  sign_in();
  put("A");
  standin_->queue_fault(DASHBOARD_PATH, {.location = "http://qelto.test/admin/dashboard"});
  auto r = call("close_workorder", gdid("A"));
  EXPECT_EQ(outcome(r),
            "error: 请求失败: redirect from HTTPS to plain HTTP refused: "
            "http://qelto.test/admin/dashboard");
  for (const auto& req : standin_->requests()) EXPECT_EQ(req.scheme, "https");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(flags("A"), "0/0");
}

}  // namespace
}  // namespace qelto_ops_test
