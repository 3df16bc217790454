#pragma once

// A guard in front of toml++ 3.3, which a settings file's text must pass before toml++ reads it.
//
// toml++ 3.3's test for non-ASCII white space (is_non_ascii_horizontal_whitespace, a generated
// table) reaches a point it marks unreachable, which is undefined behaviour, for most characters
// from U+00A1 to U+0499 and some others. It makes that test wherever a key, a value or white
// space may stand (`ai_model = é`, `[é]`), and inside a multi-line basic string after a
// backslash, on the first character that is not white space or a line break (`"""a\ é"""`).
// Debian's build happens to report an error; another build may do anything. TOML allows
// characters outside ASCII only inside strings and comments, so the first one anywhere else, or
// after such a backslash, is reported here and toml++ never reads the file. Strings are
// delimited as toml++ does (escapes, runs of up to five closing quotes), and a quote opens one
// only where a key, a part of a dotted key or a value starts (after a line break, "=", "[", "{",
// "," or "."), and never inside a bare value (a number, a boolean, a date): toml++ reads such a
// value up to white space, ",", "]", "}" or "#", so in `x = 0o'é'` and `x = 0(0_01="é` the quote
// is part of the value. Where unsure, the guard refuses: a valid file only ever holds those
// characters in strings and comments that start where this scan says. The settings fuzz target
// checks all this with toml++ compiled in.
//
// Remove this file and toml_guard.cpp (and their one call in settings_file.cpp) once the toml++
// in use passes that target's seeds `stray_non_ascii`, `after_line_ending_backslash`,
// `quote_inside_a_bare_value`, `equals_inside_a_bare_value` and `hash_in_a_quoted_key_part`
// (fuzz/corpus/settings/) without this guard.

#include <optional>
#include <string>
#include <string_view>

namespace qelto_tools_lib {

// The error for the first character outside ASCII in `text` that toml++ must not see
// ("{path}:{line}:{column}: a character outside ASCII …", the column in characters), or nothing
// when the text may go to toml++.
std::optional<std::string> toml_guard_refusal(std::string_view text, const std::string& path);

}  // namespace qelto_tools_lib
