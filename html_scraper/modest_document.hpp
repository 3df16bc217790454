#pragma once

// Owners for the modest handles (myhtml parser and tree, mycss parser, entry and selector lists,
// finder, collections) and the two things the scraper does with them: compile a selector, parse
// a page and list the elements a selector matches. Private to html_scraper.

#include <modest/finder/finder.h>
#include <mycss/mycss.h>
#include <myhtml/myhtml.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "html_scraper/html_scraper.hpp"
#include "owned/owned.hpp"

namespace html_scraper::detail {

// The modest destroy functions that take a "free the object itself" flag, with the flag set.
inline void destroy_mycss(mycss_t* c) {
  mycss_destroy(c, true);
}
inline void destroy_css_entry(mycss_entry_t* e) {
  mycss_entry_destroy(e, true);
}
inline void destroy_finder(modest_finder_t* f) {
  modest_finder_destroy(f, true);
}

using MyhtmlHandle = qelto::owned<myhtml_t, myhtml_destroy>;
using TreeHandle = qelto::owned<myhtml_tree_t, myhtml_tree_destroy>;
using MycssHandle = qelto::owned<mycss_t, destroy_mycss>;
using CssEntryHandle = qelto::owned<mycss_entry_t, destroy_css_entry>;
using FinderHandle = qelto::owned<modest_finder_t, destroy_finder>;
using CollectionHandle = qelto::owned<myhtml_collection_t, myhtml_collection_destroy>;

// A selector list belongs to the selectors object of the entry that parsed it, so its release
// needs that object too: the one owner that carries state.
struct SelectorListRelease {
  mycss_selectors_t* selectors = nullptr;
  void operator()(mycss_selectors_list_t* list) const noexcept {
    mycss_selectors_list_destroy(selectors, list, true);
  }
};
using SelectorListHandle = std::unique_ptr<mycss_selectors_list_t, SelectorListRelease>;

// A compiled CSS selector list together with the mycss instance that owns its memory.
class Selector {
 public:
  static std::expected<Selector, ScrapeError> compile(std::string_view text);

  mycss_selectors_list_t* list() const { return list_.get(); }

 private:
  Selector() = default;
  // Declaration order is release order reversed: the list goes first, the parser last.
  MycssHandle css_;
  CssEntryHandle entry_;
  SelectorListHandle list_;
};

// modest's tree builder spends time in proportion to the depth of its stack of open elements
// for every tag it reads, so a page nested tens of thousands of levels deep takes seconds to
// parse, quadratic in its size. Real pages stay far below this bound.
inline constexpr std::size_t MAX_NESTING = 1000;

// A parsed HTML document (HTML5 tree construction, single-threaded parse). A page whose elements
// nest deeper than MAX_NESTING is refused as soon as the parser gets there.
class Document {
 public:
  static std::expected<Document, ScrapeError> parse(std::string_view page);

  // The elements the selector matches, in document order, each once.
  std::expected<std::vector<myhtml_tree_node_t*>, ScrapeError> select(
      const Selector& selector) const;

  // The document node; nullptr when the tree has none.
  myhtml_tree_node_t* root() const;

 private:
  Document() = default;
  MyhtmlHandle html_;
  TreeHandle tree_;
};

// The serialisation callback of myhtml and mycss: appends to the std::string at `context`.
// Called by C, so nothing escapes: running out of memory becomes modest's failure status.
mystatus_t append_to_string(const char* data, size_t size, void* context) noexcept;

// Pre-order successor of `node` that stays inside the subtree of `root`; nullptr at the end.
myhtml_tree_node_t* next_in_subtree(myhtml_tree_node_t* node, myhtml_tree_node_t* root);

}  // namespace html_scraper::detail
