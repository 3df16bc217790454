// Ticket creation and create_ticket_command against the stand-in service and AI endpoint: the
// page walk over HTTP and HTTPS, the create form, progress lines, every way the walk can end, and
// what the command hands back to the page.

#include "qelto_service/create_ticket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/app_env.hpp"

namespace {

using qelto::test::AiAnswer;
using qelto::test::Fault;
using qelto::test::Pairs;
using qelto::test::RecordedRequest;
using qelto::test::Standin;
using qelto_tools_lib::CommandResult;
using qelto_tools_lib::Json;

constexpr const char* kInstruction =
    "找到最新的一个工单所对应的详情按钮的url地址中id的值，只要告诉我对应的值就可以，不要说其他任何"
    "内容";
constexpr const char* kCinema = "33010101";
constexpr const char* kToken = "tok501a9f3";
constexpr const char* kLookup = "/admin/eqelto/n2nip";
constexpr const char* kEdit = "/admin/eqelto/edit";
constexpr const char* kConfig = "/admin/eqelto/qelto_config";
constexpr const char* kWorkorder = "/cinema/workorder";
constexpr const char* kCreate = "/cinema/workorder/ajax_create";
constexpr const char* kAi = "/edge/v1/chat/completions";
constexpr const char* kNoCode = "工单已创建，但未能获取工单ID: ";
constexpr const char* kNotListed = "工单已创建，但AI返回的工单ID不在工单列表中: ";

using Step = std::tuple<std::string, std::string, std::string>;  // scheme, method, target

// Reduces requests to what identifies a step, in the order received. The target includes the
// query, so one comparison covers order, count and query values, while cookies, headers and bodies
// need checks of their own.
std::vector<Step> steps(const std::vector<RecordedRequest>& requests) {
  std::vector<Step> out;
  for (const RecordedRequest& r : requests) out.emplace_back(r.scheme, r.method, r.target);
  return out;
}

// Works on its own copy, so the recorded request keeps its order. It is for comparisons where the
// order of the pairs does not matter, such as cookies.
Pairs sorted(Pairs pairs) {
  std::ranges::sort(pairs);
  return pairs;
}

// Splits at line breaks, which are dropped. A final line break adds no empty entry, but a blank
// line in the middle is kept: "a\n\nb\n" gives "a", "" and "b". Empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Without a further line break, end is npos and the count is huge, which substr cuts to the
    // rest of the text. For "ab\ncd" the passes take "ab" from 0 and "cd" from 3.
    out.push_back(text.substr(start, end - start));
    // Needed before the step below: npos + 1 wraps to 0, and the loop would start again from the
    // beginning without end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Builds a fault that replaces a page's body. Only these three fields are set, so the others, such
// as the redirect location, keep their defaults.
Fault body_fault(std::string body, int status = 0,
                 std::string content_type = "text/html; charset=utf-8") {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

// An AI answer whose first choice says `content`.
Fault ai_says(const std::string& content) {
  // Serialising through Json escapes quotes and line breaks, so an answer such as "12346\n"
  // reaches the client's parser with its line break intact.
  const Json answer = {
      {"id", "chatcmpl-x"},
      {"choices", Json::array({{{"index", 0},
                                {"message", {{"role", "assistant"}, {"content", content}}},
                                {"finish_reason", "stop"}}})}};
  return body_fault(answer.dump(), 200, "application/json");
}

// Both token visits get their normal answer; the list page after them gets `fault`.
void fault_on_list_page(Standin& s, Fault fault) {
  s.queue_fault(kWorkorder, Fault{});
  s.queue_fault(kWorkorder, Fault{});
  s.queue_fault(kWorkorder, std::move(fault));
}

// A loopback port on which nothing listens.
int closed_port() {
  // The socket is bound but never put into the listening state, and it is closed before the number
  // is returned, so a connection to that port finds no listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which asks the kernel to choose a free one.
  // getsockname then overwrites the structure with the port actually chosen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The structure holds the port in network byte order. The bytes 0x1F 0x90, for instance, become
  // 8080 on any host.
  return ntohs(addr.sin_port);
}

// Pairs the command's answer with its output, because several rules concern both: a rejected run
// must have the right error text and also the right progress lines.
struct Attempt {
  CommandResult result;
  std::string out;  // what went to standard output meanwhile
};

class CreateTicketTest : public qelto_test::AppEnv {
 protected:
  void SetUp() override {
    AppEnv::SetUp();
    session = standin_->session_cookie("alice");
    // The id is the 26 characters after the 10 of "PHPSESSID=". The fixed length cuts off the
    // attributes that follow it in the cookie text.
    session_id = session.substr(std::string("PHPSESSID=").size(), 26);
  }

  // Runs the command with whatever sign-in is already stored, which may be none. A test can call
  // it after signed_in_create to reuse the same session.
  Attempt create(const Json& args) {
    testing::internal::CaptureStdout();
    CommandResult result = call("create_ticket_command", args);
    // Braced initialisers are evaluated from left to right, so the result is moved out before the
    // capture ends. The capture must end here because GoogleTest allows only one capture of
    // standard output at a time.
    return {std::move(result), testing::internal::GetCapturedStdout()};
  }
  Attempt signed_in_create(const Json& args) {
    signed_in_as("alice", session);
    return create(args);
  }

  // Neither the session cookie, nor the token, nor the AI key may show anywhere.
  void expect_no_secrets(const Attempt& run) const {
    // A successful result has no error to read, so an empty string takes its place and only the
    // output check counts. On failure both texts are searched.
    const std::string error = run.result ? std::string() : run.result.error();
    for (const std::string& secret :
         {session_id, std::string(kToken), standin_->config().ai_api_key}) {
      EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
      EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
  }

  // The full cookie text as stored at sign-in. Requests carry the id as a separate cookie value,
  // so comparisons and the secrecy check use session_id instead.
  std::string session;
  std::string session_id;
};

TEST_F(CreateTicketTest, WalksThePagesAndAnswersTheNewestCode) {
  // An earlier work order makes "newest" a real choice: with a single order, an answer that picked
  // the wrong row could not be noticed.
  const std::string older = standin_->add_work_order(kCinema, "昨天的工单");
  // The extra key "ignored" shows that unknown arguments do not make the command fail.
  const Attempt run = signed_in_create(
      {{"n2p", kCinema}, {"massageQ", "无法出票 1024"}, {"wx", "wx_alice"}, {"ignored", 1}});
  // This has to be an assertion that stops the test, because the result is dereferenced further
  // down.
  ASSERT_TRUE(run.result.has_value()) << run.result.error();

  // The code is the id the service gave the new work order, read off the list page by the AI.
  const auto orders = standin_->work_orders();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_NE(orders.back().id, older);
  EXPECT_EQ(*run.result, Json(orders.back().id));

  // The same address is visited before and after the create call. The list page is then fetched
  // from the same path without the token.
  const std::string token_visit = std::string(kWorkorder) + "?token=" + kToken;
  const auto requests = standin_->requests();
  EXPECT_EQ(steps(requests),
            (std::vector<Step>{
                {"http", "GET", std::string(kLookup) + "?n2nip=&cinemacode=" + kCinema},
                {"http", "GET", std::string(kEdit) + "?id=501"},
                {"http", "GET", std::string(kConfig) + "?id=501"},
                {"https", "GET", token_visit},
                {"https", "POST", kCreate},
                {"https", "GET", token_visit},
                {"https", "GET", kWorkorder},
                {"https", "POST", kAi},
            }));
  // The step comparison above does not stop the test when it fails, so this guards the fixed
  // indexes up to 7 used below.
  ASSERT_EQ(requests.size(), 8u);

  // The stored Set-Cookie text seeds two cookies, the session and its path attribute, for the
  // service host on both schemes; HttpOnly is skipped.
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(requests[i].target);
    EXPECT_EQ(requests[i].host, "qelto.test");
    EXPECT_EQ(sorted(requests[i].cookies), (Pairs{{"PHPSESSID", session_id}, {"path", "/"}}));
  }
  // The cinema cookie of the first token visit goes with the create call; the second visit's
  // replaces it for the list page.
  const auto first_cinema_cookie = requests[4].cookie("cinema_session");
  ASSERT_TRUE(first_cinema_cookie.has_value());
  EXPECT_EQ(requests[4].cookie("PHPSESSID"), session_id);
  const auto second_cinema_cookie = requests[6].cookie("cinema_session");
  ASSERT_TRUE(second_cinema_cookie.has_value());
  EXPECT_NE(*second_cinema_cookie, *first_cinema_cookie);
  // The three are PHPSESSID, path and cinema_session. A fourth would mean the first cinema cookie
  // was sent along with its replacement.
  EXPECT_EQ(requests[6].cookies.size(), 3u);

  // Indexes 0 to 6 are the requests to the service. The AI request at index 7 is checked
  // separately below.
  for (std::size_t i = 0; i < 7; ++i) {
    for (const char* header : {"referer", "origin", "x-requested-with"}) {
      EXPECT_FALSE(requests[i].header(header).has_value()) << requests[i].target << header;
    }
  }
  const RecordedRequest& ai = requests[7];
  EXPECT_EQ(ai.host, "ai.qelto.test");
  // Cookies belong to the service host, so the session must not travel to the AI endpoint.
  EXPECT_EQ(ai.header_count("cookie"), 0u);
  const Json question = Json::parse(ai.body);
  EXPECT_EQ(question["messages"][0], Json({{"role", "system"}, {"content", kInstruction}}));
  EXPECT_EQ(question["messages"][1]["role"], "user");

  // The session and token appear masked. The first line is printed because a wx contact was given;
  // without any contact the output starts with 开始获取平台id.
  EXPECT_EQ(lines(run.out), (std::vector<std::string>{
                                "cookie=***,n2n=33010101,问题=无法出票 1024, 微信=wx_alice",
                                "开始获取平台id",
                                "源码获取完成",
                                "平台idhttp://qelto.test/admin/eqelto/edit?id=501",
                                "qelto配置链接http://qelto.test/admin/eqelto/qelto_config?id=501",
                                "token=***",
                            }));
  expect_no_secrets(run);
}

// The walk's service requests share its client's connections: one over HTTP, one over HTTPS;
// the AI endpoint, another host, gets its own.
TEST_F(CreateTicketTest, TheWalkOpensOneConnectionPerSchemeAndHost) {
  const Attempt run = signed_in_create({{"n2p", kCinema}, {"massageQ", "无法出票"}});
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  // Confirms the full walk ran, since a walk cut short would also open few connections. Of the
  // eight requests, three use HTTP and five HTTPS, one of those five going to the AI.
  ASSERT_EQ(standin_->requests().size(), 8u);
  // The two HTTPS connections are one to the service and one to the AI endpoint, each with a
  // single handshake. A third handshake would mean a connection was not reused.
  EXPECT_EQ(standin_->connections(),
            (qelto::test::ConnectionCounts{.http = 1, .https = 2, .tls_handshakes = 2}));
}

TEST_F(CreateTicketTest, ContactWayFollowsWhatThePageSent) {
  // Holds characters with a meaning in form encoding (&, =, +, %), a space and a line break. If
  // one were sent unescaped, the decoded form would differ from this text.
  const std::string problem = "a&b=c+d 100% 无法出票\n1024";
  // The order matters, because the form is compared unsorted. The contact pairs, when there are
  // any, come after these four.
  const Pairs base = {
      {"type", "99"}, {"describe", problem}, {"input_file[]", ""}, {"visit_way", "1"}};
  struct Case {
    const char* name;
    // The optional separates a missing argument from an empty one. An empty wx still wins over a
    // given mobile and is sent as an empty contact.
    std::optional<std::string> wx;
    std::optional<std::string> mobile;
    // No value means that no start line may be printed at all, which is the case when neither
    // contact is given.
    std::optional<std::string> start_line;
    Pairs contact;
  };
  const std::string start = "cookie=***,n2n=33010101,问题=" + problem;
  const std::vector<Case> cases = {
      {"wx",
       "wx_bob",
       std::nullopt,
       start + ", 微信=wx_bob",
       {{"contact_way", "wx"}, {"contact", "wx_bob"}}},
      {"mobile",
       std::nullopt,
       "13800138000",
       start + ", 手机=13800138000",
       {{"contact_way", "mobile"}, {"contact", "13800138000"}}},
      {"both: wx wins",
       "wx_bob",
       "13800138000",
       start + ", 微信=wx_bob",
       {{"contact_way", "wx"}, {"contact", "wx_bob"}}},
      {"empty wx counts as given",
       "",
       "13800138000",
       start + ", 微信=",
       {{"contact_way", "wx"}, {"contact", ""}}},
      {"neither", std::nullopt, std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's requests, so that exactly one create call is expected in each
    // pass.
    standin_->clear_requests();
    Json args = {{"n2p", kCinema}, {"massageQ", problem}};
    // The key is added only when the case has a value, so "neither" leaves both keys out and does
    // not send them empty or null.
    if (c.wx) args["wx"] = *c.wx;
    if (c.mobile) args["mobile"] = *c.mobile;
    const Attempt run = signed_in_create(args);
    ASSERT_TRUE(run.result.has_value()) << run.result.error();

    const auto creates = standin_->requests_to(kCreate);
    ASSERT_EQ(creates.size(), 1u);
    Pairs expected = base;
    expected.insert(expected.end(), c.contact.begin(), c.contact.end());
    EXPECT_EQ(creates[0].form, expected);
    EXPECT_EQ(creates[0].header("content-type"), "application/x-www-form-urlencoded");

    const auto out = lines(run.out);
    ASSERT_FALSE(out.empty());
    if (c.start_line) {
      // The problem text carries a line break, so the start line spans two output lines.
      EXPECT_EQ(out[0] + "\n" + out[1], *c.start_line);
      EXPECT_EQ(out[2], "开始获取平台id");
    } else {
      EXPECT_EQ(out[0], "开始获取平台id");
    }
  }
}

TEST_F(CreateTicketTest, EachFailurePointRejectsWithItsText) {
  const std::string no_rows = "<html><body><p>暂无数据</p></body></html>";
  const std::string html_error = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  std::string deep_page;
  for (int i = 0; i < 1001; ++i) deep_page += "<div>";
  struct Case {
    const char* name;
    std::function<void(Standin&)> arrange;
    std::string problem;
    std::string error;  // exact, or the start when `prefix`
    bool prefix;
    const char* last_path;  // where the walk stopped
    bool created;           // whether the service holds a new work order afterwards
  };
  const std::vector<Case> cases = {
      {"lookup without edit link, error status",
       [&](Standin& s) { s.queue_fault(kLookup, body_fault(no_rows, 500)); }, "问题",
       "没有找到编辑链接", false, kLookup, false},
      {"edit page without config link",
       [](Standin& s) {
         s.queue_fault(kEdit,
                       body_fault("<a class=\"btn btn-default\" href=\"http://qelto.test/x\">"
                                  "QELTO配置</a>"));
       },
       "问题", "没有找到QELTO配置链接", false, kEdit, false},
      {"config page without token",
       [](Standin& s) { s.queue_fault(kConfig, body_fault("<input name=\"appid\" value=\"x\">")); },
       "问题", "没有找到token", false, kConfig, false},
      {"first token input without value",
       [](Standin& s) {
         s.queue_fault(kConfig,
                       body_fault("<input name=\"token\"><input name=\"token\" value=\"t\">"));
       },
       "问题", "没有找到token", false, kConfig, false},
      {"create refused by the service", [](Standin&) {}, "", R"({"code":1,"msg":"请填写问题描述"})",
       false, kCreate, false},
      {"create answered with an error page",
       [&](Standin& s) { s.queue_fault(kCreate, body_fault(html_error, 502)); }, "问题", html_error,
       false, kCreate, false},
      {"create msg not byte for byte",
       [](Standin& s) {
         s.queue_fault(kCreate, body_fault(R"({"msg":"提交成功 "})", 200, "application/json"));
       },
       "问题", R"({"msg":"提交成功 "})", false, kCreate, false},
      // Once the service has confirmed the create, every failure says so.
      {"second token visit gets no answer",
       [](Standin& s) {
         s.queue_fault(kWorkorder, Fault{});
         s.queue_fault(kWorkorder, Fault{.hang_up = true});
       },
       "问题", kNoCode, true, kWorkorder, true},
      {"list page gets no answer",
       [](Standin& s) { fault_on_list_page(s, Fault{.hang_up = true}); }, "问题", kNoCode, true,
       kWorkorder, true},
      {"list page breaks off",
       [](Standin& s) { fault_on_list_page(s, Fault{.body = "<table>", .drop_body = true}); },
       "问题", kNoCode, true, kWorkorder, true},
      {"list page nested too deep",
       [&](Standin& s) { fault_on_list_page(s, body_fault(deep_page)); }, "问题",
       std::string(kNoCode) + "页面元素嵌套过深(超过1000层)", false, kWorkorder, true},
      {"AI gives no choice", [](Standin& s) { s.queue_ai_answer(AiAnswer::no_choices); }, "问题",
       "工单已创建，但未能获取工单ID: No response from AI.", false, kAi, true},
      {"AI refuses the key", [](Standin& s) { s.queue_ai_answer(AiAnswer::unauthorized); }, "问题",
       std::string(kNoCode) + "HTTP status client error (401 Unauthorized) for url "
                              "(https://ai.qelto.test/edge/v1/chat/completions)",
       false, kAi, true},
      {"AI answers an HTML page", [](Standin& s) { s.queue_ai_answer(AiAnswer::html_page); },
       "问题", std::string(kNoCode) + "error decoding response body: ", true, kAi, true},
      // The AI reads the first "detail?id=N" anywhere in the page; only a link's counts.
      {"AI answers an id the list page does not link",
       [](Standin& s) {
         fault_on_list_page(s, body_fault("<p>参见 detail?id=424242</p><a "
                                          "href=\"/cinema/workorder/detail?id=12345\">详情</a>"));
       },
       "问题", std::string(kNotListed) + "424242", false, kAi, true},
      {"AI answers although the list page has no detail link",
       [](Standin& s) { fault_on_list_page(s, body_fault("<p>暂无工单</p>")); }, "问题",
       std::string(kNotListed) + "未找到", false, kAi, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->clear_requests();
    const std::size_t orders_before = standin_->work_orders().size();
    c.arrange(*standin_);
    const Attempt run =
        signed_in_create({{"n2p", kCinema}, {"massageQ", c.problem}, {"wx", "wx_a"}});
    ASSERT_FALSE(run.result.has_value()) << run.result->dump();
    if (c.prefix) {
      EXPECT_TRUE(run.result.error().starts_with(c.error)) << run.result.error();
    } else {
      EXPECT_EQ(run.result.error(), c.error);
    }
    const auto requests = standin_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().path, c.last_path);
    // Nothing is undone once the service has confirmed the create, and it is never sent again.
    EXPECT_EQ(standin_->work_orders().size(), orders_before + (c.created ? 1u : 0u));
    if (c.created) {
      EXPECT_EQ(standin_->requests_to(kCreate).size(), 1u);
    }
    expect_no_secrets(run);
  }
}

TEST_F(CreateTicketTest, PagesWithAnErrorStatusAreReadLikeAnyOther) {
  // Only the status is set. The walk can succeed only if the pages still carry their usual links,
  // token and confirmation, so the status alone is under test.
  Fault server_error;
  server_error.status = 500;
  Fault not_found;
  not_found.status = 404;
  for (const char* path : {kLookup, kEdit, kConfig}) standin_->queue_fault(path, server_error);
  // One fault is used up per request to this path, so three are queued: for the two token visits
  // and for the list page.
  standin_->queue_fault(kWorkorder, not_found);
  standin_->queue_fault(kWorkorder, not_found);
  standin_->queue_fault(kWorkorder, not_found);
  standin_->queue_fault(kCreate, server_error);
  const Attempt run = signed_in_create({{"n2p", kCinema}, {"massageQ", "问题"}});
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(*run.result, Json(standin_->work_orders().back().id));
}

TEST_F(CreateTicketTest, UnknownCinemaFindsNoEditLink) {
  // The space and the ampersand show the encoding: they are sent as + and %26. A raw ampersand
  // would start a new parameter and cut the code short at "99 99".
  const Attempt run = signed_in_create({{"n2p", "99 99&x"}, {"massageQ", "问题"}});
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), "没有找到编辑链接");
  const auto requests = standin_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The cinema code is encoded as a query value.
  EXPECT_EQ(requests[0].target, std::string(kLookup) + "?n2nip=&cinemacode=99+99%26x");
  EXPECT_EQ(lines(run.out), (std::vector<std::string>{"开始获取平台id", "源码获取完成"}));
}

TEST_F(CreateTicketTest, LinksAreRequestedExactlyAsFound) {
  // Inserts the href into the page unescaped, so a caller that wants a character reference such as
  // &amp; has to write it out.
  auto lookup_with = [](const std::string& href) {
    return body_fault("<a class=\"m-bot5 btn btn-xs btn-info\" href=\"" + href +
                      "\"><i class=\"fa fa-pencil\"></i> 编辑 </a>");
  };

  // A bare path is not resolved against the lookup page: the request cannot be built.
  standin_->queue_fault(kLookup, lookup_with("/admin/eqelto/edit?id=501"));
  Attempt run = signed_in_create({{"n2p", kCinema}, {"massageQ", "问题"}});
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), "builder error: relative URL without a base");
  // Only the lookup was sent: the failure happens while the next request is being built, before
  // anything goes out.
  EXPECT_EQ(
      steps(standin_->requests()),
      (std::vector<Step>{{"http", "GET", std::string(kLookup) + "?n2nip=&cinemacode=" + kCinema}}));
  // The link is printed as found before it is requested, so it is the last line even though the
  // request fails.
  EXPECT_EQ(lines(run.out).back(), "平台id/admin/eqelto/edit?id=501");

  // An HTTPS link with a character reference goes out over HTTPS with a plain ampersand, and the
  // session cookie goes with it.
  standin_->clear_requests();
  standin_->queue_fault(kLookup,
                        lookup_with("https://qelto.test/admin/eqelto/edit?id=501&amp;from=lookup"));
  // No new sign-in is needed, since the session stored by the first run is still in place.
  run = create({{"n2p", kCinema}, {"massageQ", "问题"}});
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  const auto edits = standin_->requests_to(kEdit);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].scheme, "https");
  // The &amp; of the page has become a plain &, so the service sees two parameters, id and from.
  EXPECT_EQ(edits[0].target, std::string(kEdit) + "?id=501&from=lookup");
  EXPECT_EQ(edits[0].cookie("PHPSESSID"), session_id);
  // Without a contact there is no start line, so the link is the third line, after the two fixed
  // progress lines.
  EXPECT_EQ(lines(run.out)[2], "平台idhttps://qelto.test/admin/eqelto/edit?id=501&from=lookup");
}

TEST_F(CreateTicketTest, TheAiReadsTheListPageDecodedAsUtf8) {
  // Both token visits get their normal answer; the list page is replaced, with a byte that is not
  // UTF-8 although it claims another charset.
  const std::string page =
      "<table>\n<tr><td>\"第一\"</td><td>\xB9\xA4</td>"
      "<td><a href=\"/cinema/workorder/detail?id=777\">详情</a></td></tr>\n</table>";
  // The faults for one path are used in order, so these two empty ones are spent on the token
  // visits and leave the replaced page for the list request.
  standin_->queue_fault(kWorkorder, Fault{});
  standin_->queue_fault(kWorkorder, Fault{});
  standin_->queue_fault(kWorkorder, body_fault(page, 200, "text/html; charset=gbk"));
  const Attempt run = signed_in_create({{"n2p", kCinema}, {"massageQ", "问题"}});
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(*run.result, Json("777"));

  const auto ai = standin_->requests_to(kAi);
  ASSERT_EQ(ai.size(), 1u);
  const Json question = Json::parse(ai[0].body);
  // Neither of the two bytes can begin a UTF-8 sequence, so each is replaced by its own U+FFFD.
  // The quotes and line breaks must come through unchanged.
  const std::string decoded =
      "<table>\n<tr><td>\"第一\"</td><td>\uFFFD\uFFFD</td>"
      "<td><a href=\"/cinema/workorder/detail?id=777\">详情</a></td></tr>\n</table>";
  // Comparing the whole body also proves that the request has no fields beyond the model and the
  // two messages.
  EXPECT_EQ(question,
            Json({{"model", "gemini-2.5-flash"},
                  {"messages", Json::array({{{"role", "system"}, {"content", kInstruction}},
                                            {{"role", "user"}, {"content", decoded}}})}}));
}

// The code is the AI's answer without surrounding white space, and only when the list page links
// a work order of that id; anything else is refused with the answer, the work order created.
TEST_F(CreateTicketTest, TheCodeIsTheTrimmedAnswerWhenTheListPageLinksIt) {
  const std::string listed = standin_->add_work_order(kCinema, "昨天的工单");
  struct Case {
    std::string answer;
    std::optional<std::string> code;
    std::string refused;  // without a code: the answer as the refusal shows it
  };
  const std::vector<Case> cases = {
      {listed + "\n", listed, ""},
      {" \t" + listed + "\u3000\r\n", listed, ""},
      {"\u00A0" + listed + "\u2029", listed, ""},
      {" 工单 " + listed + "\n", std::nullopt, "工单 " + listed},
      {listed.substr(0, 4), std::nullopt, listed.substr(0, 4)},
      // A zero-width space is not white space.
      {"\u200B" + listed, std::nullopt, "\u200B" + listed},
      {"\n", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    standin_->clear_requests();
    standin_->queue_fault(kAi, ai_says(c.answer));
    const Attempt run = signed_in_create({{"n2p", kCinema}, {"massageQ", "问题"}});
    EXPECT_EQ(standin_->requests_to(kCreate).size(), 1u);
    if (c.code) {
      ASSERT_TRUE(run.result.has_value()) << run.result.error();
      EXPECT_EQ(*run.result, Json(*c.code));
    } else {
      ASSERT_FALSE(run.result.has_value());
      EXPECT_EQ(run.result.error(), kNotListed + c.refused);
    }
  }
}

// create_ticket itself tells a walk that ended before the service took the work order from one
// that ended after it, whatever failed there; the HTTP client's error is only for the former.
TEST_F(CreateTicketTest, TheWalkTellsWhetherTheServiceTookTheWorkOrder) {
  const auto& s = ctx().settings;
  const qelto_service::ServiceConfig service{s.service_host, s.http_options()};
  const openai::AiConfig ai{s.ai_host, s.ai_api_key, s.ai_model, s.http_options()};
  using Kind = qelto_service::TicketOutcome::Kind;
  struct Case {
    const char* name;
    std::function<void(Standin&)> arrange;
    std::string problem;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"code", [](Standin& st) { st.queue_fault(kAi, ai_says("12345\n")); }, "问题", Kind::Code,
       "12345"},
      {"create refused", [](Standin&) {}, "", Kind::Failure,
       R"({"code":1,"msg":"请填写问题描述"})"},
      {"AI gives no choice", [](Standin& st) { st.queue_ai_answer(AiAnswer::no_choices); }, "问题",
       Kind::CreatedWithoutCode, "工单已创建，但未能获取工单ID: No response from AI."},
      {"AI refuses the key", [](Standin& st) { st.queue_ai_answer(AiAnswer::unauthorized); },
       "问题", Kind::CreatedWithoutCode,
       std::string(kNoCode) + "HTTP status client error (401 Unauthorized) for url "
                              "(https://ai.qelto.test/edge/v1/chat/completions)"},
      {"AI answers an id not linked", [](Standin& st) { st.queue_fault(kAi, ai_says("9")); },
       "问题", Kind::CreatedWithoutCode, std::string(kNotListed) + "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*standin_);
    testing::internal::CaptureStdout();
    const auto outcome = qelto_service::create_ticket(service, ai, session, kCinema, c.problem,
                                                      std::nullopt, std::nullopt);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->kind, c.kind);
    EXPECT_EQ(outcome->text, c.text);
  }
}

TEST_F(CreateTicketTest, WithoutACookieNothingIsSent) {
  // A contact is given, so the start line would normally be printed. The empty output shows that
  // the cookie is checked before anything is written.
  const Attempt run = create({{"n2p", kCinema}, {"massageQ", "问题"}, {"wx", "wx_a"}});
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), "未找到登录Cookie");
  EXPECT_TRUE(standin_->requests().empty());
  EXPECT_EQ(run.out, "");
}

TEST_F(CreateTicketTest, AnEmptyCookieCountsAsPresent) {
  // An empty stored cookie differs from none: the command goes on, prints its start line and sends
  // the lookup.
  signed_in_as("alice", "");
  const Attempt run = create({{"n2p", kCinema}, {"massageQ", "问题"}, {"mobile", "13800138000"}});
  // Without a session the lookup lands on the login page, which has no edit link.
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), "没有找到编辑链接");
  const auto requests = standin_->requests();
  // The service redirects the lookup to its login page and the client follows, which makes the
  // second request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, kLookup);
  // An empty cookie text sets no cookies, so the header is missing altogether and not sent with an
  // empty value.
  EXPECT_EQ(requests[0].header_count("cookie"), 0u);
  EXPECT_EQ(requests[1].path, "/user/login");
  EXPECT_EQ(lines(run.out)[0], "cookie=***,n2n=33010101,问题=问题, 手机=13800138000");
}

TEST_F(CreateTicketTest, AnUnreachableServiceFailsWithTheClientError) {
  auto s = settings_for_standin();
  const int port = closed_port();
  // Each entry reads host:port:connect-host:connect-port. Both schemes are sent to the closed
  // port, while the addresses in the requests stay unchanged.
  s.connect_to = {"qelto.test:80:127.0.0.1:" + std::to_string(port),
                  "qelto.test:443:127.0.0.1:" + std::to_string(port)};
  install(std::move(s));
  const Attempt run = signed_in_create({{"n2p", kCinema}, {"massageQ", "问题"}});
  ASSERT_FALSE(run.result.has_value());
  EXPECT_TRUE(run.result.error().starts_with("Failed to connect to")) << run.result.error();
  // The first line is printed before the lookup goes out. The line that reports the page as
  // fetched must not follow, because the connection failed.
  EXPECT_EQ(lines(run.out), (std::vector<std::string>{"开始获取平台id"}));
  expect_no_secrets(run);
}

// The create form is not resent to another server that a 307 names: the command fails with the
// refused address, the other server (a second stand-in) receives nothing, nothing is created.
TEST_F(CreateTicketTest, TheFormIsNeverRedirectedToAnotherServer) {
  qelto::test::StandinConfig other_config;
  other_config.service_host = "localhost";
  Standin other(other_config);
  auto s = settings_for_standin();
  for (const std::string& entry : other.connect_to("localhost")) s.connect_to.push_back(entry);
  install(s);
  const std::string location = "https://localhost/cinema/workorder/ajax_create";
  // Status 307 tells a client to repeat the same method and body at the new address, so following
  // it would hand the form to the other server.
  standin_->queue_fault(kCreate, Fault{.status = 307, .location = location});
  const Attempt run = signed_in_create({{"n2p", kCinema}, {"massageQ", "问题"}, {"wx", "wx"}});
  ASSERT_FALSE(run.result);
  // Searches within the error, because the client may put its own text around the refusal.
  EXPECT_NE(run.result.error().find("redirect of a POST to another origin refused: " + location),
            std::string::npos)
      << run.result.error();
  expect_no_secrets(run);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(standin_->work_orders().empty());
}

}  // namespace
