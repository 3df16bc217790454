#include "settings/toml_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace qelto_tools_lib {

namespace {

struct Position {
  std::size_t line;
  std::size_t column;  // in characters
};

// Moves `at` from the byte `from` of `text` to the byte `to`: a line break starts a new line, a
// character counts at its first byte.
void advance(Position& at, std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
      ++at.column;
    }
  }
}

struct Stray {
  Position at;
  std::string_view what;
};

// The first character outside ASCII that stands outside a string and a comment, or right after a
// line-ending backslash in a multi-line basic string.
std::optional<Stray> stray_non_ascii(std::string_view text) {
  enum class In { code, comment, basic, literal, multiline_basic, multiline_literal };
  In in = In::code;
  Position at{1, 1};
  char last = '\n';  // the last character of code that is not a space or a tab
  // The brackets open around the scan: '[' an array, '{' an inline table, 'h' a table header.
  std::string open;
  bool bare_value = false;  // inside a value that is neither a string nor an array nor a table
  const auto run_of = [&](std::size_t i, char quote) {
    std::size_t n = 0;
    while (i + n < text.size() && text[i + n] == quote) ++n;
    return n;
  };
  const auto non_ascii = [&](std::size_t i) { return static_cast<unsigned char>(text[i]) >= 0x80; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const std::size_t here = i;
    switch (in) {
      case In::code: {
        if (non_ascii(i)) return Stray{at, "is only allowed inside a string or a comment"};
        const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (bare_value) {
          if (!space && std::string_view(",]}#").find(c) == std::string_view::npos) break;
          bare_value = false;
        }
        if (c == '#') {
          in = In::comment;
        } else if ((c == '"' || c == '\'') &&
                   std::string_view("\n=[{,.").find(last) != std::string_view::npos) {
          const bool multiline = run_of(i, c) >= 3;
          if (multiline) i += 2;
          in = c == '"' ? (multiline ? In::multiline_basic : In::basic)
                        : (multiline ? In::multiline_literal : In::literal);
          last = c;
        } else if (c == '\n') {
          last = c;
        } else if (!space) {
          const bool in_array = !open.empty() && open.back() == '[';
          const bool value_starts =
              last == '=' || (in_array && (last == '[' || last == ',' || last == '\n'));
          if (c == '[') {
            const bool header = (open.empty() && last == '\n') ||
                                (last == '[' && !open.empty() && open.back() == 'h');
            open.push_back(header ? 'h' : '[');
          } else if (c == '{') {
            open.push_back('{');
          } else if (c == ']' || c == '}') {
            if (!open.empty()) open.pop_back();
          } else if (value_starts) {
            bare_value = true;
          }
          last = c;
        }
        break;
      }
      case In::comment:
        if (c == '\n') {
          in = In::code;
          last = c;
        }
        break;
      case In::basic:
      case In::multiline_basic:
      case In::literal:
      case In::multiline_literal: {
        const bool basic = in == In::basic || in == In::multiline_basic;
        const bool multiline = in == In::multiline_basic || in == In::multiline_literal;
        if (basic && c == '\\') {
          if (multiline) {
            std::size_t next = i + 1;
            while (next < text.size() &&
                   std::string_view(" \t\r\n").find(text[next]) != std::string_view::npos) {
              ++next;
            }
            if (next < text.size() && non_ascii(next)) {
              Position there = at;
              advance(there, text, i, next);
              return Stray{there, "cannot follow a backslash in a multi-line string"};
            }
          }
          ++i;  // the escaped character, whatever it is
        } else if (c == '\n' && !multiline) {
          in = In::code;  // an unterminated string: toml++ reports it
        } else if (c == (basic ? '"' : '\'')) {
          const std::size_t run = run_of(i, c);
          if (!multiline) {
            in = In::code;
          } else if (run >= 3) {
            i += std::min<std::size_t>(run, 5) - 1;
            in = In::code;
          }
        }
        break;
      }
    }
    advance(at, text, here, i + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> toml_guard_refusal(std::string_view text, const std::string& path) {
  const auto stray = stray_non_ascii(text);
  if (!stray) return std::nullopt;
  return fmt::format("{}:{}:{}: a character outside ASCII {}", path, stray->at.line,
                     stray->at.column, stray->what);
}

}  // namespace qelto_tools_lib
