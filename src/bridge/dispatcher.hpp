#pragma once

// The dispatcher of page calls. It runs on the main thread (the GLib default main context): it
// checks the call's key, looks the command up by name and either answers at once (a command
// marked on_main_thread) or starts a task on the pool whose answer is handed back to the main
// thread before it is sent. It knows no command itself: the lookup it is built with does.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/command.hpp"
#include "bridge/task_pool.hpp"

namespace qelto_tools_lib::bridge {

// Sends one answer envelope to the page. Called on the main thread, at most once per call.
using Reply = std::function<void(std::string envelope)>;

// The answer as the injected script reads it: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}. Invalid UTF-8 in texts becomes U+FFFD.
std::string encode_reply(const CommandResult& result);

// Finds a command by its exact name.
using CommandLookup = std::function<const CommandDef*(std::string_view)>;

// Runs `fn` on the main thread from any thread (queued on the default main context).
void post_to_main(std::function<void()> fn);

// Limits on a call text, checked before it is parsed. The largest real call carries a typed
// work-order text or a list of codes, and no call nests deeper than three levels.
inline constexpr std::size_t MAX_CALL_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_CALL_DEPTH = 64;

class Dispatcher {
 public:
  // `key` proves that a call comes from the script the shell placed in its own page.
  Dispatcher(TaskPool& pool, std::string key, CommandLookup lookup)
      : pool_(pool), key_(std::move(key)), lookup_(std::move(lookup)) {}

  const std::string& key() const { return key_; }

  // One message from the page: its key and the call as JSON text {"cmd": name, "args": {...}}.
  // A wrong key drops the call: false, and `reply` is never called. Otherwise true, and `reply`
  // is called exactly once on the main thread, now or when the command's task ends. A text over
  // MAX_CALL_BYTES or nested deeper than MAX_CALL_DEPTH is answered with an error unparsed.
  bool dispatch(std::string_view key, std::string_view call_json, Reply reply);

 private:
  TaskPool& pool_;
  std::string key_;
  CommandLookup lookup_;
};

}  // namespace qelto_tools_lib::bridge
