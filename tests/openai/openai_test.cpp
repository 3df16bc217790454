// The AI completion client against the stand-in chat-completions endpoint over real HTTPS.

#include "openai/openai.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/standin.hpp"

namespace {

using openai::AiConfig;
using qelto::test::AiAnswer;
using qelto::test::Fault;
using qelto::test::Standin;

// The client's request path. Queued faults and request lookups are both keyed by it, so it must
// equal the path the client really posts to; otherwise a fault stays unused and a lookup comes
// back empty.
constexpr std::string_view ENDPOINT = "/edge/v1/chat/completions";

class OpenAiTest : public ::testing::Test {
 protected:
  AiConfig config() const {
    AiConfig c{"ai.qelto.test", standin.config().ai_api_key, "gemini-2.5-flash", {}};
    c.http.ca_file = Standin::ca_file();
    c.http.connect_to = standin.connect_to();
    return c;
  }

  // The next answer of the endpoint, as raw JSON with status 200.
  void answer_with(std::string body, int status = 200) {
    // A fault here need not be a failure: with status 200 it simply replaces the generated answer
    // by the given body. One is queued per call, so it has to be queued before the ask_openai call
    // that should receive it.
    Fault fault;
    fault.status = status;
    fault.body = std::move(body);
    fault.content_type = "application/json";
    standin.queue_fault(std::string(ENDPOINT), fault);
  }

  Standin standin;
};

TEST_F(OpenAiTest, SendsTheRequestBytesAndHeaders) {
  // Quotation marks, reverse solidi, newlines and other control characters in markup; Chinese
  // text; the detail link the stand-in reads the answer from.
  const std::string content =
      "<a class=\"btn\" href=\"/cinema/workorder/detail?id=777\">详情</a>\n"
      "\tC:\\path\r\b\f\x01\x1f\x7f/</script>\u2028end";
  const std::string instruction = "找到最新的一个工单所对应的详情按钮的url地址中id的值";

  const auto answer = openai::ask_openai(config(), content, instruction);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, "777");

  // Exactly one recorded request also shows that the client neither retried nor sent a probe
  // first.
  const auto requests = standin.requests_to(ENDPOINT);
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests.front();
  EXPECT_EQ(request.scheme, "https");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.query, "");
  EXPECT_EQ(
      request.body,
      "{\"model\":\"gemini-2.5-flash\",\"messages\":["
      "{\"role\":\"system\",\"content\":\"找到最新的一个工单所对应的详情按钮的url地址中id的值\"},"
      "{\"role\":\"user\",\"content\":"
      "\"<a class=\\\"btn\\\" href=\\\"/cinema/workorder/detail?id=777\\\">详情</a>\\n"
      "\\tC:\\\\path\\r\\b\\f\\u0001\\u001f\x7f/</script>\u2028end\"}]}");

  EXPECT_EQ(request.header("authorization"), "Bearer " + standin.config().ai_api_key);
  // The value check alone might not reveal a second copy of the header, hence the separate count.
  EXPECT_EQ(request.header_count("authorization"), 1u);
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header_count("content-type"), 1u);
  EXPECT_EQ(request.header_count("cookie"), 0u);
  // Nothing of the caller's own beyond the two headers; the rest is what any HTTP request carries.
  const std::set<std::string> allowed = {"authorization", "content-type", "content-length",
                                         "host",          "accept",       "accept-encoding"};
  // The set is an upper limit, not a list of required headers: a request without accept passes,
  // one with user-agent fails. Its names are lower case, so the recorded names must be as well.
  for (const auto& [name, value] : request.headers) {
    EXPECT_TRUE(allowed.contains(name)) << "unexpected header " << name << ": " << value;
  }
}

TEST_F(OpenAiTest, BytesThatAreNotUtf8GoOutAsReplacementCharacters) {
  // 0xff and 0xfe can never occur in UTF-8, so they become one U+FFFD apiece. 0xc3 opens a
  // two-byte sequence that the end of the string cuts off, which gives one more.
  const auto answer = openai::ask_openai(config(), "id=1 \xff\xfe end", "指令\xc3");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  const auto requests = standin.requests_to(ENDPOINT);
  ASSERT_EQ(requests.size(), 1u);
  // The closing quotation mark belongs to the searched text: it proves that the cut-off sequence
  // did not swallow the end of the JSON string.
  EXPECT_NE(requests.front().body.find("\"content\":\"指令\uFFFD\""), std::string::npos)
      << requests.front().body;
  EXPECT_NE(requests.front().body.find("\"content\":\"id=1 \uFFFD\uFFFD end\""), std::string::npos)
      << requests.front().body;
}

TEST_F(OpenAiTest, Answers) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // Adjacent raw literals join into one body. In the raw text \n is a JSON escape of two
  // characters; the expected string holds the real newline it decodes to. An empty content comes
  // back as an empty string, and the fallback text is kept for an empty choices array.
  const std::vector<Case> cases = {
      {"two choices: the first",
       R"({"choices":[{"message":{"role":"assistant","content":"1"}},)"
       R"({"message":{"role":"assistant","content":"2"}}]})",
       "1"},
      {"no choices", R"({"choices":[]})", "No response from AI."},
      {"content unchanged: white space and newline kept",
       R"({"choices":[{"message":{"role":"assistant","content":"  12345\n"}}]})", "  12345\n"},
      {"extra keys at every level are ignored",
       R"({"id":"x","object":"chat.completion","created":1,"usage":{"total_tokens":3},)"
       R"("choices":[{"index":0,"finish_reason":"stop","logprobs":null,)"
       R"("message":{"role":"assistant","content":"42","refusal":null,"extra":[1,2]}}],"z":{}})",
       "42"},
      {"an empty content is an answer", R"({"choices":[{"message":{"role":"x","content":""}}]})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.body);
    const auto answer = openai::ask_openai(config(), "page", "instruction");
    // Stops the test at the first failed case, and guards the dereference below, which is
    // undefined on an error.
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(*answer, c.expected);
  }
}

TEST_F(OpenAiTest, StandinAnswerModes) {
  const std::string page = "<a href=\"/cinema/workorder/detail?id=31\">详情</a>";
  standin.queue_ai_answer(AiAnswer::two_choices);
  auto answer = openai::ask_openai(config(), page, "i");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, "31");

  standin.queue_ai_answer(AiAnswer::no_choices);
  answer = openai::ask_openai(config(), page, "i");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // The Answers test spells this text out, so the two tests together pin the constant to its
  // wording.
  EXPECT_EQ(*answer, openai::NO_RESPONSE);

  // Checked by prefix only; the exact wording of decoding errors is covered by DecodingFailures.
  for (const AiAnswer mode :
       {AiAnswer::no_role, AiAnswer::null_content, AiAnswer::html_page, AiAnswer::malformed}) {
    SCOPED_TRACE(static_cast<int>(mode));
    standin.queue_ai_answer(mode);
    answer = openai::ask_openai(config(), page, "i");
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().message.starts_with("error decoding response body: "))
        << answer.error().message;
  }
}

TEST_F(OpenAiTest, DecodingFailures) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // A missing field is reported at the object that lacks it, a wrong type at the value itself.
  // Later choices are decoded although only the first is returned, so a broken choices[1] fails
  // the call. Byte positions count from 1: 46 bytes precede the 0xff, hence byte 47, and an empty
  // body fails at byte 1.
  const std::vector<Case> cases = {
      {"message without role, content present", R"({"choices":[{"message":{"content":"1"}}]})",
       "error decoding response body: missing field `role` at choices[0].message"},
      {"null content", R"({"choices":[{"message":{"role":"assistant","content":null}}]})",
       "error decoding response body: invalid type: null, expected string at "
       "choices[0].message.content"},
      {"a later choice is broken too",
       R"({"choices":[{"message":{"role":"a","content":"1"}},{"message":{"role":"a"}}]})",
       "error decoding response body: missing field `content` at choices[1].message"},
      {"no choices key", R"({"id":"x"})",
       "error decoding response body: missing field `choices` at the top level"},
      {"choices is null", R"({"choices":null})",
       "error decoding response body: invalid type: null, expected array at the top "
       "level.choices"},
      {"choice without message", R"({"choices":[{"index":0}]})",
       "error decoding response body: missing field `message` at choices[0]"},
      {"content of another type", R"({"choices":[{"message":{"role":"assistant","content":42}}]})",
       "error decoding response body: invalid type: number, expected string at "
       "choices[0].message.content"},
      {"not an object", R"([])",
       "error decoding response body: invalid type: array, expected object at the top level"},
      {"an HTML page with status 200", "<!DOCTYPE html><html><body>维护中</body></html>",
       "error decoding response body: not valid JSON (syntax error at byte 1)"},
      {"empty body", "", "error decoding response body: not valid JSON (syntax error at byte 1)"},
      {"body with bytes that are not UTF-8",
       "{\"choices\":[{\"message\":{\"role\":\"a\",\"content\":\"\xff\"}}]}",
       "error decoding response body: not valid JSON (syntax error at byte 47)"},
      // The reader throws out_of_range, not a syntax error, for a number beyond a double; it once
      // escaped the decoder and failed the call with the library's own text.
      {"number out of range in an ignored member",
       R"({"choices":[{"message":{"role":"a","content":"1"}}],"usage":{"total_tokens":1e999}})",
       "error decoding response body: not valid JSON (a number is out of range)"},
      {"number out of range in the content's place",
       R"({"choices":[{"message":{"role":"a","content":-1e999}}]})",
       "error decoding response body: not valid JSON (a number is out of range)"},
      {"content of the wrong type deep inside",
       R"({"choices":[{"message":{"role":"a","content":[[[[["1"]]]]]}}]})",
       "error decoding response body: invalid type: array, expected string at "
       "choices[0].message.content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.body);
    const auto answer = openai::ask_openai(config(), "page", "instruction");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, c.message);
  }
}

TEST_F(OpenAiTest, ErrorStatusFailsWithoutDecodingTheBody) {
  standin.queue_ai_answer(AiAnswer::unauthorized);
  auto answer = openai::ask_openai(config(), "page", "instruction");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message,
            "HTTP status client error (401 Unauthorized) for url "
            "(https://ai.qelto.test/edge/v1/chat/completions)");

  // A well-formed answer body does not rescue a 5xx status.
  answer_with(R"({"choices":[{"message":{"role":"assistant","content":"1"}}]})", 503);
  // If the body were decoded before the status was looked at, this call would succeed with "1".
  answer = openai::ask_openai(config(), "page", "instruction");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message,
            "HTTP status server error (503 Service Unavailable) for url "
            "(https://ai.qelto.test/edge/v1/chat/completions)");
}

TEST_F(OpenAiTest, FailuresCarryTheirKind) {
  using Kind = openai::Error::Kind;
  AiConfig untrusted = config();
  untrusted.http.ca_file = Standin::wrong_ca_file();
  struct Case {
    const char* name;
    AiConfig config;
    std::optional<Fault> fault;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"an untrusted certificate", untrusted, std::nullopt, Kind::Http},
      {"a body cut short", config(), Fault{.drop_body = true}, Kind::Http},
      {"an error status", config(), Fault{.status = 429, .body = "{}"}, Kind::Status},
      {"an answer of another shape", config(), Fault{.body = R"({"choices":{}})"}, Kind::Decode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) standin.queue_fault(std::string(ENDPOINT), *c.fault);
    const auto answer = openai::ask_openai(c.config, "page", "instruction");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, c.kind) << answer.error().message;
  }
}

TEST_F(OpenAiTest, TheKeyAppearsInNoErrorText) {
  const std::string key = standin.config().ai_api_key;
  std::vector<std::string> messages;
  // An unexpected success adds no message, so it also shows up in the count of messages below.
  const auto fail = [&](const AiConfig& c) {
    const auto answer = openai::ask_openai(c, "page", "instruction");
    EXPECT_FALSE(answer.has_value());
    if (!answer) messages.push_back(answer.error().message);
  };

  // A wrong key: the stand-in refuses it with 401.
  AiConfig wrong = config();
  wrong.api_key = "wrong-key-0123456789abcdefghijklmnopqrstu";
  fail(wrong);
  // A body that echoes the key back, broken JSON around it.
  answer_with("{\"echo\":\"Bearer " + key + "\",");
  fail(config());
  answer_with("{\"choices\":[{\"message\":{\"role\":\"" + key + "\",\"content\":null}}]}");
  // The role is a valid string holding the key, so decoding gets as far as the null content; its
  // error must name the place without quoting neighbouring values.
  fail(config());
  // Transport failures: an unknown host, an untrusted certificate, a dropped body, and a key
  // that cannot be a header value.
  AiConfig unreachable = config();
  unreachable.host = "unreachable.qelto.test";
  unreachable.http.connect_to = {"unreachable.qelto.test:443:127.0.0.1:1"};
  fail(unreachable);
  AiConfig untrusted = config();
  untrusted.http.ca_file = Standin::wrong_ca_file();
  fail(untrusted);
  Fault dropped;
  dropped.drop_body = true;
  standin.queue_fault(std::string(ENDPOINT), dropped);
  fail(config());
  AiConfig broken = config();
  // Sent as it stands, the line break would end the authorization header and begin a second one.
  // The value still contains the whole key, so an error quoting it would be caught below.
  broken.api_key = key + "\r\nX-Injected: 1";
  fail(broken);

  // One wrong key, two bodies and four transport failures make seven.
  ASSERT_EQ(messages.size(), 7u);
  for (const auto& message : messages) {
    SCOPED_TRACE(message);
    // An empty text would pass the search for the key without proving anything.
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find(key), std::string::npos);
  }
  for (const auto& request : standin.requests_to(ENDPOINT)) {
    EXPECT_EQ(request.header_count("x-injected"), 0u);
  }
}

// The key goes only to the AI host: a redirect of the request to another server fails before
// anything is sent there.
TEST_F(OpenAiTest, TheKeyIsNeverRedirectedToAnotherServer) {
  qelto::test::StandinConfig other_config;
  other_config.service_host = "localhost";
  // A second server with its own request log, so whatever the redirect delivers can be told apart
  // from the first request.
  Standin other(other_config);
  AiConfig c = config();
  // Appended, so the AI host stays reachable and localhost becomes reachable too. The failure then
  // comes from the client's refusal and not from a missing route.
  for (const std::string& entry : other.connect_to("localhost")) {
    c.http.connect_to.push_back(entry);
  }
  const std::string location = "https://localhost/edge/v1/chat/completions";
  // Status 307 keeps method and body, so a client that followed it would post the page again to
  // the new host.
  standin.queue_fault(std::string(ENDPOINT), Fault{.status = 307, .location = location});
  const auto answer = openai::ask_openai(c, "detail?id=1", "id?");
  ASSERT_FALSE(answer);
  EXPECT_NE(
      answer.error().message.find("redirect of a POST to another origin refused: " + location),
      std::string::npos)
      << answer.error().message;
  // The log is checked for all paths, not just the endpoint.
  EXPECT_TRUE(other.requests().empty());
}

}  // namespace
