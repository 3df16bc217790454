#pragma once

// A cheap look at how deep a page nests its elements, taken before modest parses it. Private to
// html_scraper.

#include <cstddef>
#include <string_view>

namespace html_scraper::detail {

// modest's tree builder spends time in proportion to the depth of its stack of open elements
// for every tag it reads, so a page nested tens of thousands of levels deep takes seconds to
// parse, quadratic in its size. Real pages stay far below this bound.
inline constexpr std::size_t MAX_NESTING = 1000;

// The deepest nesting of elements (formatting elements that are still active included) that an
// HTML parser builds from `page`, estimated in one pass over the text with the tokenizer's rules
// for tags, comments and raw text, and the tree builder's main rules for closing elements
// (matching end tags within their scope, and the implied ends of paragraphs, list items, options
// and table parts). The estimate errs on the deep side; where it could fall short of the parser
// (implied table sections, elements the parser moves), it stays within a small factor of it.
// The scan ends as soon as the estimate passes `limit`; the result is then above `limit`.
std::size_t nesting_depth(std::string_view page, std::size_t limit);

}  // namespace html_scraper::detail
