/*
 * Runs the page lookups on inline markup, saved fixture pages and very deep pages, and compares
 * what comes back with tables of expected values. A lookup has three outcomes that the tests keep
 * apart: an error, success with nothing found, and success with a text that may be empty. Most
 * tests walk a table and hand each outcome to one helper, with a trace naming the case because the
 * helper's own line would otherwise be all a failure shows. The deep pages and the bad selectors
 * check the error's kind as well as its displayed text. The last test repeats several lookups on
 * four threads at once over shared pages.
 */
#include "html_scraper/html_scraper.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using html_scraper::ScrapeResult;

// Returns the raw bytes of a saved page. A file that cannot be opened records a failure and yields
// an empty string, so the test goes on and its lookups then run on an empty page.
std::string read_page(const std::string& name) {
  std::ifstream in(std::string(QELTO_TEST_FIXTURES) + "/pages/" + name, std::ios::binary);
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// found("x"), or none when `expected` is empty.
void expect_result(const ScrapeResult& result, const std::optional<std::string>& expected) {
  // The fatal assertion leaves only this helper, so a table loop that calls it carries on with its
  // next case. It must come first: the next line dereferences the result.
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // Compares optionals, so none and an empty text are different: a link with href="" equals "" and
  // fails against nullopt.
  EXPECT_EQ(*result, expected);
}

// Builds a link carrying the four classes of the edit button. Both arguments go in unescaped,
// which lets a case pass nested elements, comments or character references; a quote in the href
// would end the attribute.
std::string edit_button(std::string_view inner, std::string_view href = "http://e/1") {
  return "<a class=\"btn btn-info btn-xs m-bot5\" href=\"" + std::string(href) + "\">" +
         std::string(inner) + "</a>";
}

// One row of a table whose lookup returns at most one text.
struct Case {
  const char* name;
  std::string page;
  // nullopt means the lookup succeeds and finds nothing; an empty string means it finds an
  // attribute or element that is empty.
  std::optional<std::string> expected;
};

// The cases fix the rule piece by piece: an a element, all four classes in any order and exact
// case, and one single text node that equals the link text once trimmed. That is why the icon case
// matches, its text being a node of its own, while a text split by a span or a comment does not. A
// button that meets all this but has no href is skipped, and the search goes on to the next.
TEST(FindEditLink, Cases) {
  const std::vector<Case> cases = {
      {"two buttons: the first in document order",
       edit_button("编辑", "http://e/first") + edit_button("编辑", "http://e/second"),
       "http://e/first"},
      {"first qualifying button has no href: the next one counts",
       "<a class=\"btn btn-info btn-xs m-bot5\">编辑</a>" + edit_button("编辑", "http://e/2"),
       "http://e/2"},
      {"text before the link text", edit_button("去编辑"), std::nullopt},
      {"text after the link text", edit_button("编辑1"), std::nullopt},
      {"inner space", edit_button("编 辑"), std::nullopt},
      {"icon element then the text", edit_button("<i class=\"fa fa-pencil\"></i> 编辑"),
       "http://e/1"},
      {"text inside a nested element", edit_button("<span><b>编辑</b></span>"), "http://e/1"},
      {"text split across nodes", edit_button("编<span>辑</span>"), std::nullopt},
      {"text split by a comment", edit_button("编<!-- -->辑"), std::nullopt},
      {"text only in a comment", edit_button("<!--编辑-->"), std::nullopt},
      {"text only in an attribute",
       "<a class=\"btn btn-info btn-xs m-bot5\" title=\"编辑\" href=\"http://e/1\"></a>",
       std::nullopt},
      {"one class missing", "<a class=\"btn btn-info btn-xs\" href=\"http://e/1\">编辑</a>",
       std::nullopt},
      {"classes in another order with extras",
       "<a class=\"m-bot5 pull-right btn-xs btn btn-info\" href=\"http://e/1\">编辑</a>",
       "http://e/1"},
      {"class names differ in case",
       "<a class=\"BTN btn-info btn-xs m-bot5\" href=\"http://e/1\">编辑</a>", std::nullopt},
      {"right classes on a button element",
       "<button class=\"btn btn-info btn-xs m-bot5\" href=\"http://e/1\">编辑</button>",
       std::nullopt},
      {"character reference in the href", edit_button("编辑", "http://e/edit?id=1&amp;from=x"),
       "http://e/edit?id=1&from=x"},
      {"href kept as written: relative, spaces, no resolution",
       edit_button("编辑", " ../edit?id=7 "), " ../edit?id=7 "},
      {"empty href is found", edit_button("编辑", ""), ""},
      {"character references around the text", edit_button("&#32;编辑&nbsp;"), "http://e/1"},
      {"upper-case markup", "<A CLASS=\"btn btn-info btn-xs m-bot5\" HREF=\"http://e/1\">编辑</A>",
       "http://e/1"},
      {"unclosed markup is repaired",
       "<div><table><tr><td><a class=\"btn btn-info btn-xs m-bot5\" href=\"http://e/1\">编辑",
       "http://e/1"},
      {"a meta charset does not change how the UTF-8 text is read",
       "<meta charset=\"gbk\">" + edit_button("编辑"), "http://e/1"},
      {"no such button", "<p>编辑</p>", std::nullopt},
      {"empty page", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_result(html_scraper::find_edit_link(c.page), c.expected);
  }
}

// Covers trimming beyond ASCII: the characters from U+0085 on take two or three bytes in UTF-8, so
// a trim that looks at single bytes would leave them in place.
TEST(FindEditLink, TrimsEveryUnicodeWhiteSpaceCharacter) {
  // The White_Space property of PropList.txt.
  const std::vector<std::string> white_space = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const auto& ws : white_space) {
    // Prints the character in escaped form, since white space in a failure message would be
    // invisible.
    SCOPED_TRACE(testing::Message() << "code unit bytes " << testing::PrintToString(ws));
    // Two in front and one behind show that trimming repeats and works at both ends.
    expect_result(html_scraper::find_edit_link(edit_button(ws + ws + "编辑" + ws)), "http://e/1");
  }
  // Mixes one-byte and multi-byte characters in one run, so trimming has to go on across a change
  // of length.
  expect_result(html_scraper::find_edit_link(edit_button(" \t\n\u00A0\u3000编辑\u3000 \r\n")),
                "http://e/1");
  // Look-alikes that are not White_Space.
  for (const std::string not_ws : {"\u200B", "\uFEFF", "\u180E", "\u00AD"}) {
    SCOPED_TRACE(testing::PrintToString(not_ws));
    // A character that is not trimmed stays part of the text, which then no longer equals the link
    // text, so the result is none and not an error.
    expect_result(html_scraper::find_edit_link(edit_button(not_ws + "编辑")), std::nullopt);
  }
}

TEST(FindQeltoConfigLink, Cases) {
  // Takes the classes as a parameter, unlike the edit button's helper, because here the cases vary
  // the classes as well as the text.
  const auto config_button = [](std::string_view classes, std::string_view inner) {
    return "<a class=\"" + std::string(classes) + "\" href=\"http://c/1\">" + std::string(inner) +
           "</a>";
  };
  const std::vector<Case> cases = {
      {"plain", config_button("btn btn-default not-cinema", "QELTO配置"), "http://c/1"},
      {"surrounded by white space",
       config_button("btn btn-default not-cinema", "\n\t QELTO配置\u00A0"), "http://c/1"},
      {"different letter case", config_button("btn btn-default not-cinema", "qelto配置"),
       std::nullopt},
      {"extra characters", config_button("btn btn-default not-cinema", "QELTO配置日志"),
       std::nullopt},
      {"without not-cinema", config_button("btn btn-default", "QELTO配置"), std::nullopt},
      {"the edit button's classes", config_button("btn btn-info btn-xs m-bot5", "QELTO配置"),
       std::nullopt},
      {"empty page", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_result(html_scraper::find_qelto_config_link(c.page), c.expected);
  }
}

// The first input named exactly "token" decides, even when it has no value attribute: the result
// is then none and later inputs are not tried. This differs from the link lookups, which pass over
// a match without an href. A value attribute written without a value counts as present and gives
// an empty text.
TEST(FindToken, Cases) {
  const std::vector<Case> cases = {
      {"value", "<input name=\"token\" value=\"abc123\">", "abc123"},
      {"empty value is found as an empty text", "<input name=\"token\" value=\"\">", ""},
      {"value attribute without a value", "<input name=\"token\" value>", ""},
      {"first input has no value, a later one has: none",
       "<input name=\"token\"><input name=\"token\" value=\"later\">", std::nullopt},
      {"first of two inputs",
       "<input name=\"token\" value=\"one\"><input name=\"token\" value=\"two\">", "one"},
      {"character reference decoded, white space kept",
       "<input type=hidden name=token value=\" a&amp;b&#x3D; \">", " a&b= "},
      {"upper-case markup", "<INPUT NAME=\"token\" VALUE=\"X1\">", "X1"},
      {"name differs in case", "<input name=\"TOKEN\" value=\"x\">", std::nullopt},
      {"name is a longer word",
       "<input name=\"token_backup\" value=\"x\"><input name=\"_token\" "
       "value=\"y\">",
       std::nullopt},
      {"name with a trailing space", "<input name=\"token \" value=\"x\">", std::nullopt},
      {"not an input element",
       "<textarea name=\"token\">x</textarea><select name=\"token\">"
       "<option value=\"y\">y</option></select>",
       std::nullopt},
      {"markup inside text is not an element", "<p>&lt;input name=\"token\" value=\"x\"&gt;</p>",
       std::nullopt},
      {"empty page", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_result(html_scraper::find_token(c.page), c.expected);
  }
}

TEST(FindLinkByText, MatchesInDocumentOrderForASelectorList) {
  // modest's finder lists the matches of "span, a" selector by selector; the first in the page
  // must still win.
  const std::string page = "<a href=\"http://a\">go</a><span href=\"http://span\">go</span>";
  // Both elements carry the text and an href, so only order decides: the span comes first in the
  // selector, the link comes first in the page, and the link is expected.
  expect_result(html_scraper::find_link_by_text(page, "span, a", "go"), "http://a");
}

// Pins down where letter case matters: ids, classes and attribute values must match exactly,
// attribute names need not, and the i flag relaxes the value. The :not case finds the link because
// "abc" is not "AbC".
TEST(FindLinkByText, SelectorMatchingDetails) {
  const std::string page =
      "<div id=\"Main\"><x-user href=\"http://custom\">go</x-user>"
      "<a class=\"Go\" data-k=\"AbC\" href=\"http://a\">go</a></div>";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      // An unknown tag name must not match the document node or anything else.
      {"foo", std::nullopt},
      {"x-user", "http://custom"},
      {"#Main > a", "http://a"},
      {"#main > a", std::nullopt},
      {".Go", "http://a"},
      {".go", std::nullopt},
      {"[data-k=\"AbC\"]", "http://a"},
      {"[data-k=\"abc\"]", std::nullopt},
      {"[data-k=\"abc\" i]", "http://a"},
      {"[DATA-K=\"AbC\"]", "http://a"},
      {"a:not([data-k=\"abc\"])", "http://a"},
      {"div a", "http://a"},
      {"*", "http://custom"},  // html, body and div have the text but no href
  };
  for (const auto& [selector, expected] : cases) {
    SCOPED_TRACE(selector);
    expect_result(html_scraper::find_link_by_text(page, selector, "go"), expected);
  }
  // Asks the same unknown tag without any condition on text or href. A stray match on the document
  // node, which has no href, would stay hidden in the link lookup but would show here as content.
  const auto whole = html_scraper::first_inner_html(page, "foo");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, std::nullopt);
}

// A selector that cannot be parsed is an error that quotes the selector and says where parsing
// stopped, which keeps a typing mistake apart from a page that has no match. An empty or blank
// selector is an error too.
TEST(FindLinkByText, InvalidSelectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a[", "'a[': unexpected token or end of input after 'a'"},
      {"div >", "'div >': expected a selector after the combinator 'div > '"},
      {"a:foo", "'a:foo': unknown pseudo-class ':foo' after 'a'"},
      {"", "'': empty selector"},
      {"   ", "'   ': empty selector"},
      {"a,,", "'a,,': unexpected token or end of input at the start of selector 2 of the list"},
      {"a[x=]", "'a[x=]': malformed attribute selector '[x' after 'a'"},
      // modest would follow the missing value's null pointer when matching.
      {"a[x=", "'a[x=': attribute selector '[x' has an operator but no value after 'a'"},
      {":not(a[x=)", "':not(a[x=)': unknown pseudo-class ':not()' or bad argument at the start"},
  };
  for (const auto& [selector, text] : cases) {
    SCOPED_TRACE(selector);
    // The page holds a link with the searched text, so a selector read too loosely could find it
    // and would be noticed.
    const auto result = html_scraper::find_link_by_text(edit_button("编辑"), selector, "编辑");
    ASSERT_FALSE(result.has_value());
    // get_if gives null when the error is of another kind, so the assertion below reports that in
    // place of an exception from a wrong access.
    const auto* invalid = std::get_if<html_scraper::InvalidSelector>(&result.error().kind);
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->text, text);
    // The displayed message is a fixed prefix followed by the same text that the error carries.
    EXPECT_EQ(result.error().display(), "无效的CSS选择器: " + text);
  }
  // Whatever else the parser rejects, it is reported, never a crash or a silent none.
  for (const std::string selector : {"[",
                                     "..x",
                                     "a..b",
                                     "a)",
                                     "a{",
                                     "a::",
                                     "#",
                                     "a#",
                                     "a!",
                                     "> a",
                                     "a > > b",
                                     ":not()",
                                     "a:nth-child()",
                                     "a[x~]",
                                     "a:has()",
                                     "a:lang()",
                                     "a\\",
                                     ":not(:foo)",
                                     ":not(",
                                     ":has(> [x=)",
                                     "li:nth-child(2n of [x=)",
                                     "a:nth-child(x)"}) {
    // These selectors are checked for the kind of error and for the prefix with the quoted
    // selector; the explanation after it is left open, so its wording may change without breaking
    // this loop.
    SCOPED_TRACE(selector);
    const auto result = html_scraper::find_link_by_text(edit_button("编辑"), selector, "编辑");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<html_scraper::InvalidSelector>(result.error().kind));
    EXPECT_TRUE(result.error().display().starts_with("无效的CSS选择器: '" + selector + "': "))
        << result.error().display();
  }
  // An invalid selector wins over an empty page.
  EXPECT_FALSE(html_scraper::find_link_by_text("", "a[", "编辑").has_value());
}

// Returns the unit written the given number of times. The count must not be negative: the cast
// would turn it into a huge size and reserve would throw.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  // One allocation up front, as some callers repeat a unit tens of thousands of times.
  out.reserve(unit.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// A link counts when its path is exactly the detail path, in that letter case, and its query has
// an id field with a value. Only the query is searched: in "detail#x?id=4" the id belongs to the
// fragment, and in "list?next=/cinema/workorder/detail&id=6" the path is the list's.
TEST(FindDetailIds, Cases) {
  // Produces one table row with an icon before the link text. Where a case puts no table around
  // it, the HTML parser drops the row and cell tags and keeps the link.
  const auto detail = [](std::string_view href) {
    return "<tr><td><a class=\"btn btn-primary btn-xs\" href=\"" + std::string(href) +
           "\"><i class=\"fa fa-eye\"></i> 详情</a></td></tr>";
  };
  // A row for the lookup that returns many values: finding nothing is an empty list, so no
  // optional is needed.
  struct IdsCase {
    const char* name;
    std::string page;
    std::vector<std::string> ids;
  };
  const std::vector<IdsCase> cases = {
      {"several links in document order, duplicates kept",
       "<table>" + detail("/cinema/workorder/detail?id=12347") +
           detail("/cinema/workorder/detail?id=12345") +
           detail("/cinema/workorder/detail?id=12347") + "</table>",
       {"12347", "12345", "12347"}},
      {"other fields before id, a fragment after",
       detail("/cinema/workorder/detail?from=list&page=2&id=77#top"),
       {"77"}},
      {"the first id field counts", detail("/cinema/workorder/detail?id=5&id=6"), {"5"}},
      {"a field whose name only ends with id",
       detail("/cinema/workorder/detail?pid=3&id=4"),
       {"4"}},
      {"a character reference in the href",
       detail("/cinema/workorder/detail?from=list&amp;id=88"),
       {"88"}},
      {"absolute, upper-case markup, white space around the href",
       "<A HREF=\" https://qelto.test/cinema/workorder/detail?id=9\n\">详情</A>",
       {"9"}},
      {"the value as written, not percent-decoded",
       detail("/cinema/workorder/detail?id=1%32"),
       {"1%32"}},
      {"links elsewhere with an id are passed over",
       detail("/cinema/workorder/edit?id=1") + detail("/cinema/workorder/detail/x?id=2") +
           detail("/cinema/workorder?id=3") + detail("/cinema/workorder/detail#x?id=4") +
           detail("/cinema/workorder/Detail?id=5") +
           detail("/cinema/workorder/list?next=/cinema/workorder/detail&id=6") +
           "<area href=\"/cinema/workorder/detail?id=7\">"
           "<link href=\"/cinema/workorder/detail?id=8\">",
       {}},
      {"a detail link without an id, or with an empty one",
       detail("/cinema/workorder/detail") + detail("/cinema/workorder/detail?ids=1") +
           detail("/cinema/workorder/detail?id") + detail("/cinema/workorder/detail?id=&x=1") +
           "<a>详情</a>",
       {}},
      {"an id only in the link's text", "<a href=\"/x\">/cinema/workorder/detail?id=1</a>", {}},
      {"the stand-in's empty list", "<table><tr><td colspan=\"4\">暂无工单</td></tr></table>", {}},
      {"empty page", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ids = html_scraper::find_detail_ids(c.page);
    ASSERT_TRUE(ids.has_value()) << ids.error().display();
    // Compares order and repetition too, so sorting the ids or removing duplicates would fail the
    // first case.
    EXPECT_EQ(*ids, c.ids);
  }
  // 2000 nested divs exceed the limit of 1000 levels. The refusal has to arrive as an error,
  // because an empty list would look like a page without detail links.
  const auto deep = html_scraper::find_detail_ids(repeat("<div>", 2000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().display(), "页面元素嵌套过深(超过1000层)");
}

// One link can only sit inside another here because of the table cells: the HTML parser closes an
// open link when a new one starts, unless a cell has begun in between. Candidates are taken in the
// order of their start tags, so an outer button is tried before the one it contains.
TEST(FindLinkByText, NestedCandidates) {
  const std::string open_button = R"(<a class="btn btn-info btn-xs m-bot5" href="http://e/)";
  // The last case stays just under the limit: 190 buttons of five levels, namely a, table, tbody,
  // tr and td, make 950, and html and body come on top.
  const std::vector<Case> cases = {
      {"the text only inside an inner button: the outer one comes first",
       open_button + R"(outer"><table><tr><td>)" + edit_button("编辑", "http://e/inner"),
       "http://e/outer"},
      {"an outer button without href: the inner one",
       R"(<a class="btn btn-info btn-xs m-bot5">编辑<table><tr><td>)" +
           edit_button("编辑", "http://e/inner"),
       "http://e/inner"},
      {"an outer button without href, an inner one without the text",
       R"(<a class="btn btn-info btn-xs m-bot5">编辑<table><tr><td>)" +
           edit_button("其他", "http://e/inner") + "</td></tr></table>编辑</a>",
       std::nullopt},
      {"the text after the inner button ends still counts for the outer one",
       open_button + R"(outer"><table><tr><td>)" + edit_button("其他", "http://e/inner") +
           "编辑</td></tr></table></a>",
       "http://e/outer"},
      {"a button before, without the text",
       edit_button("其他", "http://e/first") + edit_button("编辑", "http://e/second"),
       "http://e/second"},
      // Nested as deep as a page may be: each button was once searched again inside every
      // enclosing one, which took seconds for 10,000 of them.
      {"190 nested buttons (five levels each: the parser adds a tbody), the text in the innermost",
       repeat(open_button + R"(n"><table><tr><td>)", 190) + "编辑", "http://e/n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_result(html_scraper::find_edit_link(c.page), c.expected);
  }
}

// Pages that made the scraper slow: 10,000 edit buttons nested in table cells (630 KB, 2.7 s)
// and 40,000 nested divs (440 KB, 2.1 s inside modest). The parser stops at 1,000 levels now.
TEST(HostilePages, DeepNestingIsRefused) {
  // At five levels a button this would be 50,000 levels deep, far past the limit of 1000.
  const std::string buttons =
      repeat(R"(<a class="btn btn-info btn-xs m-bot5" href="/e"><table><tr><td>)", 10000);
  // The span that the selector asks for does exist at the bottom, so a lookup that read on to the
  // end would find it; refusal is expected all the same.
  const std::string divs = repeat("<div>", 40000) + R"(<span class="username">x</span>)";
  // Different lookups share the two pages, to show that the limit applies to each of them and not
  // just to one.
  const std::vector<std::pair<std::string, ScrapeResult>> results = {
      {"buttons, edit link", html_scraper::find_edit_link(buttons)},
      {"buttons, token", html_scraper::find_token(buttons)},
      {"divs, inner html", html_scraper::first_inner_html(divs, "span.username")},
      {"divs, config link", html_scraper::find_qelto_config_link(divs)},
  };
  for (const auto& [name, result] : results) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(result.has_value());
    // The limit is checked as a number in the error and again in the displayed text, so the two
    // cannot drift apart.
    const auto* deep = std::get_if<html_scraper::PageTooDeep>(&result.error().kind);
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->limit, 1000u);
    EXPECT_EQ(result.error().display(), "页面元素嵌套过深(超过1000层)");
  }
  // A selector error still comes first.
  const auto bad = html_scraper::find_link_by_text(divs, "a[", "x");
  // The page is too deep and the selector is bad, yet the error names the selector.
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(std::holds_alternative<html_scraper::InvalidSelector>(bad.error().kind));
}

// The bound is on the tree the parser builds: sloppy markup that it closes by itself passes,
// whatever its length; markup that it nests deeper than its end tags say is refused.
TEST(HostilePages, NestingAsTheParserBuildsIt) {
  // Names for the two outcomes, so that the last column of the table reads as words.
  constexpr bool deep = true;
  constexpr bool passes = false;
  struct Page {
    const char* name;
    std::string page;
    bool refused;
  };
  // Depth counts and length does not: 5000 closed divs are siblings and pass, while 300 links in
  // cells make 1500 levels and are refused. In the case that is deep at its end, each new
  // paragraph closes the one before, and only the 1001 divs add up.
  const std::vector<Page> cases = {
      {"closed", repeat("<div><span></span></div>", 5000), passes},
      // Sloppy markup the parser closes by itself stays shallow.
      {"list items without end tags", "<ul>" + repeat("<li>item", 5000), passes},
      {"paragraphs without end tags", repeat("<p>text", 5000), passes},
      {"table rows and cells without end tags", "<table>" + repeat("<tr><td>a<td>b", 5000), passes},
      // The parser re-opens an unclosed <b> after each paragraph, three copies at most.
      {"unclosed bold in paragraphs", repeat("<p><b>title</p>", 5000), passes},
      // Text the parser never reads as tags.
      {"comment", "<!--" + repeat("<div>", 5000) + "-->", passes},
      {"script", "<script>" + repeat("<div>", 5000) + "</script >", passes},
      // Markup that makes the parser nest deeper than a plain count of end tags says.
      {"nested divs", repeat("<div>", 2000), deep},
      {"misnested formatting", repeat("<b><div></b>", 2000), deep},
      {"buttons in cells", repeat(R"(<a href="/e"><table><tr><td>)", 300), deep},
      // The limit passed inside the page's last slice.
      {"deep at the very end", repeat("<p>text", 2000) + repeat("<div>", 1001), deep},
      {"rows and cells outside any table", repeat("<tr><div><td>", 2000), deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The appended span gives the selector something to look for. The comment and script cases
    // close themselves first, or they would swallow it.
    const auto result =
        html_scraper::first_inner_html(c.page + "<span class=username>x</span>", "span.username");
    if (c.refused) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(std::holds_alternative<html_scraper::PageTooDeep>(result.error().kind));
    } else {
      // For a page that passes, the absence of an error is all that is checked, not the text
      // found.
      EXPECT_TRUE(result.has_value()) << result.error().display();
    }
  }
}

// The content is written out again from the parsed tree, not cut from the source. Single quotes
// around an attribute become double ones with inner quotes as &quot;, a bare ampersand becomes
// &amp;, and &#8203; comes back as the character itself, whereas a non-breaking space stays
// &nbsp;.
TEST(FirstInnerHtml, Cases) {
  const std::vector<Case> cases = {
      {"two spans: the first",
       "<span class=\"username\">张三</span><span class=\"username\">李四</span>", "张三"},
      {"markup inside is kept", "<span class=\"username\"><b>张三</b> <i>管理员</i></span>",
       "<b>张三</b> <i>管理员</i>"},
      {"text is escaped the HTML way",
       "<span class=\"username\">A&amp;B &lt;C&gt; D&nbsp;E & \"F\"</span>",
       "A&amp;B &lt;C&gt; D&nbsp;E &amp; \"F\""},
      {"surrounding white space is kept", "<span class=\"username\">\n  张三 \t</span>",
       "\n  张三 \t"},
      {"a div of that class does not match",
       "<div class=\"username\">admin</div><span class=\"username\">张三</span>", "张三"},
      {"only a div of that class", "<div class=\"username\">admin</div>", std::nullopt},
      {"a span among several classes", "<span class=\"hidden-xs username pull-left\">张三</span>",
       "张三"},
      {"attributes, comments and void elements in the content",
       "<span class=\"username\"><a href=\"/u?id=1&amp;x=2\" title='say \"hi\"'>张三</a><!-- id "
       "-->&#8203;<br></span>",
       "<a href=\"/u?id=1&amp;x=2\" title=\"say &quot;hi&quot;\">张三</a><!-- id -->\u200B<br>"},
      {"an empty span is found empty", "<span class=\"username\"></span>", ""},
      {"no span", "<p>张三</p>", std::nullopt},
      {"empty page", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_result(html_scraper::first_inner_html(c.page, "span.username"), c.expected);
  }
  // The page has a matching span, so the error can only come from the selector, which ends after
  // the dot without a class name.
  const auto invalid = html_scraper::first_inner_html("<span class=\"username\">x</span>", "span.");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(std::holds_alternative<html_scraper::InvalidSelector>(invalid.error().kind));
}

// This page answers the edit lookup only. The other two must succeed with none, since a missing
// button is an ordinary result and not a failure.
TEST(SavedPages, LookupPage) {
  const std::string page = read_page("lookup_page.html");
  expect_result(html_scraper::find_edit_link(page),
                "http://svc.qelto.test/admin/eqelto/cinema/edit?id=1024&from=n2nip");
  expect_result(html_scraper::find_qelto_config_link(page), std::nullopt);
  expect_result(html_scraper::find_token(page), std::nullopt);
}

// The opposite of the lookup page: here the config link is found. Its text has to match as a
// whole, so a link whose text merely begins the same way does not count.
TEST(SavedPages, EditPage) {
  const std::string page = read_page("edit_page.html");
  // Passed over: the disabled button without href, and "QELTO配置日志".
  expect_result(html_scraper::find_qelto_config_link(page),
                "http://svc.qelto.test/admin/eqelto/qeltoconfig?cinema_id=1024&type=qelto");
  expect_result(html_scraper::find_token(page), std::nullopt);  // "_token" is another name
}

// Only the token is found here. It contains a plain ampersand, as attribute values are returned
// decoded.
TEST(SavedPages, ConfigPage) {
  const std::string page = read_page("config_page.html");
  expect_result(html_scraper::find_token(page), "7f3c9a1e&b52d40c8a9e1f06d2b7c3e58");
  expect_result(html_scraper::find_edit_link(page), std::nullopt);
  expect_result(html_scraper::find_qelto_config_link(page), std::nullopt);
}

// The result is markup and not plain text: line breaks and indentation stay, and the non-breaking
// space and the ampersand appear as references. A caller that wants the bare name has to trim and
// decode it.
TEST(SavedPages, DashboardPage) {
  expect_result(html_scraper::first_inner_html(read_page("dashboard_page.html"), "span.username"),
                "\n              王小明&nbsp;<small>(客服&amp;运维)</small>\n            ");
}

// Four threads make 25 rounds of four lookups each, 400 calls in all. The pages are read before
// the threads start and are only read from then on, so any interference would have to come from
// the scraper itself.
TEST(Scraping, ConcurrentCallsOnSeveralThreads) {
  const std::string lookup = read_page("lookup_page.html");
  const std::string config = read_page("config_page.html");
  const std::string dashboard = read_page("dashboard_page.html");
  std::vector<std::thread> threads;
  // One counter for each thread, sized before the threads start: each writes only its own element,
  // so no lock is needed.
  std::vector<int> failures(4, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    // The index is captured by value because the loop goes on changing it; the rest may be
    // captured by reference, as the threads are joined before those variables go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const auto edit = html_scraper::find_edit_link(lookup);
        const auto token = html_scraper::find_token(config);
        const auto name = html_scraper::first_inner_html(dashboard, "span.username");
        // A failing call is mixed in so that the error path runs beside successful lookups on
        // other threads.
        const auto bad = html_scraper::find_link_by_text(lookup, "a[", "x");
        // The order of the tests matters: the edit result is checked for an error, then for none,
        // and only then read. The token needs no check for none, since an empty optional compares
        // unequal to the text.
        if (!edit || !*edit || edit->value().find("id=1024") == std::string::npos || !token ||
            *token != "7f3c9a1e&b52d40c8a9e1f06d2b7c3e58" || !name || !*name || bad.has_value()) {
          ++failures[t];
        }
      }
    });
  }
  // Joining comes before the counters are read; without it the comparison would race with the
  // threads, and destroying a running thread object would end the program.
  for (auto& thread : threads) thread.join();
  // Comparing whole vectors makes a failure print every thread's count.
  EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
}

}  // namespace
