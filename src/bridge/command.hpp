#pragma once

// A command is a plain function of typed arguments. The bridge owns argument extraction,
// threading and replies; the command owns only its work.

#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelto_tools_lib {

using Json = nlohmann::ordered_json;
using CommandResult = std::expected<Json, std::string>;

enum class ArgKind { Text, OptionalText, TextList, Object };

struct ArgSpec {
  std::string key;
  ArgKind kind;
};

// Arguments after extraction, by key; only the keys the command declared are present.
class Args {
 public:
  const std::string& text(const std::string& key) const;
  const std::optional<std::string>& optional_text(const std::string& key) const;
  const std::vector<std::string>& list(const std::string& key) const;
  const Json& object(const std::string& key) const;

  void set_text(const std::string& key, std::string v) { texts_[key] = std::move(v); }
  void set_optional(const std::string& key, std::optional<std::string> v) {
    optionals_[key] = std::move(v);
  }
  void set_list(const std::string& key, std::vector<std::string> v) { lists_[key] = std::move(v); }
  void set_object(const std::string& key, Json v) { objects_[key] = std::move(v); }

 private:
  std::map<std::string, std::string> texts_;
  std::map<std::string, std::optional<std::string>> optionals_;
  std::map<std::string, std::vector<std::string>> lists_;
  std::map<std::string, Json> objects_;
};

struct CommandDef {
  std::string name;
  std::vector<ArgSpec> args;
  bool on_main_thread = false;  // answered at once on the main thread, never queued
  std::function<CommandResult(const Args&)> run;
};

// Takes the declared arguments out of the call's argument value, in declaration order. Error:
// "invalid args `{key}` for command `{command}`: {reason}".
std::expected<Args, std::string> extract_args(const CommandDef& def, const Json& arguments);

// Extracts the arguments and runs the command on the calling thread; any escaped exception
// becomes an error text.
CommandResult run_command(const CommandDef& def, const Json& arguments);

}  // namespace qelto_tools_lib
