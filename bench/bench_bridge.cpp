// Round trip of a bridge call from the page, against a bare script-message echo in the same web
// view: what the envelope, the key check, JSON on both sides and the dispatcher cost per call.
//
//   bench_bridge [calls]      (needs a display; e.g. xvfb-run -a bench_bridge)

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/context.hpp"
#include "app/web_view.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/task_pool.hpp"
#include "commands/command_table.hpp"
#include "commands/context.hpp"

namespace {

using namespace qelto_tools_lib;

// Each loop runs sequentially (one call in flight), after a short warm-up.
constexpr const char* BENCH_SCRIPT = R"JS(
const time = async (n, f) => {
  for (let i = 0; i < 50; ++i) await f();
  const t0 = performance.now();
  for (let i = 0; i < n; ++i) await f();
  return Math.round(((performance.now() - t0) * 1000) / n);
};
const echo = window.webkit.messageHandlers.echo;
const out = {};
out.echo = await time(n, () => echo.postMessage('{"ok":true,"value":null}'));
out.get_cookie = await time(n, () => window.__QELTO__.invoke('get_cookie', {}));
if (withPool) {
  out.test_sleep_0 = await time(n, () => window.__QELTO__.invoke('test_sleep', { ms: '0', tag: 't' }));
}
return JSON.stringify(out);
)JS";

// A call that goes through the pool and back: `test_sleep` {"ms", "tag"} as the whole-window
// tests' builds have it, which sleeps that many milliseconds and answers the tag.
std::vector<CommandDef> pool_commands() {
  return {{"test_sleep",
           {{"ms", ArgKind::Text}, {"tag", ArgKind::Text}},
           false,
           [](const Args& args) -> CommandResult {
             const std::string& text = args.text("ms");
             long ms = 0;
             const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
             if (ec != std::errc() || end != text.data() + text.size() || ms < 0) {
               return std::unexpected("test_sleep: ms must be a non-negative integer");
             }
             std::this_thread::sleep_for(std::chrono::milliseconds(ms));
             return Json(args.text("tag"));
           }}};
}

// Replies with the very value it received, inside the handler, so the time measured is the message
// passing alone. Returning TRUE marks the message as handled and stops other handlers from
// answering it.
gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
              gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

// Runs once the script's promise has settled. Both outcomes end the process here, so gtk_main in
// main never returns.
void finished(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A null value means the script threw or a promise it awaited was rejected, so one failed call
  // ends the whole run with status 1.
  if (value == nullptr) {
    fmt::print(stderr, "bench failed: {}\n", error->message);
    std::exit(1);
  }
  // The script already returns JSON text, so it is printed as it is. With 1000 calls taking 250
  // ms, a figure reads 250 * 1000 / 1000 = 250. The string is a new allocation that g_free must
  // release.
  gchar* text = jsc_value_to_string(value);
  fmt::print("mean round trip per call, microseconds: {}\n", text);
  g_free(text);
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (!gtk_init_check(nullptr, nullptr)) {
    fmt::print(stderr, "bench_bridge needs a display\n");
    return 1;
  }
  auto key = app::draw_bridge_key();
  if (!key) {
    fmt::print(stderr, "{}\n", key.error());
    return 1;
  }
  static app::AppContext ctx{*key, app::list_assets(), Settings{}};
  static commands::CommandContext command_ctx{ctx.settings};
  static const commands::CommandTable table{command_ctx, pool_commands()};
  static bridge::TaskPool pool;
  static bridge::Dispatcher dispatcher(pool, ctx.bridge_key,
                                       [](std::string_view name) { return table.find(name); });

  WebKitWebView* view = app::create_web_view(ctx, dispatcher, command_ctx.events, false);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer n) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert(&args, "n", "i", GPOINTER_TO_INT(n));
        // Booleans are not accepted as arguments here.
        g_variant_dict_insert(&args, "withPool", "i",
                              table.find("test_sleep") != nullptr ? 1 : 0);
        webkit_web_view_call_async_javascript_function(v, BENCH_SCRIPT, -1,
                                                       g_variant_dict_end(&args), nullptr, nullptr,
                                                       nullptr, finished, nullptr);
      }),
      GINT_TO_POINTER(calls));
  webkit_web_view_load_uri(view, app::ORIGIN);
  gtk_main();
}
