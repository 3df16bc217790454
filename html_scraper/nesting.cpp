#include "html_scraper/nesting.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace html_scraper::detail {

namespace {

// What the tree builder's rules need to know about a tag name (HTML's element categories).
enum Flag : std::uint32_t {
  VOID = 1u << 0,        // never has content
  FORMATTING = 1u << 1,  // kept active by the parser and re-opened after misnested markup
  SPECIAL = 1u << 2,
  SCOPE = 1u << 3,         // ends the "in scope" search of most end tags
  LIST_SCOPE = 1u << 4,    // also ends it for </li>
  BUTTON_SCOPE = 1u << 5,  // also ends it for </p> and implied paragraph ends
  TABLE_SCOPE = 1u << 6,   // ends it for table parts
  CLOSES_P = 1u << 7,      // a start tag that ends an open paragraph
  RAW_TEXT = 1u << 8,      // content is text up to its own end tag
  HEADING = 1u << 9,
  BREAKOUT = 1u << 10,         // leaves SVG or MathML content, where "/>" would otherwise close it
  STOPS_LIST_ITEM = 1u << 11,  // special but not address, div or p: ends an implied </li> search
  MARKER = 1u << 12,  // formatting elements opened inside end with it (table cells and the like)
};

struct Entry {
  std::string_view name;
  std::uint32_t flags;
};

constexpr std::uint32_t SP = SPECIAL | STOPS_LIST_ITEM;
constexpr std::uint32_t SC = SCOPE | LIST_SCOPE | BUTTON_SCOPE;

constexpr auto KNOWN = std::to_array<Entry>({
    {"a", FORMATTING},
    {"address", SPECIAL | CLOSES_P},
    {"annotation-xml", SP | SC},
    {"applet", SP | SC | MARKER},
    {"area", SP | VOID},
    {"article", SP | CLOSES_P},
    {"aside", SP | CLOSES_P},
    {"b", FORMATTING | BREAKOUT},
    {"base", SP | VOID},
    {"basefont", SP | VOID},
    {"bgsound", SP | VOID},
    {"big", FORMATTING | BREAKOUT},
    {"blockquote", SP | CLOSES_P | BREAKOUT},
    {"body", SP | BREAKOUT},
    {"br", SP | VOID | BREAKOUT},
    {"button", SP | BUTTON_SCOPE},
    {"caption", SP | SC | MARKER},
    {"center", SP | CLOSES_P | BREAKOUT},
    {"code", FORMATTING | BREAKOUT},
    {"col", SP | VOID},
    {"colgroup", SP},
    {"dd", SP | CLOSES_P | BREAKOUT},
    {"desc", SP | SC},
    {"details", SP | CLOSES_P},
    {"dialog", CLOSES_P},
    {"dir", SP | CLOSES_P},
    {"div", SPECIAL | CLOSES_P | BREAKOUT},
    {"dl", SP | CLOSES_P | BREAKOUT},
    {"dt", SP | CLOSES_P | BREAKOUT},
    {"em", FORMATTING | BREAKOUT},
    {"embed", SP | VOID | BREAKOUT},
    {"fieldset", SP | CLOSES_P},
    {"figcaption", SP | CLOSES_P},
    {"figure", SP | CLOSES_P},
    {"font", FORMATTING | BREAKOUT},
    {"footer", SP | CLOSES_P},
    {"foreignobject", SP | SC},
    {"form", SP | CLOSES_P},
    {"frame", SP | VOID},
    {"frameset", SP},
    {"h1", SP | CLOSES_P | HEADING | BREAKOUT},
    {"h2", SP | CLOSES_P | HEADING | BREAKOUT},
    {"h3", SP | CLOSES_P | HEADING | BREAKOUT},
    {"h4", SP | CLOSES_P | HEADING | BREAKOUT},
    {"h5", SP | CLOSES_P | HEADING | BREAKOUT},
    {"h6", SP | CLOSES_P | HEADING | BREAKOUT},
    {"head", SP | BREAKOUT},
    {"header", SP | CLOSES_P},
    {"hgroup", SP | CLOSES_P},
    {"hr", SP | VOID | CLOSES_P | BREAKOUT},
    {"html", SP | SC | TABLE_SCOPE},
    {"i", FORMATTING | BREAKOUT},
    {"iframe", SP | RAW_TEXT},
    {"image", VOID},
    {"img", SP | VOID | BREAKOUT},
    {"input", SP | VOID},
    {"keygen", SP | VOID},
    {"li", SP | CLOSES_P | BREAKOUT},
    {"link", SP | VOID},
    {"listing", SP | CLOSES_P | BREAKOUT},
    {"main", SP | CLOSES_P},
    {"marquee", SP | SC | MARKER},
    {"menu", SP | CLOSES_P | BREAKOUT},
    {"meta", SP | VOID | BREAKOUT},
    {"mi", SP | SC},
    {"mn", SP | SC},
    {"mo", SP | SC},
    {"ms", SP | SC},
    {"mtext", SP | SC},
    {"nav", SP | CLOSES_P},
    {"nobr", FORMATTING | BREAKOUT},
    {"noembed", SP | RAW_TEXT},
    {"noframes", SP | RAW_TEXT},
    {"noscript", SP},
    {"object", SP | SC | MARKER},
    {"ol", SP | CLOSES_P | LIST_SCOPE | BREAKOUT},
    {"p", SPECIAL | CLOSES_P | BREAKOUT},
    {"param", SP | VOID},
    {"plaintext", SP | CLOSES_P},
    {"pre", SP | CLOSES_P | BREAKOUT},
    {"ruby", BREAKOUT},
    {"s", FORMATTING | BREAKOUT},
    {"script", SP | RAW_TEXT},
    {"search", SP | CLOSES_P},
    {"section", SP | CLOSES_P},
    {"select", SP},
    {"small", FORMATTING | BREAKOUT},
    {"source", SP | VOID},
    {"span", BREAKOUT},
    {"strike", FORMATTING | BREAKOUT},
    {"strong", FORMATTING | BREAKOUT},
    {"style", SP | RAW_TEXT},
    {"sub", BREAKOUT},
    {"summary", SP | CLOSES_P},
    {"sup", BREAKOUT},
    {"table", SP | SC | TABLE_SCOPE | BREAKOUT},
    {"tbody", SP},
    {"td", SP | SC | MARKER},
    {"template", SP | SC | TABLE_SCOPE | MARKER},
    {"textarea", SP | RAW_TEXT},
    {"tfoot", SP},
    {"th", SP | SC | MARKER},
    {"thead", SP},
    {"title", SP | SC | RAW_TEXT},
    {"tr", SP},
    {"track", SP | VOID},
    {"tt", FORMATTING | BREAKOUT},
    {"u", FORMATTING | BREAKOUT},
    {"ul", SP | CLOSES_P | LIST_SCOPE | BREAKOUT},
    {"var", BREAKOUT},
    {"wbr", SP | VOID},
    {"xmp", SP | CLOSES_P | RAW_TEXT},
});

std::uint32_t flags_of(std::string_view name) {
  static const std::unordered_map<std::string_view, std::uint32_t> table = [] {
    std::unordered_map<std::string_view, std::uint32_t> t;
    for (const Entry& e : KNOWN) t.emplace(e.name, e.flags);
    return t;
  }();
  const auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The categories whose topmost open member the rules ask for.
enum Category {
  IN_SCOPE,
  IN_LIST_SCOPE,
  IN_BUTTON_SCOPE,
  IN_TABLE_SCOPE,
  ANY_SPECIAL,
  LIST_ITEM_STOP,
  MARKER_ABOVE,
  CATEGORY_COUNT
};
constexpr std::array<std::uint32_t, CATEGORY_COUNT> CATEGORY_FLAG = {
    SCOPE, LIST_SCOPE, BUTTON_SCOPE, TABLE_SCOPE, SPECIAL, STOPS_LIST_ITEM, MARKER};

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The stack of open elements as the tree builder keeps it, and an allowance for the formatting
// elements it re-opens: one that an enclosing element's end closed stays "active" and comes
// back (as a copy) at the next text or tag, until its own end tag, or the end of the table cell
// (or other marker) it was opened in. The parser keeps at most three active copies of an
// element with the same name and attributes per marker, so the allowance counts at most three.
class Scan {
 public:
  explicit Scan(std::size_t limit) : limit_(limit) {
    svg_ = intern("svg");
    math_ = intern("math");
  }

  std::size_t depth() const { return stack_.size() + reopened_; }
  bool too_deep() const { return depth() > limit_; }
  bool in_foreign_content() const {
    return !positions_[svg_].empty() || !positions_[math_].empty();
  }

  // `identity` is the name and the attributes as written. Returns false when the rest of the
  // page is text (plaintext).
  bool start_tag(const std::string& name, std::string_view identity, bool self_closing) {
    const std::uint32_t id = intern(name);
    const std::uint32_t flags = flags_[id];
    if (name == "html" || name == "body") return true;  // merged into the open ones
    if ((flags & CLOSES_P) != 0) close_paragraph();
    if ((flags & VOID) != 0) return true;
    if (self_closing &&
        (name == "svg" || name == "math" || (in_foreign_content() && (flags & BREAKOUT) == 0))) {
      return true;
    }
    if (name == "a") {
      // A link inside a link (not behind a table cell) ends the outer one first.
      const long a = topmost({"a"});
      if (a >= 0 && !blocked(MARKER_ABOVE, a) && !blocked(ANY_SPECIAL, a)) pop_to(a, a);
    } else if (name == "li") {
      close_list_item({name_id("li")});
    } else if (name == "dd" || name == "dt") {
      close_list_item({name_id("dd"), name_id("dt")});
    } else if ((flags & HEADING) != 0) {
      if (!stack_.empty() && (flags_[stack_.back()] & HEADING) != 0) pop_to(top());
    } else if (name == "option") {
      pop_if_top("option");
    } else if (name == "optgroup") {
      pop_if_top("option");
      pop_if_top("optgroup");
    } else if (name == "tr") {
      pop_above(topmost({"tbody", "thead", "tfoot", "table"}));
    } else if (name == "td" || name == "th") {
      pop_above(topmost({"tr", "tbody", "thead", "tfoot", "table"}));
    } else if (name == "tbody" || name == "thead" || name == "tfoot" || name == "caption" ||
               name == "colgroup") {
      pop_above(topmost({"table"}));
    } else if (name == "table") {
      // A table directly inside another (not in one of its cells) ends that one first.
      const long table = topmost({"table"});
      if (table >= 0 && topmost({"td", "th", "caption"}) < table) pop_to(table);
    }
    push(id, (flags & FORMATTING) != 0 ? identity : std::string_view());
    return name != "plaintext";
  }

  void end_tag(const std::string& name) {
    const std::uint32_t id = intern(name);
    const std::uint32_t flags = flags_[id];
    // </body> and </html> close nothing (later content still goes into the body); </br> is a
    // <br>.
    if (name == "body" || name == "html" || name == "br") return;
    const long at =
        (flags & HEADING) != 0 ? topmost({"h1", "h2", "h3", "h4", "h5", "h6"}) : topmost_id(id);
    if (at < 0) return;
    if ((flags & FORMATTING) != 0) {
      // Its own end tag ends a formatting element for good. With a special element inside it,
      // the parser moves things around without making the stack deeper: left as it is.
      if (!blocked(ANY_SPECIAL, at)) pop_to(at, at);
      return;
    }
    // </form> removes only the form itself, leaving what is open inside it.
    if (name == "form") {
      if (at == top()) pop_to(at);
      return;
    }
    Category scope = ANY_SPECIAL;  // any other end tag: a special element stops the search
    if (name == "p") {
      scope = IN_BUTTON_SCOPE;
    } else if (name == "li") {
      scope = IN_LIST_SCOPE;
    } else if (name == "td" || name == "th" || name == "tr" || name == "tbody" || name == "thead" ||
               name == "tfoot" || name == "table" || name == "caption" || name == "colgroup") {
      scope = IN_TABLE_SCOPE;
    } else if ((flags & SPECIAL) != 0) {
      scope = IN_SCOPE;
    }
    if (!blocked(scope, at)) pop_to(at);
  }

 private:
  struct Frame {
    std::unordered_map<std::string, int> reopened;  // by identity
    std::size_t total = 0;
  };

  std::uint32_t intern(std::string_view name) {
    auto it = ids_.find(name);
    if (it == ids_.end()) {
      it = ids_.emplace(std::string(name), static_cast<std::uint32_t>(flags_.size())).first;
      flags_.push_back(flags_of(name));
      positions_.emplace_back();
    }
    return it->second;
  }

  long name_id(std::string_view name) const {
    const auto it = ids_.find(name);
    return it == ids_.end() ? -1 : static_cast<long>(it->second);
  }

  long top() const { return static_cast<long>(stack_.size()) - 1; }

  long topmost_id(long id) const {
    return id < 0 || positions_[id].empty() ? -1 : static_cast<long>(positions_[id].back());
  }

  // The highest stack index of an open element with one of these names; -1 when none is open.
  long topmost(std::initializer_list<std::string_view> names) const {
    long best = -1;
    for (const std::string_view n : names) best = std::max(best, topmost_id(name_id(n)));
    return best;
  }

  // Whether an element of the category sits above stack index `at`.
  bool blocked(Category category, long at) const {
    return !stack_.empty() && tops_[category].back() > at;
  }

  void push(std::uint32_t id, std::string_view identity) {
    const long index = static_cast<long>(stack_.size());
    for (std::size_t c = 0; c < CATEGORY_COUNT; ++c) {
      const long below = tops_[c].empty() ? -1 : tops_[c].back();
      tops_[c].push_back((flags_[id] & CATEGORY_FLAG[c]) != 0 ? index : below);
    }
    stack_.push_back(id);
    identities_.emplace_back(identity);
    positions_[id].push_back(static_cast<std::uint32_t>(index));
    if ((flags_[id] & MARKER) != 0) frames_.emplace_back();
  }

  // Pops the element at `index` and everything above it. A formatting element popped on the
  // way stays active, except the one at `ended` (closed by its own end tag).
  void pop_to(long index, long ended = -1) {
    while (top() >= index) {
      const std::uint32_t id = stack_.back();
      if ((flags_[id] & MARKER) != 0) {
        reopened_ -= frames_.back().total;
        frames_.pop_back();
      } else if ((flags_[id] & FORMATTING) != 0 && top() != ended) {
        Frame& frame = frames_.back();
        if (int& copies = frame.reopened[identities_.back()]; copies < 3) {
          ++copies;
          ++frame.total;
          ++reopened_;
        }
      }
      positions_[id].pop_back();
      stack_.pop_back();
      identities_.pop_back();
      for (auto& tops : tops_) tops.pop_back();
    }
  }

  void pop_above(long index) {
    if (index >= 0) pop_to(index + 1);
  }

  void pop_if_top(std::string_view name) {
    const long at = topmost_id(name_id(name));
    if (at >= 0 && at == top()) pop_to(at);
  }

  void close_paragraph() {
    const long p = topmost({"p"});
    if (p >= 0 && !blocked(IN_BUTTON_SCOPE, p)) pop_to(p);
  }

  // A new list item ends the open one, unless something other than address, div or p stands
  // between them.
  void close_list_item(std::initializer_list<long> ids) {
    long item = -1;
    for (const long id : ids) item = std::max(item, topmost_id(id));
    if (item >= 0 && !blocked(LIST_ITEM_STOP, item)) pop_to(item);
  }

  std::size_t limit_;
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> ids_;
  std::uint32_t svg_ = 0;
  std::uint32_t math_ = 0;
  std::vector<std::uint32_t> flags_;                    // by id
  std::vector<std::vector<std::uint32_t>> positions_;   // by id: stack indexes, bottom first
  std::vector<std::uint32_t> stack_;                    // ids of the open elements
  std::vector<std::string> identities_;                 // per open element: formatting identity
  std::array<std::vector<long>, CATEGORY_COUNT> tops_;  // per stack index: topmost member so far
  std::vector<Frame> frames_ = std::vector<Frame>(1);   // one per open marker, above the page's
  std::size_t reopened_ = 0;                            // sum of the frames' totals
};

struct Tag {
  std::string name;
  std::string_view identity;  // the name and the attributes as written
  bool end = false;
  bool self_closing = false;
  std::size_t next = 0;  // just past the tag's ">"
};

// Reads the tag whose name starts at `at` the way the tokenizer does (attribute values may hold
// ">", quotes count only where a value may start). std::nullopt when the page ends inside it:
// the tokenizer then drops the tag.
std::optional<Tag> read_tag(std::string_view page, std::size_t at, bool end) {
  Tag tag;
  tag.end = end;
  std::size_t i = at;
  while (i < page.size() && !is_space(page[i]) && page[i] != '/' && page[i] != '>') {
    tag.name += lower(page[i++]);
  }
  const auto finish = [&](std::size_t gt) {
    tag.next = gt + 1;
    tag.identity = page.substr(at, gt - at);
    return tag;
  };
  enum class State {
    before_name,
    name,
    after_name,
    before_value,
    value_dq,
    value_sq,
    value_unquoted,
    after_value,
    self_closing
  };
  State state = State::before_name;
  for (; i < page.size(); ++i) {
    const char c = page[i];
    if (c == '>' && state != State::value_dq && state != State::value_sq) {
      tag.self_closing = state == State::self_closing;
      return finish(i);
    }
    switch (state) {
      case State::value_dq:
      case State::value_sq:
        if (c == (state == State::value_dq ? '"' : '\'')) state = State::after_value;
        break;
      case State::value_unquoted:
        if (is_space(c)) state = State::before_name;
        break;
      case State::before_value:
        if (!is_space(c)) {
          state = c == '"' ? State::value_dq : c == '\'' ? State::value_sq : State::value_unquoted;
        }
        break;
      case State::self_closing:  // a "/" not followed by ">": attributes go on
        state = State::before_name;
        --i;  // reconsumed
        break;
      case State::before_name:
      case State::name:
      case State::after_name:
      case State::after_value:
        if (c == '/') {
          state = State::self_closing;
        } else if (is_space(c)) {
          if (state == State::name) state = State::after_name;
          if (state == State::after_value) state = State::before_name;
        } else if (c == '=' && (state == State::name || state == State::after_name)) {
          state = State::before_value;
        } else {
          state = State::name;  // a quote or "=" elsewhere is part of a name
        }
        break;
    }
  }
  return std::nullopt;
}

// Where the raw text of a `name` element ends: the start of its end tag ("</name" followed by
// white space, "/" or ">"); npos when it runs to the end of the page.
std::size_t raw_text_end(std::string_view page, std::size_t from, std::string_view name) {
  for (std::size_t at = page.find("</", from); at != std::string_view::npos;
       at = page.find("</", at + 2)) {
    const std::size_t after = at + 2 + name.size();
    if (after > page.size()) return std::string_view::npos;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) same = lower(page[at + 2 + k]) == name[k];
    if (same && (after == page.size() || is_space(page[after]) || page[after] == '/' ||
                 page[after] == '>')) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Just past the end of the comment whose text starts at `from` (after "<!--").
std::size_t comment_end(std::string_view page, std::size_t from) {
  if (page.substr(from, 1) == ">") return from + 1;
  if (page.substr(from, 2) == "->") return from + 2;
  const std::size_t dashes = page.find("-->", from);
  const std::size_t bang = page.find("--!>", from);
  if (dashes == std::string_view::npos && bang == std::string_view::npos) {
    return std::string_view::npos;
  }
  return dashes <= bang ? dashes + 3 : bang + 4;
}

std::size_t past_next_gt(std::string_view page, std::size_t from) {
  const std::size_t gt = page.find('>', from);
  return gt == std::string_view::npos ? gt : gt + 1;
}

}  // namespace

std::size_t nesting_depth(std::string_view page, std::size_t limit) {
  Scan scan(limit);
  std::size_t deepest = 0;
  std::size_t i = 0;
  while (i < page.size()) {
    const std::size_t lt = page.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= page.size()) break;
    const char c = page[lt + 1];
    if (c == '!') {
      i = page.substr(lt + 2, 2) == "--" ? comment_end(page, lt + 4) : past_next_gt(page, lt + 2);
      continue;
    }
    if (c == '?') {
      i = past_next_gt(page, lt + 2);
      continue;
    }
    const bool end = c == '/';
    const std::size_t name_at = end ? lt + 2 : lt + 1;
    if (name_at >= page.size() || !is_alpha(page[name_at])) {
      // "</>" is dropped, "</" before anything else is a bogus comment, "<" before anything
      // else is text.
      if (!end) {
        i = lt + 1;
      } else {
        i = page.substr(name_at, 1) == ">" ? name_at + 1 : past_next_gt(page, name_at);
      }
      continue;
    }
    const auto tag = read_tag(page, name_at, end);
    if (!tag) break;
    i = tag->next;
    if (end) {
      scan.end_tag(tag->name);
      continue;
    }
    const bool more = scan.start_tag(tag->name, tag->identity, tag->self_closing);
    deepest = std::max(deepest, scan.depth());
    if (!more || scan.too_deep()) break;
    // "/>" does not end a raw text element in HTML content.
    if ((flags_of(tag->name) & RAW_TEXT) != 0 && !scan.in_foreign_content()) {
      i = raw_text_end(page, i, tag->name);
    }
  }
  return deepest;
}

}  // namespace html_scraper::detail
