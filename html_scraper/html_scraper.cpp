#include "html_scraper/html_scraper.hpp"

#include <fmt/format.h>
#include <myhtml/serialization.h>

#include <cstdint>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "html_scraper/modest_document.hpp"
#include "text/text.hpp"

namespace html_scraper {
namespace {

using detail::append_to_string;
using detail::Document;
using detail::Selector;

constexpr std::string_view EDIT_LINK_SELECTOR = "a.btn.btn-info.btn-xs.m-bot5";
constexpr std::string_view EDIT_LINK_TEXT = "编辑";
constexpr std::string_view CONFIG_LINK_SELECTOR = "a.btn.btn-default.not-cinema";
constexpr std::string_view CONFIG_LINK_TEXT = "QELTO配置";
constexpr std::string_view TOKEN_SELECTOR = "input[name=\"token\"]";
constexpr std::string_view DETAIL_LINK_SELECTOR = "a[href]";
constexpr std::string_view DETAIL_PATH = "/cinema/workorder/detail";

std::optional<std::string> attribute(myhtml_tree_node_t* element, std::string_view name) {
  myhtml_tree_attr_t* attr = myhtml_attribute_by_key(element, name.data(), name.size());
  if (attr == nullptr) return std::nullopt;
  size_t length = 0;
  const char* value = myhtml_attribute_value(attr, &length);
  return value == nullptr ? std::string() : std::string(value, length);
}

bool text_node_equal_to(myhtml_tree_node_t* node, std::string_view wanted) {
  if (myhtml_node_tag_id(node) != MyHTML_TAG__TEXT) return false;
  size_t length = 0;
  const char* data = myhtml_node_text(node, &length);
  return data != nullptr && text::trim_unicode_whitespace({data, length}) == wanted;
}

bool ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The work-order id a detail link's href carries; none for any other href.
std::optional<std::string> detail_id(std::string_view href) {
  while (!href.empty() && ascii_white_space(href.front())) href.remove_prefix(1);
  while (!href.empty() && ascii_white_space(href.back())) href.remove_suffix(1);
  href = href.substr(0, href.find('#'));
  const std::size_t question = href.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  if (!href.substr(0, question).ends_with(DETAIL_PATH)) return std::nullopt;
  std::string_view query = href.substr(question + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    const std::size_t eq = field.find('=');
    if (field.substr(0, eq) == "id") {
      if (eq == std::string_view::npos || eq + 1 == field.size()) return std::nullopt;
      return std::string(field.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// The parsed page and, in document order, the elements the selector matches in it.
struct Matches {
  Document document;
  std::vector<myhtml_tree_node_t*> elements;
};

std::expected<Matches, ScrapeError> parse_and_select(std::string_view page,
                                                     std::string_view selector) {
  // The selector is checked before the page is parsed, so a bad one fails fast.
  auto compiled = Selector::compile(selector);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  auto document = Document::parse(page);
  if (!document) return std::unexpected(std::move(document.error()));
  auto elements = document->select(*compiled);
  if (!elements) return std::unexpected(std::move(elements.error()));
  return Matches{std::move(*document), std::move(*elements)};
}

}  // namespace

std::string ScrapeError::display() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using Error = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<Error, InvalidSelector>) {
          return "无效的CSS选择器: " + error.text;
        } else if constexpr (std::is_same_v<Error, PageTooDeep>) {
          return fmt::format("页面元素嵌套过深(超过{}层)", error.limit);
        } else {
          return "HTML解析器出错: " + error.text;
        }
      },
      kind);
}

ScrapeResult find_link_by_text(std::string_view page, std::string_view selector,
                               std::string_view text) {
  auto matches = parse_and_select(page, selector);
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (matches->elements.empty()) return std::nullopt;
  const std::unordered_set<myhtml_tree_node_t*> candidates(matches->elements.begin(),
                                                           matches->elements.end());
  // The first candidate in document order with an href and a matching text node in its subtree.
  // Candidates nest (a link inside a table cell inside a link), so rather than walking each
  // candidate's subtree, which would walk nested ones again and again, one walk over the
  // document keeps the candidates that enclose the current node: at the first matching text
  // node enclosed by one with an href, the outermost such one is the answer, since every
  // candidate that starts earlier either encloses this node too or ended without a match.
  struct Open {
    myhtml_tree_node_t* element;
    myhtml_tree_node_t* outermost_with_href;  // among this one and those enclosing it
  };
  std::vector<Open> open;
  myhtml_tree_node_t* root = matches->document.root();
  myhtml_tree_node_t* node = root;
  while (node != nullptr) {
    if (candidates.contains(node)) {
      myhtml_tree_node_t* outer = open.empty() ? nullptr : open.back().outermost_with_href;
      if (outer == nullptr && attribute(node, "href")) outer = node;
      open.push_back({node, outer});
    } else if (!open.empty() && open.back().outermost_with_href != nullptr &&
               text_node_equal_to(node, text)) {
      return attribute(open.back().outermost_with_href, "href");
    }
    // Next node in document order; every node left on the way closes its candidate.
    if (auto* child = myhtml_node_child(node); child != nullptr) {
      node = child;
      continue;
    }
    while (node != nullptr) {
      if (!open.empty() && open.back().element == node) open.pop_back();
      if (node == root) {
        node = nullptr;
        break;
      }
      if (auto* next = myhtml_node_next(node); next != nullptr) {
        node = next;
        break;
      }
      node = myhtml_node_parent(node);
    }
  }
  return std::nullopt;
}

ScrapeResult find_edit_link(std::string_view page) {
  return find_link_by_text(page, EDIT_LINK_SELECTOR, EDIT_LINK_TEXT);
}

ScrapeResult find_qelto_config_link(std::string_view page) {
  return find_link_by_text(page, CONFIG_LINK_SELECTOR, CONFIG_LINK_TEXT);
}

ScrapeResult find_token(std::string_view page) {
  auto matches = parse_and_select(page, TOKEN_SELECTOR);
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (matches->elements.empty()) return std::nullopt;
  return attribute(matches->elements.front(), "value");
}

std::expected<std::vector<std::string>, ScrapeError> find_detail_ids(std::string_view page) {
  auto matches = parse_and_select(page, DETAIL_LINK_SELECTOR);
  if (!matches) return std::unexpected(std::move(matches.error()));
  std::vector<std::string> ids;
  for (myhtml_tree_node_t* link : matches->elements) {
    const auto href = attribute(link, "href");
    if (!href) continue;
    if (auto id = detail_id(*href)) ids.push_back(std::move(*id));
  }
  return ids;
}

ScrapeResult first_inner_html(std::string_view page, std::string_view selector) {
  auto matches = parse_and_select(page, selector);
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (matches->elements.empty()) return std::nullopt;
  std::string html;
  // myhtml_serialization_tree_callback writes a node with its whole subtree; the element itself
  // is left out by serialising its children one by one.
  for (auto* child = myhtml_node_child(matches->elements.front()); child != nullptr;
       child = myhtml_node_next(child)) {
    myhtml_serialization_tree_callback(child, append_to_string, &html);
  }
  return html;
}

}  // namespace html_scraper
