#include "bridge/dispatcher.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <exception>
#include <memory>

#include "console/console.hpp"

namespace qelto_tools_lib::bridge {

namespace {

// Compares without stopping at the first differing byte, so timing tells nothing about the key.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void send(const Reply& reply, const CommandResult& result) {
  try {
    reply(encode_reply(result));
  } catch (...) {
    console::err("bridge: unable to send an answer to the page");
  }
}

// The deepest nesting of arrays and objects in a JSON text, counted without parsing it and
// given up on past `limit` (the text is then too deep whatever follows).
std::size_t json_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string encode_reply(const CommandResult& result) {
  Json envelope = Json::object();
  if (result) {
    envelope["ok"] = true;
    envelope["value"] = *result;
  } else {
    envelope["ok"] = false;
    envelope["error"] = result.error();
  }
  return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void post_to_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          console::err("bridge: a main-thread task failed");
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool Dispatcher::dispatch(std::string_view key, std::string_view call_json, Reply reply) {
  if (!same_key(key, key_)) return false;

  // Checked before the text is parsed: the JSON reader and every copy of its value recurse once
  // per level, on the main thread's stack.
  if (call_json.size() > MAX_CALL_BYTES) {
    send(reply, std::unexpected(
                    fmt::format("command call refused: larger than {} bytes", MAX_CALL_BYTES)));
    return true;
  }
  if (json_depth(call_json, MAX_CALL_DEPTH) > MAX_CALL_DEPTH) {
    send(reply, std::unexpected(fmt::format("command call refused: nested deeper than {} levels",
                                            MAX_CALL_DEPTH)));
    return true;
  }

  const Json call = Json::parse(call_json, nullptr, false);
  if (call.is_discarded() || !call.is_object() || !call.contains("cmd") ||
      !call["cmd"].is_string()) {
    send(reply, std::unexpected(std::string("malformed command call")));
    return true;
  }
  std::string name = call["cmd"].get<std::string>();
  Json args = call.contains("args") ? call["args"] : Json::object();

  const CommandDef* def = lookup_(name);
  if (def == nullptr) {
    send(reply, std::unexpected(fmt::format("Command {} not found", name)));
    return true;
  }
  if (def->on_main_thread) {
    send(reply, run_command(*def, args));
    return true;
  }

  // The task hands its only reference to the reply over to the main thread, so the reply (and
  // whatever WebKit object it holds) is always released there.
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  std::string not_started;
  try {
    auto submitted = pool_.submit([def, args = std::move(args), shared_reply]() mutable {
      auto result = std::make_shared<CommandResult>(run_command(*def, args));
      post_to_main([reply = std::move(shared_reply), result] { send(*reply, *result); });
    });
    if (!submitted) not_started = std::move(submitted.error());
  } catch (const std::exception& e) {
    not_started = e.what();
  }
  if (!not_started.empty()) {
    send(*shared_reply,
         std::unexpected(fmt::format("command {} could not be started: {}", name, not_started)));
  }
  return true;
}

}  // namespace qelto_tools_lib::bridge
