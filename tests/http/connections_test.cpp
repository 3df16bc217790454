// Connection reuse across the clients of one connection cache, against the stand-in over HTTP
// and HTTPS: what is shared (connections, TLS sessions), what is not (cookies), and what happens
// when a kept connection ends.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "support/standin.hpp"

namespace {

using http::Client;
using http::ConnectionCache;
using http::Options;
using qelto::test::ConnectionCounts;
using qelto::test::Fault;
using qelto::test::Pairs;
using qelto::test::Standin;

constexpr const char* UPDATE_PATH = "/admin/workorder/ajax_update";

class ConnectionsTest : public ::testing::Test {
 protected:
  Options options(std::shared_ptr<ConnectionCache> cache = nullptr) const {
    Options o;
    o.ca_file = Standin::ca_file();
    o.connect_to = standin.connect_to();
    o.connections = std::move(cache);
    return o;
  }
  Client client(const std::shared_ptr<ConnectionCache>& cache, const std::string& cookie) const {
    auto c = Client::create(options(cache), /*cookie_jar=*/true);
    EXPECT_TRUE(c.has_value());
    c->seed_session_cookies(cookie, "qelto.test");
    return std::move(*c);
  }

  Standin standin;
};

// Two calls of one run, each with its own client and jar: the second goes out over the first
// one's connections and carries only its own cookies, not those the first was given.
TEST_F(ConnectionsTest, ClientsOfOneCacheShareConnectionsNotCookies) {
  auto cache = std::make_shared<ConnectionCache>();
  {
    Client first = client(cache, "PHPSESSID=first; path=/");
    // The token visit sets "cinema_session"; the login page's answer sets "extra".
    ASSERT_TRUE(first.get("https://qelto.test/cinema/workorder?token=tok501a9f3"));
    standin.queue_fault("/user/login", Fault{.extra_headers = {{"Set-Cookie", "extra=1; Path=/"}}});
    ASSERT_TRUE(first.get("http://qelto.test/user/login"));
  }
  Client second = client(cache, "PHPSESSID=second");
  ASSERT_TRUE(second.get("https://qelto.test/cinema/workorder"));
  ASSERT_TRUE(second.post_form("http://qelto.test/user/ajax_login", {{"username", "x"}}));

  const auto recorded = standin.requests();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[2].cookies, (Pairs{{"PHPSESSID", "second"}}));
  EXPECT_EQ(recorded[3].cookies, (Pairs{{"PHPSESSID", "second"}}));
  EXPECT_EQ(standin.connections(), (ConnectionCounts{.http = 1, .https = 1, .tls_handshakes = 1}));

  // Clients without a shared cache open their own, as ever.
  const ConnectionCounts before = standin.connections();
  ASSERT_TRUE(client(nullptr, "").get("https://qelto.test/user/login"));
  ASSERT_TRUE(client(nullptr, "").get("https://qelto.test/user/login"));
  EXPECT_EQ((standin.connections() - before).https, 2u);
}

TEST_F(ConnectionsTest, AConnectionTheServerClosedIsReplacedAndItsTlsSessionResumed) {
  standin.close_idle_connections(true);
  auto cache = std::make_shared<ConnectionCache>();
  for (int i = 0; i < 3; ++i) {
    auto r = client(cache, "PHPSESSID=s")
                 .post_form("https://qelto.test" + std::string(UPDATE_PATH),
                            {{"id", std::to_string(i)}});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->body_error.has_value());
  }
  EXPECT_EQ(standin.requests_to(UPDATE_PATH).size(), 3u);
  EXPECT_EQ(standin.connections(),
            (ConnectionCounts{.https = 3, .tls_handshakes = 3, .tls_resumed = 2}));
}

// A request that went out on a kept connection and then failed gets the error a new connection
// gives for the same failure, and is not sent again: the server may already have acted on it.
TEST_F(ConnectionsTest, ARequestThatFailsOnAKeptConnectionIsNotSentAgain) {
  struct Case {
    const char* name;
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"no answer at all", Fault{.hang_up = true}},
      {"answer cut off", Fault{.body = "{\"msg\":\"反馈成功\"}", .drop_body = true}},
  };
  // What the caller sees of one request: the error, or the body error of the answer.
  auto outcome = [](const std::expected<http::Response, http::Error>& r) {
    if (!r) return "error: " + r.error().message;
    return r->body_error ? "body error: " + r->body_error->message : "answer " + r->body;
  };
  for (const std::string scheme : {"http", "https"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(scheme + ", " + c.name);
      const std::string url = scheme + "://qelto.test" + UPDATE_PATH;
      standin.clear_requests();

      standin.queue_fault(UPDATE_PATH, c.fault);
      const std::string fresh = outcome(client(nullptr, "").post_form(url, {{"id", "1"}}));

      auto cache = std::make_shared<ConnectionCache>();
      ASSERT_TRUE(client(cache, "").post_form(url, {{"id", "2"}}));
      standin.queue_fault(UPDATE_PATH, c.fault);
      EXPECT_EQ(outcome(client(cache, "").post_form(url, {{"id", "3"}})), fresh);
      // One client reusing its own connection behaves the same.
      Client alone = client(nullptr, "");
      ASSERT_TRUE(alone.post_form(url, {{"id", "4"}}));
      standin.queue_fault(UPDATE_PATH, c.fault);
      EXPECT_EQ(outcome(alone.post_form(url, {{"id", "5"}})), fresh);

      std::vector<std::string> ids;
      for (const auto& r : standin.requests_to(UPDATE_PATH)) {
        ids.push_back(r.form_value("id").value_or("?"));
      }
      EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
      EXPECT_TRUE(fresh.starts_with(c.fault.hang_up ? "error: " : "body error: ")) << fresh;
    }
  }
}

}  // namespace
