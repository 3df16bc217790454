#include "bridge/webkit_bridge.hpp"

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <memory>

#include "bridge/events.hpp"
#include "console/console.hpp"
#include "owned/owned.hpp"

namespace qelto_tools_lib::bridge {

namespace {

// The page's invoke and listen. The key lives only in this closure; the call travels as JSON text
// so that the native side reads exactly what JSON.stringify made of the arguments. Lone
// surrogates are made well-formed first, since the native JSON reader would refuse them.
// Events arrive through deliver, which takes only calls that carry the key: script of the page
// cannot make up an event.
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
  const listeners = new Map();
  function listen(name, callback) {{
    if (typeof callback !== "function") throw new TypeError("listen: the handler is not a function");
    const event = String(name);
    // One entry per call, so a handler listened to twice is called twice until each stops.
    const entry = {{ callback }};
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(entry);
    return () => {{
      listeners.get(event)?.delete(entry);
    }};
  }}
  function deliver(k, name, payload) {{
    if (k !== key) return;
    const entries = listeners.get(name);
    if (!entries) return;
    for (const entry of [...entries]) {{
      if (!entries.has(entry)) continue;  // stopped by a handler called before it
      try {{
        entry.callback(JSON.parse(payload));
      }} catch (e) {{
        console.error(e);
      }}
    }}
  }}
  Object.defineProperty(window, "__QELTO__", {{
    value: Object.freeze({{ invoke, listen, deliver }}),
    enumerable: false, configurable: false, writable: false,
  }});
}})();)JS";

// Runs in the page's main frame with the arguments key, name and payload (JSON text).
constexpr const char* DELIVER_SCRIPT =
    "const q = window.__QELTO__; if (q && q.deliver) q.deliver(key, name, payload);";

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
                    const std::string& origin_pattern) {
  const std::string& key = dispatcher.key();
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

void install_event_delivery(WebKitWebView* view, EventChannel& events, const std::string& key,
                            std::function<bool(std::string_view uri)> is_own_page) {
  events.set_receiver([view, key, is_own_page = std::move(is_own_page)](
                          const std::string& name, const std::string& payload) {
    // The view only ever shows the application's own page; should it hold anything else (an
    // error page, a document still loading), the event is dropped there.
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || !is_own_page(uri)) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "key", "s", key.c_str());
    g_variant_dict_insert(&args, "name", "s", name.c_str());
    g_variant_dict_insert(&args, "payload", "s", payload.c_str());
    // No callback: a page without listeners, or between two documents, simply takes nothing.
    webkit_web_view_call_async_javascript_function(view, DELIVER_SCRIPT, -1,
                                                   g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  });
}

}  // namespace qelto_tools_lib::bridge
