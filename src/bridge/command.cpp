#include "bridge/command.hpp"

#include <fmt/format.h>

#include <exception>

namespace qelto_tools_lib {

namespace {

// How a JSON value is named in a type error, in the words of serde's `Unexpected`, so the texts
// read like those of the reference JSON reader: "invalid type: integer `5`, expected a string".
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      // dump adds the quotes and escapes. The replace handler matters because the default one
      // throws on invalid UTF-8, which would hide the type error behind an exception text.
      return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unknown value";
  }
}

std::string type_error(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Stores the argument `arg` from `v` (null when the member is absent); the error is the type
// error's description. A missing required member is caught by the caller.
std::expected<void, std::string> take(Args& out, const ArgSpec& arg, const Json* v) {
  switch (arg.kind) {
    case ArgKind::Text:
      if (!v->is_string()) return std::unexpected(type_error(*v, "a string"));
      out.set_text(arg.key, v->get<std::string>());
      return {};
    case ArgKind::OptionalText:
      // An explicit null counts as absent, while an empty string is kept as a value.
      if (v == nullptr || v->is_null()) {
        out.set_optional(arg.key, std::nullopt);
        return {};
      }
      if (!v->is_string()) return std::unexpected(type_error(*v, "a string"));
      out.set_optional(arg.key, v->get<std::string>());
      return {};
    case ArgKind::TextList: {
      if (!v->is_array()) return std::unexpected(type_error(*v, "a sequence"));
      std::vector<std::string> list;
      list.reserve(v->size());
      for (const auto& e : *v) {
        // The error describes the element, not the list: ["a", 5] gives "invalid type: integer
        // `5`, expected a string", and nothing is stored.
        if (!e.is_string()) return std::unexpected(type_error(e, "a string"));
        list.push_back(e.get<std::string>());
      }
      out.set_list(arg.key, std::move(list));
      return {};
    }
    case ArgKind::Object:
      if (!v->is_object()) return std::unexpected(type_error(*v, "a map"));
      out.set_object(arg.key, *v);
      return {};
  }
  return {};
}

}  // namespace

// The reference points into this Args and lasts no longer than it does. A key that is absent, or
// was stored under another kind, yields a shared empty string instead of an error.
const std::string& Args::text(const std::string& key) const {
  static const std::string none;
  const auto it = texts_.find(key);
  return it == texts_.end() ? none : it->second;
}

const std::optional<std::string>& Args::optional_text(const std::string& key) const {
  static const std::optional<std::string> none;
  const auto it = optionals_.find(key);
  return it == optionals_.end() ? none : it->second;
}

const std::vector<std::string>& Args::list(const std::string& key) const {
  static const std::vector<std::string> none;
  const auto it = lists_.find(key);
  return it == lists_.end() ? none : it->second;
}

const Json& Args::object(const std::string& key) const {
  static const Json none = Json::object();
  const auto it = objects_.find(key);
  return it == objects_.end() ? none : it->second;
}

std::expected<Args, std::string> extract_args(const CommandDef& def, const Json& arguments) {
  Args args;
  for (const auto& arg : def.args) {
    // An argument value that is not an object has no members: every key counts as missing.
    const Json* v = nullptr;
    if (arguments.is_object()) {
      const auto it = arguments.find(arg.key);
      if (it != arguments.end()) v = &*it;
    }
    std::string reason;
    // For get_workorders, {} ends here with "missing required key range", whereas {"range": null}
    // does have the member and so fails in take with "invalid type: null, expected a string".
    if (v == nullptr && arg.kind != ArgKind::OptionalText) {
      reason = fmt::format("command {} missing required key {}", def.name, arg.key);
    } else if (auto taken = take(args, arg, v); !taken) {
      reason = std::move(taken.error());
    } else {
      continue;
    }
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: {}", arg.key, def.name, reason));
  }
  return args;
}

CommandResult run_command(const CommandDef& def, const Json& arguments) {
  try {
    auto args = extract_args(def, arguments);
    if (!args) return std::unexpected(std::move(args.error()));
    return def.run(*args);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("command {} failed: {}", def.name, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("command {} failed", def.name));
  }
}

}  // namespace qelto_tools_lib
