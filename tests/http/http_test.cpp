// The HTTP layer against the stand-in service over real HTTP and HTTPS on loopback.

#include "http/http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/standin.hpp"
#include "text/text.hpp"

namespace {

using http::Client;
using http::Options;
using http::Response;
using qelto::test::Fault;
using qelto::test::Pairs;
using qelto::test::Standin;

class HttpTest : public ::testing::Test {
 protected:
  // Returned by value, so a test can change its own copy (another CA, a size limit, a shorter
  // timeout) and still get the working set from the next call. Both fields are needed: ca_file
  // makes the server's certificate acceptable and connect_to leads the test host name to the
  // loopback ports.
  Options options() const {
    Options o;
    o.ca_file = Standin::ca_file();
    o.connect_to = standin.connect_to();
    return o;
  }
  Client client(bool jar = true) const {
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not
    // compile in a function that returns a Client.
    auto c = Client::create(options(), jar);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  Standin standin;
};

// Takes a copy, so the recorded list stays as it was. Sorting both sides makes a comparison ignore
// order but still notice a missing, extra or repeated pair.
Pairs sorted(Pairs p) {
  std::ranges::sort(p);
  return p;
}

// The seed text is read as a plain list of name=value parts, not as a Set-Cookie line: "path=/"
// becomes a cookie named path, while "HttpOnly" has no "=" and is dropped. The first "=" splits a
// part, so "b=x=y" gives the name b and the value "x=y".
TEST_F(HttpTest, SeedsTheJarFromTheSessionCookieText) {
  struct Case {
    std::string text;
    Pairs cookies;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"PHPSESSID=abc; path=/; HttpOnly", {{"PHPSESSID", "abc"}, {"path", "/"}}},
      // Unicode white space (no-break space, ideographic space) is trimmed; empty parts, bare
      // flags and empty names are skipped; an empty value is kept.
      {" a=1 ;\u00A0b=x=y\u3000;;=nameless; Secure ; d=", {{"a", "1"}, {"b", "x=y"}, {"d", ""}}},
      // A part with a control byte inside cannot be a cookie.
      {"ok=1; bad\x01name=2; bad=va\x7Flue", {{"ok", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this the size check below would see the requests of earlier cases as well.
    standin.clear_requests();
    // A new client for each case starts with a new jar, so cookies seeded by one case cannot turn
    // up in the next.
    Client cl = client();
    cl.seed_session_cookies(c.text, "qelto.test");
    ASSERT_TRUE(cl.get("http://qelto.test/user/login").has_value());
    const auto recorded = standin.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(sorted(recorded[0].cookies), sorted(c.cookies));
    // Several cookies share one Cookie header, and with nothing to send the header is left out
    // instead of being sent empty.
    EXPECT_EQ(recorded[0].header_count("cookie"), c.cookies.empty() ? 0u : 1u);
  }
}

// Three sources feed one jar here: the seed text, an answer received over HTTPS and a redirect
// hop. The last request is the one that shows them together, and it goes over plain HTTP, so a
// cookie received over HTTPS is not kept back from it.
TEST_F(HttpTest, JarCookiesGoToHttpAndHttpsAndKeepCookiesSetDuringTheCall) {
  Client cl = client();
  cl.seed_session_cookies("PHPSESSID=s1; path=/", "qelto.test");
  // The token visit sets "cinema_session"; a redirect hop sets "hop".
  ASSERT_TRUE(cl.get("https://qelto.test/cinema/workorder?token=tok501a9f3").has_value());
  // The location has no scheme or host, so it is resolved against the request's own address. That
  // is why the dashboard request below is expected over http.
  standin.queue_fault("/user/login", Fault{.location = "/admin/dashboard",
                                           .extra_headers = {{"Set-Cookie", "hop=1; Path=/"}}});
  ASSERT_TRUE(cl.get("http://qelto.test/user/login").has_value());

  const auto visit = standin.requests_to("/cinema/workorder");
  ASSERT_EQ(visit.size(), 1u);
  EXPECT_EQ(visit[0].scheme, "https");
  EXPECT_EQ(visit[0].cookie("PHPSESSID"), "s1");

  const auto dashboard = standin.requests_to("/admin/dashboard");
  ASSERT_EQ(dashboard.size(), 1u);
  EXPECT_EQ(dashboard[0].scheme, "http");
  EXPECT_EQ(dashboard[0].cookie("PHPSESSID"), "s1");
  EXPECT_TRUE(dashboard[0].cookie("cinema_session").has_value());
  EXPECT_EQ(dashboard[0].cookie("hop"), "1");
}

// With the jar off, seeding has no effect and the cookie set by the first answer is forgotten. The
// second request therefore carries just the caller's header, byte for byte, including parts such
// as "path=/" that a jar would have turned into cookies.
TEST_F(HttpTest, ClientWithoutJarSendsOnlyItsOwnCookieHeaderAndKeepsNothing) {
  Client cl = client(/*jar=*/false);
  cl.seed_session_cookies("a=1", "qelto.test");
  ASSERT_TRUE(cl.get("https://qelto.test/cinema/workorder?token=tok501a9f3").has_value());
  // The token visit comes first on purpose: its answer sets a cookie, so a client that kept
  // cookies would add it to this request and fail the exact comparison below.
  ASSERT_TRUE(cl.get("http://qelto.test/user/login", {{"Cookie", "raw=1; path=/; HttpOnly"}}));
  const auto recorded = standin.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].header_count("cookie"), 0u);
  EXPECT_EQ(recorded[1].header("cookie"), "raw=1; path=/; HttpOnly");
}

TEST(FormEncoding, FollowsTheWhatwgSerializer) {
  using http::form_urlencode;
  EXPECT_EQ(form_urlencode({{"id", "678"}, {"act", "close_workorder"}}),
            "id=678&act=close_workorder");
  // A space becomes "+", while CR and LF become %0D%0A. A character outside ASCII is escaped byte
  // by byte in UTF-8, so 中 gives %E4%B8%AD. Of the punctuation here "*-._" stays as it is, but
  // "~!'()" is escaped, which many URL encoders do not do. An empty value keeps its "=".
  EXPECT_EQ(form_urlencode({{"message", "a b\r\n&=+%中*-._~!'()"}, {"input_file[]", ""}}),
            "message=a+b%0D%0A%26%3D%2B%25%E4%B8%AD*-._%7E%21%27%28%29&input_file%5B%5D=");
  EXPECT_EQ(form_urlencode({}), "");
}

// The text mixes a bare LF with a CRLF, so changing line ends on the way would show. Its "&", "=",
// "+" and "%" would split or alter the field if they went out unescaped. The empty password must
// arrive as a field of its own, not disappear.
TEST_F(HttpTest, FormFieldsReachTheServiceUnchanged) {
  const std::string text = "第一行\n第二行\r\na=b&c=d+e 100%";
  Client cl = client();
  auto r =
      cl.post_form("https://qelto.test/user/ajax_login", {{"username", text}, {"password", ""}});
  ASSERT_TRUE(r.has_value());
  const auto recorded = standin.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(recorded[0].form, (Pairs{{"username", text}, {"password", ""}}));
}

TEST_F(HttpTest, FollowsTenRedirectsAndFailsOnTheEleventh) {
  // The hops set a header; only the final answer's headers are reported.
  standin.queue_fault("/user/login",
                      Fault{.redirect_hops = 10, .extra_headers = {{"X-Hop", "first"}}});
  Client cl = client();
  auto ten = cl.get("http://qelto.test/user/login");
  ASSERT_TRUE(ten.has_value()) << ten.error().message;
  EXPECT_EQ(ten->status, 200);
  // The hops lead back to the address asked for, so the reported url equals the first one even
  // after ten redirects. It is the address of the final answer.
  EXPECT_EQ(ten->url, "http://qelto.test/user/login");
  EXPECT_FALSE(ten->header("x-hop").has_value());
  EXPECT_NE(ten->body.find("login-form"), std::string::npos);
  // One first request and ten followed redirects make 11.
  EXPECT_EQ(standin.requests().size(), 11u);

  standin.clear_requests();
  // With eleven hops the count is again 11: the first request plus ten followed redirects. The
  // answer to the last of these is the eleventh redirect, and it ends the call with an error.
  standin.queue_fault("/user/login", Fault{.redirect_hops = 11});
  auto eleven = client().get("http://qelto.test/user/login");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_FALSE(eleven.error().message.empty());
  EXPECT_EQ(standin.requests().size(), 11u);  // the eleventh hop is not followed
}

TEST_F(HttpTest, TemporaryRedirectRepeatsThePost) {
  standin.queue_fault("/user/ajax_login", Fault{.redirect_hops = 2, .hop_status = 307});
  auto r = client().post_form("https://qelto.test/user/ajax_login",
                              {{"username", "alice"}, {"password", "alice-pass"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  const auto logins = standin.requests_to("/user/ajax_login");
  ASSERT_EQ(logins.size(), 2u);
  // The second recorded login is the one that came after the redirects. Had the client changed the
  // method to GET or dropped the form on a 307, it would show in this request and not in the
  // first.
  EXPECT_EQ(logins[1].method, "POST");
  EXPECT_EQ(logins[1].form_value("username"), "alice");
}

// A bad scheme is caught at two points with different texts. As a redirect target it fails after
// the first request has gone out, and the message names the scheme. Given directly it is a
// "builder error", raised before anything is sent.
TEST_F(HttpTest, RefusesSchemesOtherThanHttpAndHttps) {
  standin.queue_fault("/admin/eqelto/edit", Fault{.location = "file:///etc/passwd"});
  auto redirected = client().get("http://qelto.test/admin/eqelto/edit?id=501");
  ASSERT_FALSE(redirected.has_value());
  EXPECT_NE(redirected.error().message.find("file"), std::string::npos);

  for (const char* url : {"file:///etc/passwd", "ftp://qelto.test/x", "gopher://qelto.test/"}) {
    SCOPED_TRACE(url);
    auto direct = client().get(url);
    ASSERT_FALSE(direct.has_value());
    EXPECT_TRUE(direct.error().message.starts_with("builder error"));
  }
  // The one request is the GET that was answered with the file: redirect. The three direct URLs
  // add nothing to the count.
  EXPECT_EQ(standin.requests().size(), 1u);
}

// An address or header that cannot form a valid request is refused before sending, which the empty
// request list at the end confirms for the whole test. The error for a bad value names the header
// but does not repeat the value, which may hold a session id.
TEST_F(HttpTest, RequestBuildingErrorsSendNothing) {
  Client cl = client();
  auto bare = cl.get("/admin/eqelto/edit?id=501");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message, "builder error: relative URL without a base");

  // The length 3 is needed for the last value: built from the literal alone, the string would end
  // at the NUL and be "a", a valid header value.
  const std::vector<std::string> bad_values = {"PHPSESSID=abc\r\nX-Injected: 1", "a\nb",
                                               std::string("a\0b", 3)};
  for (const std::string& value : bad_values) {
    auto r = cl.get("http://qelto.test/admin/dashboard", {{"Cookie", value}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "builder error: invalid value for header Cookie");
  }
  auto bad_name = cl.get("http://qelto.test/admin/dashboard", {{"Bad Name", "x"}});
  EXPECT_FALSE(bad_name.has_value());
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(HttpTest, VerifiesTheServerCertificate) {
  Options o = options();
  // A CA that did not issue the server's certificate makes the handshake fail. Since the request
  // follows the handshake, neither the cookie nor the token reaches the server, and its list stays
  // empty.
  o.ca_file = Standin::wrong_ca_file();
  auto c = Client::create(o, true);
  ASSERT_TRUE(c.has_value());
  c->seed_session_cookies("PHPSESSID=sessionsecret", "qelto.test");
  auto r = c->get("https://qelto.test/cinema/workorder?token=tokensecret");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
  // The cookie value and the token both contain "secret", so one search covers the two of them.
  EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
  EXPECT_TRUE(standin.requests().empty());

  // The certificate names qelto.test, not other hosts.
  o = options();
  // An entry reads host:port:address:port. This one sends other.test to the same HTTPS port, with
  // the right CA restored just above, so the connection is made and the host name is what the
  // check has left to reject.
  o.connect_to.push_back(fmt::format("other.test:443:127.0.0.1:{}", standin.https_port()));
  auto wrong_name = Client::create(o, false)->get("https://other.test/user/login");
  EXPECT_FALSE(wrong_name.has_value());
}

// The byte \xE9 is not valid UTF-8 on its own and must come through unchanged. The list of headers
// keeps both Set-Cookie lines in the order received, while header() ignores case and gives the
// first match. Code that needs each cookie must therefore walk the list.
TEST_F(HttpTest, KeepsTheFinalAnswersHeadersAsReceived) {
  standin.queue_fault("/user/ajax_login", Fault{.set_cookies = std::vector<std::string>{
                                                    "A=1; path=/; HttpOnly", "B=2\xE9; path=/"}});
  auto r = client().post_form("https://qelto.test/user/ajax_login",
                              {{"username", "alice"}, {"password", "alice-pass"}});
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> set_cookies;
  for (const auto& [name, value] : r->headers) {
    if (name == "Set-Cookie") set_cookies.push_back(value);
  }
  EXPECT_EQ(set_cookies, (std::vector<std::string>{"A=1; path=/; HttpOnly", "B=2\xE9; path=/"}));
  EXPECT_EQ(r->header("set-cookie"), "A=1; path=/; HttpOnly");
  EXPECT_EQ(r->header("SET-COOKIE"), "A=1; path=/; HttpOnly");
}

// The dividing line is whether the final answer's headers arrived. If they did, the call succeeds
// with the real status and body_error tells what went wrong with the body. The body itself is left
// empty, so a caller cannot mistake a fragment for the page.
TEST_F(HttpTest, AnUnreadableBodyIsReportedApartFromTheAnswer) {
  standin.queue_fault("/admin/dashboard",
                      Fault{.status = 500, .body = "<h1>partial page</h1>", .drop_body = true});
  auto dropped = client().get("http://qelto.test/admin/dashboard");
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->status, 500);
  ASSERT_TRUE(dropped->body_error.has_value());
  EXPECT_FALSE(dropped->body_error->message.empty());
  EXPECT_TRUE(dropped->body.empty());

  Options o = options();
  // One second against a stall of 60 makes the client give up long before the server goes on. The
  // same options serve the delayed request further down.
  o.stall_timeout_s = 1;
  standin.queue_fault("/user/login", Fault{.stall_ms = 60'000});
  auto stalled = Client::create(o, false)->get("http://qelto.test/user/login");
  ASSERT_TRUE(stalled.has_value());
  EXPECT_EQ(stalled->status, 200);
  EXPECT_TRUE(stalled->body_error.has_value());

  // Stalling before any answer arrived fails the request itself.
  standin.queue_fault("/user/login", Fault{.delay_ms = 60'000});
  EXPECT_FALSE(Client::create(o, false)->get("http://qelto.test/user/login").has_value());
}

// The limit is inclusive: 1048576 bytes pass a limit of 1048576 and one more fails. A limit of 0
// turns the check off. The message gives whole MiB where the limit divides evenly and bytes
// otherwise, so 1000 is shown as "1000 bytes".
TEST_F(HttpTest, AnswerBodiesAreBoundedBySize) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::size_t limit;
    std::uint64_t body;
    const char* limit_text;  // nullptr: read whole
  };
  const std::vector<Case> cases = {
      {"at the limit", MiB, MiB, nullptr},
      {"one byte over", MiB, MiB + 1, "1 MiB"},
      {"a limit that is not whole MiB", 1000, 1001, "1000 bytes"},
      {"no limit", 0, 3 * MiB, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options();
    o.max_body_bytes = c.limit;
    standin.queue_fault("/admin/dashboard", Fault{.stream_bytes = c.body});
    auto r = Client::create(o, false)->get("http://qelto.test/admin/dashboard");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    if (c.limit_text == nullptr) {
      // The message is read just when this check fails, which means body_error is set, so the
      // dereference has a value to refer to.
      EXPECT_FALSE(r->body_error.has_value()) << r->body_error->message;
      EXPECT_EQ(r->body.size(), c.body);
    } else {
      ASSERT_TRUE(r->body_error.has_value());
      EXPECT_EQ(r->body_error->message,
                fmt::format("the answer body is too large: it exceeds the limit of {} (setting "
                            "http_max_body_mb)",
                            c.limit_text));
      EXPECT_TRUE(r->body.empty());
    }
  }
}

// A 100 MiB answer used to be read whole (and handed on); it is abandoned at the limit, and the
// connection it left is no harm to the next call.
TEST_F(HttpTest, AHundredMebibyteAnswerIsAbandonedAtTheLimit) {
  constexpr std::uint64_t MiB = 1 << 20;
  Options o = options();
  o.max_body_bytes = 32 * MiB;
  standin.queue_fault("/admin/dashboard", Fault{.stream_bytes = 100 * MiB});
  // The client is kept in a variable because the second call has to go through the same one. A new
  // client would have no abandoned connection to stumble over.
  Client cl = std::move(*Client::create(o, false));
  auto huge = cl.get("http://qelto.test/admin/dashboard");
  ASSERT_TRUE(huge.has_value()) << huge.error().message;
  ASSERT_TRUE(huge->body_error.has_value());
  EXPECT_NE(huge->body_error->message.find("32 MiB"), std::string::npos);
  // What the stand-in got out before it saw the client go: the limit and what the socket
  // buffers held, far from the whole answer.
  EXPECT_LT(standin.bytes_streamed(), 64 * MiB);

  // If unread bytes of the abandoned answer were taken for this one, the status or the body would
  // be wrong. Finding the login form shows that the second answer is read from its own start.
  auto next = cl.get("http://qelto.test/user/login");
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(next->status, 200);
  EXPECT_FALSE(next->body_error.has_value());
  EXPECT_NE(next->body.find("login-form"), std::string::npos);
}

TEST_F(HttpTest, ConnectionFailureIsAnError) {
  Options o = options();
  // Sends the host to loopback port 1, where the connection is expected to be refused. The error
  // text must still leave out the token of the URL, since such texts may be shown or logged.
  o.connect_to = {"qelto.test:443:127.0.0.1:1"};
  auto r = Client::create(o, true)->get("https://qelto.test/cinema/workorder?token=tokensecret");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(r.error().message.find("tokensecret"), std::string::npos);
}

// What failed decides the kind: nothing sent, no usable answer, or an answer whose body broke off.
TEST_F(HttpTest, EachFailureCarriesItsKind) {
  using Kind = http::Error::Kind;
  // The entry is for port 80 because the refused case uses an http URL. An entry for 443 would not
  // apply to it.
  Options refused = options();
  refused.connect_to = {"qelto.test:80:127.0.0.1:1"};
  Options untrusted = options();
  untrusted.ca_file = Standin::wrong_ca_file();
  struct Case {
    const char* name;
    Options options;
    std::string url;
    http::Headers headers;
    // Left empty where the failure comes from the request or the connection itself, so no fault
    // stays queued for a later case. The faults go to /user/login, the path that the URLs of those
    // cases name.
    std::optional<Fault> fault;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"a relative URL", options(), "/user/login", {}, std::nullopt, Kind::Build},
      {"a scheme other than http(s)",
       options(),
       "ftp://qelto.test/",
       {},
       std::nullopt,
       Kind::Build},
      {"a header value with a line break",
       options(),
       "http://qelto.test/user/login",
       {{"X-A", "a\nb"}},
       std::nullopt,
       Kind::Build},
      {"a refused connection",
       refused,
       "http://qelto.test/user/login",
       {},
       std::nullopt,
       Kind::Transport},
      {"an untrusted certificate",
       untrusted,
       "https://qelto.test/user/login",
       {},
       std::nullopt,
       Kind::Transport},
      {"eleven redirects",
       options(),
       "http://qelto.test/user/login",
       {},
       Fault{.redirect_hops = 11},
       Kind::Transport},
      {"a redirect to another scheme",
       options(),
       "http://qelto.test/user/login",
       {},
       Fault{.location = "file:///etc/passwd"},
       Kind::Transport},
      // Not the final answer: the request itself failed.
      {"a redirect whose body breaks off",
       options(),
       "http://qelto.test/user/login",
       {},
       Fault{.location = "/admin/dashboard", .drop_body = true},
       Kind::Transport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) standin.queue_fault("/user/login", *c.fault);
    auto r = Client::create(c.options, false)->get(c.url, c.headers);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
  }

  // Two ways to lose the body of a final answer: the connection drops, or 2000 bytes run over the
  // limit of 1000. Both keep the outer result successful and give the kind Body, unlike the
  // redirect above whose body breaks off.
  for (const Fault& fault : {Fault{.drop_body = true}, Fault{.stream_bytes = 2000}}) {
    Options o = options();
    o.max_body_bytes = 1000;
    standin.queue_fault("/user/login", fault);
    auto r = Client::create(o, false)->get("http://qelto.test/user/login");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_TRUE(r->body_error.has_value());
    EXPECT_EQ(r->body_error->kind, Kind::Body);
  }
}

// A byte order mark outranks the declared charset: the second case declares gbk but starts with
// the UTF-8 mark and is read as UTF-8. In UTF-16 the units D83D and DE00 join into one character,
// while a lone D800 becomes U+FFFD and the "a" after it survives. Some literals are split ("a\xFF"
// "b") because a hex escape would swallow the b as another digit, and those with a NUL need an
// explicit length.
TEST(BodyDecoding, BomThenCharsetThenUtf8) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain UTF-8", "text/html", "中文 ok", "中文 ok"},
      {"UTF-8 BOM", "text/html; charset=gbk", "\xEF\xBB\xBF\xE4\xB8\xAD", "中"},
      {"UTF-16LE BOM", "", std::string("\xFF\xFE\x2D\x4E\x61\x00\x3D\xD8\x00\xDE", 10), "中a😀"},
      {"UTF-16BE BOM", "", std::string("\xFE\xFF\x4E\x2D\x00\x61", 6), "中a"},
      {"UTF-16 lone surrogate and odd byte", "", std::string("\xFF\xFE\x00\xD8\x61\x00\x62", 7),
       "\uFFFDa\uFFFD"},
      {"charset gbk", "text/html; charset=gbk", "\xD6\xD0\xCE\xC4", "中文"},
      {"quoted charset, upper case", "text/html;Charset=\"GB2312\"", "\xD6\xD0", "中"},
      {"gbk with an invalid byte", "text/plain; charset=gbk",
       "a\xFF"
       "b",
       "a\uFFFDb"},
      {"latin1 label is windows-1252", "text/plain; charset=iso-8859-1", "caf\xE9 \x80", "café €"},
      {"unknown charset falls back to UTF-8", "text/html; charset=x-unknown", "中", "中"},
      {"charset names UTF-8", "text/html; charset=utf-8",
       "a\xFF"
       "b",
       "a\uFFFDb"},
      {"invalid UTF-8", "",
       "a\xC0\x80"
       "b\xE4\xB8"
       "c",
       "a\uFFFD\uFFFDb\uFFFDc"},
      {"surrogate encoded in UTF-8", "", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"NUL kept", "", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    // An empty type means no header at all, which is a different input from a header with an empty
    // value.
    if (!c.content_type.empty()) r.headers.emplace_back("Content-Type", c.content_type);
    r.body = c.body;
    EXPECT_EQ(http::decode_text(r), c.text);
  }
  // The lossy UTF-8 reading ignores any declared charset.
  EXPECT_EQ(text::decode_utf8_lossy("\xD6\xD0"), "\uFFFD\uFFFD");
}

TEST_F(HttpTest, DecodesACharsetDeclaredByTheService) {
  standin.queue_fault("/admin/dashboard",
                      Fault{.body = "<span class=\"username\">\xD5\xC5\xC8\xFD</span>",
                            .content_type = "text/html; charset=GBK"});
  auto r = client().get("http://qelto.test/admin/dashboard");
  ASSERT_TRUE(r.has_value());
  // The client hands over the body as raw bytes. Decoding is a separate step that reads the
  // charset from the answer's headers, here written in upper case.
  EXPECT_EQ(http::decode_text(*r), "<span class=\"username\">张三</span>");
}

TEST(StatusText, NamesTheStatusAndLeavesSecretsOfTheUrlOut) {
  using http::status_error_text;
  EXPECT_EQ(status_error_text(500), "HTTP status server error (500 Internal Server Error)");
  // User name, password, query and fragment are cut from the address, while host, port and path
  // stay so that the failing call can still be recognised.
  EXPECT_EQ(status_error_text(404, "https://user:pw@qelto.test:8443/a/b?token=t#frag"),
            "HTTP status client error (404 Not Found) for url (https://qelto.test:8443/a/b)");
  EXPECT_EQ(status_error_text(401, "https://ai.qelto.test/edge/v1/chat/completions"),
            "HTTP status client error (401 Unauthorized) for url "
            "(https://ai.qelto.test/edge/v1/chat/completions)");
  EXPECT_EQ(status_error_text(302), "HTTP status redirection (302 Found)");
  // A number without a known phrase is shown alone, with no trailing space inside the brackets.
  EXPECT_EQ(status_error_text(599), "HTTP status server error (599)");
  EXPECT_EQ(http::reason_phrase(404), "Not Found");
  EXPECT_EQ(http::reason_phrase(299), "");
}

// The class word comes from the range, not from the phrase table: 306 and 512 have no phrase but
// still get their class. A 2xx status or a number outside 100 to 599 gets the plain word "status",
// hence the doubled "status status". The sign counts too, so -404 is not taken for 404.
TEST(StatusText, PhrasesAndClassesAtTheEdgesOfTheTable) {
  struct Case {
    long status;
    std::string_view phrase;
    std::string text;
  };
  const std::vector<Case> cases = {
      {100, "Continue", "HTTP status informational (100 Continue)"},
      {511, "Network Authentication Required",
       "HTTP status server error (511 Network Authentication Required)"},
      {203, "Non Authoritative Information",
       "HTTP status status (203 Non Authoritative Information)"},
      {306, "", "HTTP status redirection (306)"},
      {512, "", "HTTP status server error (512)"},
      {99, "", "HTTP status status (99)"},
      {600, "", "HTTP status status (600)"},
      {0, "", "HTTP status status (0)"},
      {-404, "", "HTTP status status (-404)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(http::reason_phrase(c.status), c.phrase);
    EXPECT_EQ(http::status_error_text(c.status), c.text);
  }
}

}  // namespace
