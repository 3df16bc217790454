#include "html_scraper.hpp"

#include <myhtml/serialization.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "modest_document.hpp"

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

// The Unicode White_Space property (PropList.txt), no-break and ideographic spaces included.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes the UTF-8 sequence of `size` bytes at `p`, or gives a value outside Unicode when it is
// malformed: never white space, so trimming stops at a broken sequence.
char32_t decode(const unsigned char* p, size_t size) {
  constexpr char32_t INVALID = 0x110000;
  if (size == 1) return p[0] < 0x80 ? p[0] : INVALID;
  for (size_t i = 1; i < size; ++i) {
    if (!is_continuation(p[i])) return INVALID;
  }
  if (size == 2 && (p[0] & 0xE0) == 0xC0) return char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
  if (size == 3 && (p[0] & 0xF0) == 0xE0) {
    return char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
  }
  return INVALID;  // White space never needs four bytes.
}

size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    const size_t length = sequence_length(bytes[begin]);
    if (length > end - begin || !is_white_space(decode(bytes + begin, length))) break;
    begin += length;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(bytes[start])) --start;
    if (!is_white_space(decode(bytes + start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> attribute(myhtml_tree_node_t* element, std::string_view name) {
  myhtml_tree_attr_t* attr = myhtml_attribute_by_key(element, name.data(), name.size());
  if (attr == nullptr) return std::nullopt;
  size_t length = 0;
  const char* value = myhtml_attribute_value(attr, &length);
  return value == nullptr ? std::string() : std::string(value, length);
}

bool has_text_node_equal_to(myhtml_tree_node_t* element, std::string_view text) {
  for (auto* node = next_in_subtree(element, element); node != nullptr;
       node = next_in_subtree(node, element)) {
    if (myhtml_node_tag_id(node) != MyHTML_TAG__TEXT) continue;
    size_t length = 0;
    const char* data = myhtml_node_text(node, &length);
    if (data != nullptr && trim_white_space({data, length}) == text) return true;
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
