// The connections of a batch run against the stand-in service over HTTPS: one for the whole run,
// none kept after it, every request delivered when the server closes idle connections, cookies
// kept apart between the calls of a run, and no request sent twice.

#include <string>
#include <vector>

#include "operations/ops_fixture.hpp"

namespace qelto_ops_test {
namespace {

using qelto::test::ConnectionCounts;
using qelto::test::Fault;
using Strings = std::vector<std::string>;

class RunConnectionsTest : public OpsTest {
 protected:
  // Rows R0 … R(n-1) of today, each with a handling text.
  Strings put_rows(int n) {
    Strings codes;
    for (int i = 0; i < n; ++i) {
      codes.push_back("R" + std::to_string(i));
      put(codes.back(), "已处理 " + codes.back());
    }
    return codes;
  }
};

TEST_F(RunConnectionsTest, ABatchRunOpensOneConnectionAndKeepsItNoLonger) {
  sign_in();
  const Strings codes = put_rows(10);
  EXPECT_EQ(outcome(call("feedback_and_close_today_workorders")),
            "成功反馈 10/10 个, 成功关闭 10/10 个");
  EXPECT_EQ(sent().size(), 20u);
  // One connection: the session check and the updates, all over HTTPS.
  EXPECT_EQ(standin_->connections(), (ConnectionCounts{.https = 1, .tls_handshakes = 1}));

  // The next run starts cold: a connection of its own, a full handshake.
  EXPECT_EQ(outcome(call("close_selected_workorders", gdids(codes))), "成功关闭 10/10 个工单");
  EXPECT_EQ(sent().size(), 30u);
  EXPECT_EQ(standin_->connections(), (ConnectionCounts{.https = 2, .tls_handshakes = 2}));
}

TEST_F(RunConnectionsTest, AServerThatClosesIdleConnectionsStillGetsEveryRequest) {
  sign_in();
  const Strings codes = put_rows(10);
  standin_->close_idle_connections(true);
  EXPECT_EQ(outcome(call("feedback_and_close_today_workorders")),
            "成功反馈 10/10 个, 成功关闭 10/10 个");
  Strings expected;
  for (const auto& code : codes) {
    expected.push_back("feedback " + code + " 已处理 " + code);
    expected.push_back("close " + code);
  }
  Strings got = sent();
  std::ranges::sort(got);
  std::ranges::sort(expected);
  EXPECT_EQ(got, expected);
  for (const auto& code : codes) EXPECT_EQ(flags(code), "1/1") << code;
  // A new connection for every request (the session check and the 20 updates), each after the
  // first resuming the run's TLS session.
  EXPECT_EQ(standin_->connections(),
            (ConnectionCounts{.https = 21, .tls_handshakes = 21, .tls_resumed = 20}));
}

// A cookie that the service sets in answer to one call of a run is not sent by the next call over
// the same connection; every call carries the session cookies it was seeded with, and only those.
TEST_F(RunConnectionsTest, EachCallOfARunKeepsItsOwnCookies) {
  sign_in();
  put("A", "甲");
  put("B", "乙");
  standin_->queue_fault(UPDATE_PATH, Fault{.extra_headers = {{"Set-Cookie", "leak=1; Path=/"},
                                                             {"Set-Cookie", "PHPSESSID=other"}}});
  EXPECT_EQ(outcome(call("feedback_and_close_today_workorders")),
            "成功反馈 2/2 个, 成功关闭 2/2 个");

  const auto updates = standin_->requests_to(UPDATE_PATH);
  ASSERT_EQ(updates.size(), 4u);
  const std::string session = cookie_.substr(10, cookie_.find(';') - 10);
  for (const auto& r : updates) {
    EXPECT_EQ(r.cookies, (qelto::test::Pairs{{"PHPSESSID", session}, {"path", "/"}}))
        << r.form_value("act").value_or("?") << " " << r.form_value("id").value_or("?");
  }
  EXPECT_EQ(standin_->connections(), (ConnectionCounts{.https = 1, .tls_handshakes = 1}));
}

// The server takes one item's request and drops the connection without an answer: that item is
// not counted, its request is not sent again, and the run goes on over a new connection.
TEST_F(RunConnectionsTest, ARequestLostWithItsConnectionIsNotSentAgain) {
  sign_in();
  put("A");
  put("B");
  put("C");
  {
    std::lock_guard lock(WATCH.m);
    WATCH.on_pause = [this](std::size_t i) {
      if (i == 1) standin_->queue_fault(UPDATE_PATH, Fault{.hang_up = true});
    };
  }
  EXPECT_EQ(outcome(call("close_selected_workorders", gdids({"A", "B", "C"}))),
            "成功关闭 2/3 个工单");
  EXPECT_EQ(sent(), (Strings{"close A", "close B", "close C"}));
  EXPECT_EQ(flags("A") + " " + flags("B") + " " + flags("C"), "0/1 0/0 0/1");
}

}  // namespace
}  // namespace qelto_ops_test
