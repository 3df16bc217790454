// Where the client lets a redirect lead: never from HTTPS down to plain HTTP, never a POST to
// another origin, and a caller's credentials never to another host. A second stand-in on another
// host name (localhost, which the test certificate names too) stands for the stranger and
// records whatever reaches it.

#include "http/redirects.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http.hpp"
#include "support/standin.hpp"

namespace {

using http::Client;
using qelto::test::Fault;
using qelto::test::Standin;
using qelto::test::StandinConfig;

StandinConfig on_host(std::string host) {
  StandinConfig c;
  c.service_host = std::move(host);
  return c;
}

class RedirectTest : public ::testing::Test {
 protected:
  Client client() const {
    http::Options o;
    o.ca_file = Standin::ca_file();
    o.connect_to = service.connect_to();
    for (const std::string& entry : stranger.connect_to("localhost")) {
      o.connect_to.push_back(entry);
    }
    auto c = Client::create(o, /*cookie_jar=*/true);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  Standin service;
  Standin stranger{on_host("localhost")};
};

TEST(SameOrigin, SchemeHostAndPortMustAgree) {
  using http::same_origin;
  EXPECT_TRUE(same_origin("https://qelto.test/a", "https://QELTO.test:443/b?c"));
  EXPECT_TRUE(same_origin("http://qelto.test/", "http://qelto.test:80/x"));
  EXPECT_FALSE(same_origin("http://qelto.test/", "https://qelto.test/"));
  EXPECT_FALSE(same_origin("https://qelto.test/", "https://qelto.test:8443/"));
  EXPECT_FALSE(same_origin("https://qelto.test/", "https://localhost/"));
  EXPECT_FALSE(same_origin("https://qelto.test/", "not a url"));
}

// A request that reached HTTPS is not taken back to plain HTTP, on the same host or another;
// the error names the refused address (without its query) and nothing goes out in clear text.
TEST_F(RedirectTest, HttpsIsNeverRedirectedToPlainHttp) {
  for (const char* location :
       {"http://qelto.test/admin/dashboard?token=abc", "http://localhost/user/login"}) {
    SCOPED_TRACE(location);
    service.clear_requests();
    stranger.clear_requests();
    service.queue_fault("/admin/dashboard", Fault{.location = location});
    Client cl = client();
    cl.seed_session_cookies("PHPSESSID=s3cr3t-session", "qelto.test");
    auto r = cl.get("https://qelto.test/admin/dashboard");
    ASSERT_FALSE(r);
    const std::string shown = std::string(location).substr(0, std::string(location).find('?'));
    EXPECT_EQ(r.error().message, "redirect from HTTPS to plain HTTP refused: " + shown);
    const auto all = service.requests();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].scheme, "https");
    EXPECT_TRUE(stranger.requests().empty());
  }
  // Plain HTTP up to HTTPS is fine, and the session goes along.
  service.clear_requests();
  service.queue_fault("/admin/dashboard", Fault{.location = "https://qelto.test/admin/dashboard"});
  Client cl = client();
  const std::string session = service.session_cookie("alice");
  cl.seed_session_cookies(session, "qelto.test");
  auto up = cl.get("http://qelto.test/admin/dashboard");
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(up->url, "https://qelto.test/admin/dashboard");
  const auto all = service.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].scheme, "https");
  EXPECT_EQ(all[1].cookie("PHPSESSID"), session.substr(10, session.find(';') - 10));
}

// A POST answered with a redirect to another scheme, host or port fails before the form goes
// anywhere else; whatever the status (a 302 would have turned it into a GET, a 307 would resend
// the form).
TEST_F(RedirectTest, APostIsNeverRedirectedToAnotherOrigin) {
  const std::string other_port = "https://qelto.test:" + std::to_string(stranger.https_port());
  struct Case {
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {307, "https://localhost/user/ajax_login"}, {308, "https://localhost/user/ajax_login"},
      {302, "https://localhost/user/ajax_login"}, {303, "https://localhost/user/login"},
      {307, other_port + "/user/ajax_login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
    service.clear_requests();
    service.queue_fault("/user/ajax_login", Fault{.status = c.status, .location = c.location});
    auto r = client().post_form("https://qelto.test/user/ajax_login",
                                {{"username", "alice"}, {"password", "alice-pass"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "redirect of a POST to another origin refused: " + c.location);
    EXPECT_EQ(service.requests().size(), 1u);
  }
  // Plain HTTP to HTTPS on the same host is another origin too.
  service.clear_requests();
  service.queue_fault("/user/ajax_login",
                      Fault{.status = 307, .location = "https://qelto.test/user/ajax_login"});
  auto upgraded = client().post_form("http://qelto.test/user/ajax_login",
                                     {{"username", "alice"}, {"password", "alice-pass"}});
  ASSERT_FALSE(upgraded);
  EXPECT_EQ(upgraded.error().message,
            "redirect of a POST to another origin refused: https://qelto.test/user/ajax_login");
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(stranger.requests().empty());
}

// Within the origin, a 307 repeats the POST with its form and a 302 turns it into a GET.
TEST_F(RedirectTest, SameOriginRedirectsOfAPostWorkAsBefore) {
  service.queue_fault("/user/ajax_login",
                      Fault{.status = 307, .location = "https://qelto.test/user/ajax_login"});
  auto repeated = client().post_form("https://qelto.test/user/ajax_login",
                                     {{"username", "alice"}, {"password", "alice-pass"}});
  ASSERT_TRUE(repeated) << repeated.error().message;
  EXPECT_EQ(repeated->status, 200);
  const auto logins = service.requests_to("/user/ajax_login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[1].method, "POST");
  EXPECT_EQ(logins[1].form_value("password"), "alice-pass");

  service.clear_requests();
  service.queue_fault("/admin/workorder/ajax_update", Fault{.location = "/user/login"});
  auto moved = client().post_form("https://qelto.test/admin/workorder/ajax_update",
                                  {{"act", "close_workorder"}, {"id", "1"}});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->url, "https://qelto.test/user/login");
  const auto login_page = service.requests_to("/user/login");
  ASSERT_EQ(login_page.size(), 1u);
  EXPECT_EQ(login_page[0].method, "GET");
  EXPECT_TRUE(login_page[0].body.empty());
  EXPECT_FALSE(login_page[0].header("content-type").has_value());
}

// A GET may go on to another host, without the caller's Authorization and Cookie headers; the
// jar's cookies stay with the host they belong to.
TEST_F(RedirectTest, AGetToAnotherHostCarriesNoCredentials) {
  service.queue_fault("/user/login", Fault{.location = "https://localhost/user/login"});
  Client cl = client();
  cl.seed_session_cookies("PHPSESSID=jar-session", "qelto.test");
  auto r = cl.get("https://qelto.test/user/login",
                  {{"Authorization", "Bearer key-0123456789"}, {"Cookie", "raw=1"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->url, "https://localhost/user/login");
  const auto first = service.requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].header("authorization"), "Bearer key-0123456789");
  const auto there = stranger.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].header("authorization").has_value());
  EXPECT_EQ(there[0].header_count("cookie"), 0u);
}

}  // namespace
