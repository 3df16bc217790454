#include "html_scraper/modest_document.hpp"

#include <fmt/format.h>
#include <mycss/an_plus_b.h>
#include <mycss/selectors/serialization.h>
#include <mycss/selectors/value.h>
#include <myhtml/tree.h>

#include <cstddef>
#include <unordered_set>
#include <utility>

namespace html_scraper::detail {
namespace {

ScrapeError parser_failure(std::string_view what, mystatus_t status) {
  return ScrapeError{ParserFailure{fmt::format("{} (status {:#x})", what, status)}};
}

std::string_view key_of(const mycss_selectors_entry_t* entry) {
  if (entry->key == nullptr || entry->key->data == nullptr) return {};
  return {entry->key->data, entry->key->length};
}

std::string_view combinator_text(mycss_selectors_combinator_t combinator) {
  switch (combinator) {
    case MyCSS_SELECTORS_COMBINATOR_DESCENDANT:
      return " ";
    case MyCSS_SELECTORS_COMBINATOR_CHILD:
      return " > ";
    case MyCSS_SELECTORS_COMBINATOR_NEXT_SIBLING:
      return " + ";
    case MyCSS_SELECTORS_COMBINATOR_FOLLOWING_SIBLING:
      return " ~ ";
    case MyCSS_SELECTORS_COMBINATOR_COLUMN:
      return " || ";
    default:
      return "";
  }
}

// What a pseudo-class function takes between its parentheses, as far as the finder reads it.
enum class Argument { other, selector_list, an_plus_b };

Argument argument_of(const mycss_selectors_entry_t* entry) {
  if (entry->type != MyCSS_SELECTORS_TYPE_PSEUDO_CLASS_FUNCTION) return Argument::other;
  switch (entry->sub_type) {
    case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_CURRENT:
    case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_HAS:
    case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_MATCHES:
    case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_NOT:
      return Argument::selector_list;
    case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_NTH_CHILD:
    case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_NTH_LAST_CHILD:
    case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_NTH_OF_TYPE:
    case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_NTH_LAST_OF_TYPE:
      return Argument::an_plus_b;
    default:
      return Argument::other;
  }
}

// The selector list nested in a pseudo-class function (":not(…)", ":nth-child(2n of …)"), if any.
mycss_selectors_list_t* nested_list(const mycss_selectors_entry_t* entry) {
  if (entry->value == nullptr) return nullptr;
  switch (argument_of(entry)) {
    case Argument::selector_list:
      return static_cast<mycss_selectors_list_t*>(entry->value);
    case Argument::an_plus_b:
      return mycss_selector_value_an_plus_b(entry->value)->of;
    case Argument::other:
      break;
  }
  return nullptr;
}

// mycss never fails a parse outright: it marks the selector list or a single entry as bad, or
// leaves an entry of undefined type where a token was unexpected or the input ended early, or an
// attribute selector or function without its value. The finder dereferences those values
// unchecked, so every such mark, nested lists included, is turned into a message here; empty
// when all is well. `compound_count` counts the entries seen, to tell an empty selector.
std::string selector_problem(mycss_selectors_t* selectors, mycss_selectors_list_t* list,
                             size_t& compound_count) {
  for (auto* item = list; item != nullptr; item = item->next) {
    for (size_t i = 0; i < item->entries_list_length; ++i) {
      // The selector as parsed so far, rebuilt from the good entries, to say where it broke.
      std::string parsed;
      for (auto* entry = item->entries_list[i].entry; entry != nullptr; entry = entry->next) {
        ++compound_count;
        const std::string_view key = key_of(entry);
        const std::string where =
            parsed.empty()
                ? (i == 0 ? std::string("at the start")
                          : fmt::format("at the start of selector {} of the list", i + 1))
                : fmt::format("after '{}'", parsed);
        const std::string_view combinator = combinator_text(entry->combinator);

        if (entry->type == MyCSS_SELECTORS_TYPE_UNDEF) {
          if (!combinator.empty()) {
            return fmt::format("expected a selector after the combinator '{}{}'", parsed,
                               combinator);
          }
          return fmt::format("unexpected token or end of input {}", where);
        }
        if ((entry->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) != 0) {
          switch (entry->type) {
            case MyCSS_SELECTORS_TYPE_PSEUDO_CLASS:
              return fmt::format("unknown pseudo-class ':{}' {}", key, where);
            case MyCSS_SELECTORS_TYPE_PSEUDO_CLASS_FUNCTION:
              return fmt::format("unknown pseudo-class ':{}()' or bad argument {}", key, where);
            case MyCSS_SELECTORS_TYPE_PSEUDO_ELEMENT:
            case MyCSS_SELECTORS_TYPE_PSEUDO_ELEMENT_FUNCTION:
              return fmt::format("unknown pseudo-element '::{}' {}", key, where);
            case MyCSS_SELECTORS_TYPE_ATTRIBUTE:
              return fmt::format("malformed attribute selector '[{}' {}", key, where);
            default:
              return fmt::format("malformed selector {}", where);
          }
        }
        if (entry->type == MyCSS_SELECTORS_TYPE_ATTRIBUTE && entry->value != nullptr &&
            mycss_selector_value_attribute(entry->value)->value == nullptr) {
          return fmt::format("attribute selector '[{}' has an operator but no value {}", key,
                             where);
        }
        const Argument argument = argument_of(entry);
        if (argument != Argument::other &&
            (entry->value == nullptr ||
             (argument == Argument::an_plus_b &&
              mycss_selector_value_an_plus_b(entry->value)->is_broken))) {
          return fmt::format("missing or bad argument of ':{}()' {}", key, where);
        }
        if (auto* nested = nested_list(entry); nested != nullptr) {
          size_t nested_count = 0;
          std::string problem = selector_problem(selectors, nested, nested_count);
          if (problem.empty() && nested_count == 0) problem = "empty selector";
          if (!problem.empty()) {
            return fmt::format("in the argument of ':{}()' {}: {}", key, where, problem);
          }
        }
        parsed += combinator;
        mycss_selectors_serialization_selector(selectors, entry, append_to_string, &parsed);
      }
    }
    if ((item->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) != 0) return "invalid selector list";
  }
  return {};
}

// modest compares attribute values case-insensitively unless the selector carries the "i" flag,
// and case-sensitively when it does: the flag test in its matcher is inverted. Flipping the flag
// on every attribute selector gives the CSS meaning (exact unless "i"). Remove this if modest
// ever fixes modest_finder_selector_type_attribute.
void correct_attribute_case_flags(mycss_selectors_list_t* list) {
  for (auto* item = list; item != nullptr; item = item->next) {
    for (size_t i = 0; i < item->entries_list_length; ++i) {
      for (auto* entry = item->entries_list[i].entry; entry != nullptr; entry = entry->next) {
        if (entry->type == MyCSS_SELECTORS_TYPE_ATTRIBUTE && entry->value != nullptr) {
          auto* attribute = mycss_selector_value_attribute(entry->value);
          attribute->mod = attribute->mod == MyCSS_SELECTORS_MOD_I ? MyCSS_SELECTORS_MOD_UNDEF
                                                                   : MyCSS_SELECTORS_MOD_I;
        }
        if (auto* nested = nested_list(entry); nested != nullptr) {
          correct_attribute_case_flags(nested);
        }
      }
    }
  }
}

}  // namespace

std::expected<Selector, ScrapeError> Selector::compile(std::string_view text) {
  Selector selector;
  selector.css_.reset(mycss_create());
  if (!selector.css_) return std::unexpected(parser_failure("mycss_create failed", 0));
  if (const mystatus_t status = mycss_init(selector.css_.get()); status != MyCORE_STATUS_OK) {
    return std::unexpected(parser_failure("mycss_init failed", status));
  }
  selector.entry_.reset(mycss_entry_create());
  if (!selector.entry_) return std::unexpected(parser_failure("mycss_entry_create failed", 0));
  if (const mystatus_t status = mycss_entry_init(selector.css_.get(), selector.entry_.get());
      status != MyCORE_STATUS_OK) {
    return std::unexpected(parser_failure("mycss_entry_init failed", status));
  }

  mycss_selectors_t* selectors = mycss_entry_selectors(selector.entry_.get());
  // Known upstream defect: on some invalid selectors ("a!", "a,,") mycss reads one byte before
  // its parser-state array (mycss_entry_parser_list_current_is_local on an empty list). Under
  // glibc that byte is the allocator's chunk header, always mapped and always zero, so the parse
  // ends the same way every time; valgrind reports it and ThreadSanitizer's allocator faults on
  // it. The selectors this program uses are valid and never reach that path.
  mystatus_t status = MyCORE_STATUS_OK;
  const char* data = text.empty() ? "" : text.data();
  selector.list_ = SelectorListHandle(
      mycss_selectors_parse(selectors, MyENCODING_UTF_8, data, text.size(), &status),
      SelectorListRelease{selectors});

  std::string problem;
  if (status != MyCORE_STATUS_OK) {
    problem = fmt::format("the selector parser failed (status {:#x})", status);
  } else if (!selector.list_) {
    problem = "empty selector";
  } else {
    size_t compound_count = 0;
    problem = selector_problem(selectors, selector.list_.get(), compound_count);
    if (problem.empty() && compound_count == 0) problem = "empty selector";
  }
  if (!problem.empty()) {
    return std::unexpected(ScrapeError{InvalidSelector{fmt::format("'{}': {}", text, problem)}});
  }
  correct_attribute_case_flags(selector.list_.get());
  return selector;
}

namespace {

// Called by the tree builder after each token: notes the deepest stack of open elements.
void* note_depth(myhtml_tree_t* tree, myhtml_token_node_t* /*token*/, void* deepest) noexcept {
  auto* depth = static_cast<std::size_t*>(deepest);
  const std::size_t open = tree->open_elements->length;
  if (open > *depth) *depth = open;
  return deepest;
}

}  // namespace

std::expected<Document, ScrapeError> Document::parse(std::string_view page) {
  Document document;
  document.html_.reset(myhtml_create());
  if (!document.html_) return std::unexpected(parser_failure("myhtml_create failed", 0));
  // Single mode: no parser threads; each call owns its whole parser.
  if (const mystatus_t status =
          myhtml_init(document.html_.get(), MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
      status != MyCORE_STATUS_OK) {
    return std::unexpected(parser_failure("myhtml_init failed", status));
  }
  document.tree_.reset(myhtml_tree_create());
  if (!document.tree_) return std::unexpected(parser_failure("myhtml_tree_create failed", 0));
  if (const mystatus_t status = myhtml_tree_init(document.tree_.get(), document.html_.get());
      status != MyCORE_STATUS_OK) {
    return std::unexpected(parser_failure("myhtml_tree_init failed", status));
  }
  // The page text is already UTF-8; naming the encoding keeps myhtml from guessing another.
  myhtml_encoding_set(document.tree_.get(), MyENCODING_UTF_8);

  // The page goes to the parser a slice at a time, and the parser's own stack of open elements
  // is watched: once it is deeper than MAX_NESTING the rest is not read. Parsing a slice costs at
  // most its tags times the depth, so a hostile page costs a bounded amount, whatever its size
  // (the parser's real depth, not a guess at it: its implied elements and re-opened formatting
  // count too).
  constexpr std::size_t SLICE = 4096;
  std::size_t deepest = 0;
  myhtml_callback_after_token_done_set(document.tree_.get(), note_depth, &deepest);
  // An empty page is still one (empty) slice: the parser needs a chunk before its end.
  std::size_t at = 0;
  do {
    const std::string_view slice = page.substr(at, SLICE);
    if (const mystatus_t status = myhtml_parse_chunk(
            document.tree_.get(), slice.empty() ? "" : slice.data(), slice.size());
        status != MyCORE_STATUS_OK) {
      return std::unexpected(parser_failure("myhtml_parse_chunk failed", status));
    }
    if (deepest > MAX_NESTING) return std::unexpected(ScrapeError{PageTooDeep{MAX_NESTING}});
    at += SLICE;
  } while (at < page.size());
  if (const mystatus_t status = myhtml_parse_chunk_end(document.tree_.get());
      status != MyCORE_STATUS_OK) {
    return std::unexpected(parser_failure("myhtml_parse_chunk_end failed", status));
  }
  myhtml_callback_after_token_done_set(document.tree_.get(), nullptr, nullptr);
  if (deepest > MAX_NESTING) return std::unexpected(ScrapeError{PageTooDeep{MAX_NESTING}});
  // modest matches class and id selectors case-insensitively in a quirks-mode document (a page
  // without a doctype). The pages are matched the standards way, as with a doctype; the tree is
  // built already, so this changes only the matching.
  document.tree_->compat_mode = MyHTML_TREE_COMPAT_MODE_NO_QUIRKS;
  return document;
}

std::expected<std::vector<myhtml_tree_node_t*>, ScrapeError> Document::select(
    const Selector& selector) const {
  myhtml_tree_node_t* root = myhtml_tree_get_document(tree_.get());
  if (root == nullptr) return std::vector<myhtml_tree_node_t*>{};

  FinderHandle finder(modest_finder_create_simple());
  if (!finder) return std::unexpected(parser_failure("modest_finder_create_simple failed", 0));
  myhtml_collection_t* raw = nullptr;
  const mystatus_t status =
      modest_finder_by_selectors_list(finder.get(), root, selector.list(), &raw);
  const CollectionHandle collection(raw);
  if (status != MyCORE_STATUS_OK) {
    return std::unexpected(parser_failure("modest_finder_by_selectors_list failed", status));
  }
  if (!collection || collection->length == 0) return std::vector<myhtml_tree_node_t*>{};

  // The finder lists matches selector by selector (and may repeat a node), so put them back into
  // document order by walking the tree once.
  const std::unordered_set<myhtml_tree_node_t*> matched(collection->list,
                                                        collection->list + collection->length);
  std::vector<myhtml_tree_node_t*> ordered;
  // Only elements: a type selector of a tag name myhtml does not know matches the document node
  // (both carry the "undefined" tag id), and "*" would take text and comments too.
  for (auto* node = next_in_subtree(root, root); node != nullptr;
       node = next_in_subtree(node, root)) {
    const myhtml_tag_id_t tag = myhtml_node_tag_id(node);
    if (tag != MyHTML_TAG__UNDEF && tag != MyHTML_TAG__TEXT && tag != MyHTML_TAG__COMMENT &&
        tag != MyHTML_TAG__DOCTYPE && matched.contains(node)) {
      ordered.push_back(node);
    }
  }
  return ordered;
}

mystatus_t append_to_string(const char* data, size_t size, void* context) noexcept {
  try {
    static_cast<std::string*>(context)->append(data, size);
    return MyCORE_STATUS_OK;
  } catch (...) {
    return MyCORE_STATUS_ERROR_MEMORY_ALLOCATION;
  }
}

myhtml_tree_node_t* Document::root() const {
  return myhtml_tree_get_document(tree_.get());
}

myhtml_tree_node_t* next_in_subtree(myhtml_tree_node_t* node, myhtml_tree_node_t* root) {
  if (auto* child = myhtml_node_child(node); child != nullptr) return child;
  while (node != nullptr && node != root) {
    if (auto* next = myhtml_node_next(node); next != nullptr) return next;
    node = myhtml_node_parent(node);
  }
  return nullptr;
}

}  // namespace html_scraper::detail
