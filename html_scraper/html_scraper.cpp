#include "html_scraper/html_scraper.hpp"

#include <myhtml/serialization.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "html_scraper/modest_document.hpp"
#include "text/text.hpp"

namespace html_scraper {
namespace {

using detail::Document;
using detail::next_in_subtree;
using detail::Selector;

constexpr std::string_view EDIT_LINK_SELECTOR = "a.btn.btn-info.btn-xs.m-bot5";
constexpr std::string_view EDIT_LINK_TEXT = "编辑";
constexpr std::string_view CONFIG_LINK_SELECTOR = "a.btn.btn-default.not-cinema";
constexpr std::string_view CONFIG_LINK_TEXT = "QELTO配置";
constexpr std::string_view TOKEN_SELECTOR = "input[name=\"token\"]";

std::optional<std::string> attribute(myhtml_tree_node_t* element, std::string_view name) {
  myhtml_tree_attr_t* attr = myhtml_attribute_by_key(element, name.data(), name.size());
  if (attr == nullptr) return std::nullopt;
  size_t length = 0;
  const char* value = myhtml_attribute_value(attr, &length);
  return value == nullptr ? std::string() : std::string(value, length);
}

bool has_text_node_equal_to(myhtml_tree_node_t* element, std::string_view wanted) {
  for (auto* node = next_in_subtree(element, element); node != nullptr;
       node = next_in_subtree(node, element)) {
    if (myhtml_node_tag_id(node) != MyHTML_TAG__TEXT) continue;
    size_t length = 0;
    const char* data = myhtml_node_text(node, &length);
    if (data != nullptr && text::trim_unicode_whitespace({data, length}) == wanted) return true;
  }
  return false;
}

mystatus_t append_to_string(const char* data, size_t size, void* context) {
  static_cast<std::string*>(context)->append(data, size);
  return MyCORE_STATUS_OK;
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
        if constexpr (std::is_same_v<std::decay_t<decltype(error)>, InvalidSelector>) {
          return "无效的CSS选择器: " + error.text;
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
  for (auto* element : matches->elements) {
    if (!has_text_node_equal_to(element, text)) continue;
    if (auto href = attribute(element, "href")) return href;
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
