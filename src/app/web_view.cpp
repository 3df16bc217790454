#include "app/web_view.hpp"

#include <fmt/format.h>

#include "app/assets.hpp"
#include "bridge/webkit_bridge.hpp"
#include "console/console.hpp"
#include "owned/owned.hpp"

namespace qelto_tools_lib::app {

namespace {

void serve_asset_or_throw(WebKitURISchemeRequest* request, const AppContext* ctx) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto key = resolve_asset(path != nullptr ? path : "",
                                 [ctx](const std::string& k) { return ctx->assets.contains(k); });

  qelto::owned<GBytes, g_bytes_unref> bytes;
  GError* raw_error = nullptr;
  if (key) {
    // Looking the data up decompresses it.
    bytes.reset(g_resources_lookup_data(fmt::format("{}/{}", ASSET_PREFIX, *key).c_str(),
                                        G_RESOURCE_LOOKUP_FLAGS_NONE, &raw_error));
  }
  qelto::owned<GError, g_error_free> error(raw_error);
  if (!bytes) {
    if (!error) {
      error.reset(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset answers %s",
                              path != nullptr ? path : ""));
    }
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }

  const qelto::owned<GInputStream, g_object_unref> stream(
      g_memory_input_stream_new_from_bytes(bytes.get()));
  const qelto::owned<WebKitURISchemeResponse, g_object_unref> response(
      webkit_uri_scheme_response_new(stream.get(),
                                     static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  const std::string type(content_type_for(*key));
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // Also as a header, so that the page's own fetches see it (the response takes the headers).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Called by WebKit: nothing may escape. A failure before the answer answers with an error.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  try {
    serve_asset_or_throw(request, static_cast<const AppContext*>(data));
  } catch (...) {
    const qelto::owned<GError, g_error_free> error(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the asset could not be served"));
    webkit_uri_scheme_request_finish_error(request, error.get());
  }
}

// Keeps the view on the page origin. A link meant for another window (target "_blank", or
// clicked with Ctrl or Shift held) that leads elsewhere goes to the desktop's handler instead.
gboolean decide_policy_or_throw(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri_c = webkit_uri_request_get_uri(request);
  const std::string_view uri = uri_c != nullptr ? uri_c : "";

  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_origin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Only one window ever exists: a new-window request is never followed in the view.
  const bool other_window =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      (webkit_navigation_action_get_navigation_type(action) ==
           WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
       (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0);
  if (other_window && !is_page_origin(uri) && webkit_navigation_action_is_user_gesture(action)) {
    open_external(uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Called by WebKit: nothing may escape. A decision that failed half-way is a refusal.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  try {
    return decide_policy_or_throw(decision, type);
  } catch (...) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
}

void on_launched(GObject*, GAsyncResult* result, gpointer) {
  GError* raw_error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &raw_error) == FALSE) {
    const qelto::owned<GError, g_error_free> error(raw_error);
    console::err("unable to open a link: {}",
                 error != nullptr ? error->message : "the launch failed without a message");
  }
}

GtkWidget* hand_out_view(WebKitAutomationSession*, gpointer view) {
  return GTK_WIDGET(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  const qelto::owned<WebKitApplicationInfo, webkit_application_info_unref> info(
      webkit_application_info_new());
  webkit_application_info_set_name(info.get(), "qelto_tools");
  webkit_application_info_set_version(info.get(), 0, 1, 0);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_out_view), view);
}

}  // namespace

bool is_page_origin(std::string_view uri) {
  constexpr std::string_view origin = ORIGIN;
  return uri.starts_with(origin) || uri == origin.substr(0, origin.size() - 1);
}

bool open_external(std::string_view uri) {
  const bool allowed = uri.starts_with("http://") || uri.starts_with("https://") ||
                       uri.starts_with("mailto:") || uri.starts_with("tel:");
  if (!allowed) return false;
  const std::string u(uri);
  // Finding the handler and starting it may take D-Bus round trips (a portal, a D-Bus
  // activated application): the asynchronous variant keeps the window responsive meanwhile.
  g_app_info_launch_default_for_uri_async(u.c_str(), nullptr, nullptr, on_launched, nullptr);
  return true;
}

WebKitWebView* create_web_view(const AppContext& ctx, bridge::Dispatcher& dispatcher,
                               bridge::EventChannel& events, bool automation) {
  // Ephemeral: nothing the page does is kept on disk.
  WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web_context, SCHEME, serve_asset,
                                         const_cast<AppContext*>(&ctx), nullptr);
  // Secure and CORS-enabled, so the page's module script (loaded with `crossorigin`) runs.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
  webkit_web_context_set_automation_allowed(web_context, automation);

  // The view takes its own reference.
  const qelto::owned<WebKitUserContentManager, g_object_unref> content(
      webkit_user_content_manager_new());
  bridge::install_bridge(content.get(), dispatcher, fmt::format("{}*", ORIGIN));

  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content.get(),
      "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  bridge::install_event_delivery(view, events, dispatcher.key(), is_page_origin);
  if (automation) {
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), view);
  }
  // The web context stays for the life of the process, like the view.
  return view;
}

}  // namespace qelto_tools_lib::app
