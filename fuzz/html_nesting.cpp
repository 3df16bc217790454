// The nesting estimate against modest's own stack of open elements: the estimate may exceed the
// parser's depth, but must not fall far short of it, or a page could slip past the bound and
// make the parser slow.

#include <myhtml/callback.h>
#include <myhtml/myhtml.h>
#include <myhtml/tree.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "html_scraper/nesting.hpp"

namespace {

// The deepest stack of open elements seen after each token.
void* note_depth(myhtml_tree_t* tree, myhtml_token_node_t*, void* context) {
  auto* deepest = static_cast<std::size_t*>(context);
  if (tree->open_elements->length > *deepest) *deepest = tree->open_elements->length;
  return context;
}

std::size_t parser_depth(std::string_view page) {
  static myhtml_t* html = [] {
    myhtml_t* h = myhtml_create();
    myhtml_init(h, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
    return h;
  }();
  std::size_t deepest = 0;
  myhtml_tree_t* tree = myhtml_tree_create();
  myhtml_tree_init(tree, html);
  myhtml_callback_after_token_done_set(tree, note_depth, &deepest);
  myhtml_parse(tree, MyENCODING_UTF_8, page.empty() ? "" : page.data(), page.size());
  myhtml_tree_destroy(tree);
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  const std::size_t estimate = html_scraper::detail::nesting_depth(page, SIZE_MAX / 4);
  const std::size_t parsed = parser_depth(page);
  // The parser counts html, head and body, and adds the table sections and rows that markup
  // leaves out: at most twice the estimate, plus those three and a little slack.
  if (parsed > 2 * estimate + 8) {
    std::fprintf(stderr, "nesting estimate %zu, parser depth %zu\n", estimate, parsed);
    std::abort();
  }
  return 0;
}
