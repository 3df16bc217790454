#include "bridge/webkit_bridge.hpp"

#include <fmt/format.h>

#include <deque>
#include <memory>

#include "console/console.hpp"
#include "owned/owned.hpp"

namespace qelto_tools_lib::bridge {

namespace {

// The page's invoke. The key lives only in this closure; the call travels as JSON text so that
// the native side reads exactly what JSON.stringify made of the arguments. Lone surrogates are
// made well-formed first, since the native JSON reader would refuse them.
constexpr const char* INVOKE_SCRIPT = R"JS((() => {{
  const key = "{key}";
  const handler = window.webkit.messageHandlers.{handler};
  const post = handler.postMessage.bind(handler);
  const wellFormed = (k, v) =>
    typeof v === "string" && typeof v.toWellFormed === "function" ? v.toWellFormed() : v;
  async function invoke(cmd, args = {{}}, options) {{
    const call = JSON.stringify({{ cmd: String(cmd), args: args ?? {{}} }}, wellFormed);
    const envelope = JSON.parse(await post({{ key, call }}));
    if (envelope.ok) return envelope.value;
    throw envelope.error;
  }}
  Object.defineProperty(window, "__QELTO__", {{
    value: Object.freeze({{ invoke }}),
    enumerable: false, configurable: false, writable: false,
  }});
}})();)JS";

// Replies of dropped calls are kept unanswered, so their promises stay pending; WebKit would
// answer a released reply with undefined. Past this many the oldest is released.
constexpr size_t MAX_DROPPED = 128;

// A page call's reply handle and the script context its answer is made in, both kept alive.
struct ReplyRef {
  qelto::owned<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
  qelto::owned<JSCContext, g_object_unref> context;
  ReplyRef(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
};

struct Handler {
  Dispatcher* dispatcher;
  std::deque<std::unique_ptr<ReplyRef>> dropped;
};

std::string string_property(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return {};
  const qelto::owned<JSCValue, g_object_unref> v(jsc_value_object_get_property(object, name));
  if (!v || !jsc_value_is_string(v.get())) return {};
  const qelto::owned<gchar, g_free> s(jsc_value_to_string(v.get()));
  return s ? std::string(s.get()) : std::string();
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* handler = static_cast<Handler*>(data);
  try {
    auto ref = std::make_shared<ReplyRef>(reply, jsc_value_get_context(value));
    const bool accepted = handler->dispatcher->dispatch(
        string_property(value, "key"), string_property(value, "call"), [ref](std::string envelope) {
          const qelto::owned<JSCValue, g_object_unref> v(
              jsc_value_new_string(ref->context.get(), envelope.c_str()));
          webkit_script_message_reply_return_value(ref->reply.get(), v.get());
        });
    if (!accepted) {
      handler->dropped.push_back(std::make_unique<ReplyRef>(reply, jsc_value_get_context(value)));
      if (handler->dropped.size() > MAX_DROPPED) handler->dropped.pop_front();
    }
  } catch (...) {
    console::err("bridge: a page call could not be handled");
  }
  return TRUE;
}

}  // namespace

void install_bridge(WebKitUserContentManager* manager, Dispatcher& dispatcher,
                    const std::string& key, const std::string& origin_pattern) {
  dispatcher.set_key(key);
  auto* handler = new Handler{&dispatcher, {}};
  g_signal_connect_data(
      manager, fmt::format("script-message-with-reply-received::{}", MESSAGE_HANDLER).c_str(),
      G_CALLBACK(on_message), handler,
      [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, MESSAGE_HANDLER,
                                                                         nullptr);

  const std::string source = fmt::format(fmt::runtime(INVOKE_SCRIPT), fmt::arg("key", key),
                                         fmt::arg("handler", MESSAGE_HANDLER));
  const char* allow[] = {origin_pattern.c_str(), nullptr};
  const qelto::owned<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

}  // namespace qelto_tools_lib::bridge
