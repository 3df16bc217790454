#include "bridge/command.hpp"

#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "commands/context.hpp"

namespace qelto_tools_lib {
namespace {

// One argument of each of three kinds. The order t, o, l matters: ErrorTexts relies on t being
// examined before l.
CommandDef demo() {
  return {"demo",
          {{"t", ArgKind::Text}, {"o", ArgKind::OptionalText}, {"l", ArgKind::TextList}},
          false,
          [](const Args&) -> CommandResult { return Json(nullptr); }};
}

std::string error_of(const Json& args) {
  auto r = extract_args(demo(), args);
  // The fallback text makes a wrongly accepted input show up as an ordinary mismatch; error() may
  // not be called on a result that holds a value.
  return r ? "<no error>" : r.error();
}

TEST(ExtractArgs, TakesEachKindAndIgnoresOtherMembers) {
  auto r = extract_args(demo(), Json::parse(R"({"t":"x","o":"y","l":["a","b"],"extra":5})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text("t"), "x");
  EXPECT_EQ(r->optional_text("o"), "y");
  EXPECT_EQ(r->list("l"), (std::vector<std::string>{"a", "b"}));

  // An empty string and an empty list count as given, so the required arguments t and l are
  // satisfied by them.
  r = extract_args(demo(), Json::parse(R"({"t":"","l":[]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text("t"), "");
  EXPECT_EQ(r->optional_text("o"), std::nullopt);  // absent
  EXPECT_TRUE(r->list("l").empty());

  r = extract_args(demo(), Json::parse(R"({"t":"x","o":null,"l":[]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->optional_text("o"), std::nullopt);  // null means absent
}

// The prefix names the argument and the command, the rest tells the cause. Rows leave o out freely
// because it is optional. A bad element inside the list is reported under l, but with "expected a
// string", since the element and not the list has the wrong type.
TEST(ExtractArgs, ErrorTexts) {
  const std::string t = "invalid args `t` for command `demo`: ";
  const std::string o = "invalid args `o` for command `demo`: ";
  const std::string l = "invalid args `l` for command `demo`: ";
  struct Case {
    const char* args;
    std::string error;
  } cases[] = {
      {R"({"l":[]})", t + "command demo missing required key t"},
      {R"({"t":null,"l":[]})", t + "invalid type: null, expected a string"},
      {R"({"t":5,"l":[]})", t + "invalid type: integer `5`, expected a string"},
      {R"({"t":-7,"l":[]})", t + "invalid type: integer `-7`, expected a string"},
      {R"({"t":1.5,"l":[]})", t + "invalid type: floating point `1.5`, expected a string"},
      {R"({"t":true,"l":[]})", t + "invalid type: boolean `true`, expected a string"},
      {R"({"t":["x"],"l":[]})", t + "invalid type: sequence, expected a string"},
      {R"({"t":{},"l":[]})", t + "invalid type: map, expected a string"},
      {R"({"T":"x","l":[]})", t + "command demo missing required key t"},  // keys are exact
      {R"({"t":"x","o":7,"l":[]})", o + "invalid type: integer `7`, expected a string"},
      {R"({"t":"x"})", l + "command demo missing required key l"},
      {R"({"t":"x","l":null})", l + "invalid type: null, expected a sequence"},
      {R"({"t":"x","l":"a"})", l + "invalid type: string \"a\", expected a sequence"},
      {R"({"t":"x","l":["a",5]})", l + "invalid type: integer `5`, expected a string"},
      {R"({"t":"x","l":["a",null]})", l + "invalid type: null, expected a string"},
      // The first failing argument in declaration order is reported.
      {R"({"t":5,"l":5})", t + "invalid type: integer `5`, expected a string"},
      // An argument value that is not an object has no members.
      {"null", t + "command demo missing required key t"},
      {R"(["x"])", t + "command demo missing required key t"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(Json::parse(c.args)), c.error) << c.args;
}

TEST(ExtractArgs, TakesAnObjectAsItIs) {
  const CommandDef def{
      "form", {{"values", ArgKind::Object}}, false, [](const Args&) -> CommandResult {
        return Json(nullptr);
      }};
  auto r = extract_args(def, Json::parse(R"({"values":{"b":[1],"a":"x"}})"));
  ASSERT_TRUE(r) << r.error();
  // dump() must give b before a, so the members keep the order in which they arrived. The nested
  // array also passes through without a check of its own.
  EXPECT_EQ(r->object("values").dump(), R"({"b":[1],"a":"x"})");

  const std::string v = "invalid args `values` for command `form`: ";
  // An empty object passed as the arguments lacks the key, while null under the key is a wrong
  // type: an Object argument is required, and null does not stand for absent as it does for
  // optional text.
  for (const auto& [args, error] : std::vector<std::pair<const char*, std::string>>{
           {R"({})", v + "command form missing required key values"},
           {R"({"values":null})", v + "invalid type: null, expected a map"},
           {R"({"values":[]})", v + "invalid type: sequence, expected a map"},
           {R"({"values":"x"})", v + "invalid type: string \"x\", expected a map"},
       }) {
    auto bad = extract_args(def, Json::parse(args));
    ASSERT_FALSE(bad) << args;
    EXPECT_EQ(bad.error(), error) << args;
  }
}

TEST(CommandTable, NamesAreExactAndCaseSensitive) {
  commands::CommandContext ctx{Settings{}};
  const commands::CommandTable table{ctx};
  ASSERT_NE(table.find("get_cookie"), nullptr);
  for (const char* name : {"Get_cookie", "GET_COOKIE", "get_cookie ", "", "getcookie"}) {
    EXPECT_EQ(table.find(name), nullptr) << name;
    const auto r = table.call(name, Json::object());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), std::string("Command ") + name + " not found");
  }
}

TEST(CommandTable, GetCookieAnswersTheHeldCookieOrNull) {
  commands::CommandContext ctx{Settings{}};
  const commands::CommandTable table{ctx};
  EXPECT_EQ(table.call("get_cookie", Json::object()), Json(nullptr));
  ctx.session.cookie.replace("sid=abc; Path=/");
  EXPECT_EQ(table.call("get_cookie", Json::parse(R"({"unused":1})")), Json("sid=abc; Path=/"));
}

}  // namespace
}  // namespace qelto_tools_lib
