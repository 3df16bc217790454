#pragma once

// Reading facts out of the work-order service's pages: links by their visible text, the cinema's
// token, the work-order ids of the cinema-side list, and the inner HTML of an element. Every call
// parses its page afresh and keeps nothing, so the functions may run on any thread at the same
// time. Every call takes time linear in the page's size: a page nested too deep for that is
// refused (PageTooDeep).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace html_scraper {

// The selector did not parse. `text` is "'" + selector + "': " + the selector parser's message.
struct InvalidSelector {
  std::string text;
};

// The HTML or CSS parser could not be set up or gave up (it does so only when memory runs out).
struct ParserFailure {
  std::string text;
};

// The page nests its elements deeper than `limit` levels: parsing it would take time that grows
// with the square of its size, so the parser stops there.
struct PageTooDeep {
  std::size_t limit;
};

struct ScrapeError {
  std::variant<InvalidSelector, ParserFailure, PageTooDeep> kind;

  // What the user sees after the caller's own prefix, e.g. "无效的CSS选择器: 'a[': ...".
  std::string display() const;
};

// found (a text), none (std::nullopt) or an error.
using ScrapeResult = std::expected<std::optional<std::string>, ScrapeError>;

// The href of the first element matching `selector` that has a descendant text node equal to
// `text` once Unicode white space is trimmed from both ends. Each text node is compared on its
// own; an element whose text matches but that has no href is passed over.
ScrapeResult find_link_by_text(std::string_view page, std::string_view selector,
                               std::string_view text);

// The cinema's "编辑" button on the platform-id lookup page.
ScrapeResult find_edit_link(std::string_view page);

// The "QELTO配置" button on the cinema's edit page.
ScrapeResult find_qelto_config_link(std::string_view page);

// The value of the first <input name="token"> on the configuration page; none when that input
// has no value attribute (later inputs are not looked at).
ScrapeResult find_token(std::string_view page);

// The ids of the work orders the cinema-side list page links to, in document order, duplicates
// kept; empty when there are none. A link counts when it is an <a> element with an href (as the
// parser reads it: character references decoded, ASCII white space at either end dropped) whose
// path, the part before any "?" or "#", ends with "/cinema/workorder/detail"; so
// "/cinema/workorder/detail?id=123" and "https://host/cinema/workorder/detail?id=123" count, and
// "/cinema/workorder/edit?id=123" does not. Its id is the value of the first "id" field of the
// query (fields split at "&", name and value at the first "="), taken as written, without
// percent-decoding: the ids are plain numbers, and the AI reads the same raw text. A link
// without an "id" field, or with an empty one, is passed over.
std::expected<std::vector<std::string>, ScrapeError> find_detail_ids(std::string_view page);

// The inner HTML of the first element matching `selector`: its children serialised as HTML,
// text escaped the HTML way ("&amp;", "&nbsp;", "&lt;", "&gt;"), not trimmed.
ScrapeResult first_inner_html(std::string_view page, std::string_view selector);

}  // namespace html_scraper
