#include "app/main_window.hpp"

#include <webkit2/webkit2.h>

#include <mutex>
#include <string>
#include <thread>

#include "app/save_dialog.hpp"
#include "app/web_view.hpp"
#include "app/window_state.hpp"
#include "commands/leaving.hpp"
#include "console/console.hpp"
#include "owned/owned.hpp"
#include "process/exit_now.hpp"

namespace qelto_tools_lib::app {

namespace {

constexpr const char* WINDOW_KEY = "qelto-main-window";
constexpr const char* NOTICE_ID = "batch-end";
// DBUS_NAME_FLAG_DO_NOT_QUEUE: a name taken back is had at once or not at all.
constexpr guint32 DO_NOT_QUEUE = 4;
constexpr int BUS_TIMEOUT_MS = 2000;

struct MainWindow {
  MainWindow(GtkApplication* a, GtkWidget* w, WebKitWebView* v, commands::CommandContext* c,
             std::filesystem::path file)
      : application(a), widget(w), view(v), commands(c), state_file(std::move(file)) {}

  GtkApplication* application;
  GtkWidget* widget;
  WebKitWebView* view;
  commands::CommandContext* commands;
  std::filesystem::path state_file;

  // Written on the main thread, read also by a restart on a command's thread.
  std::mutex mutex;
  WindowState state;  // guarded by mutex

  bool closing = false;  // main thread only
};

WindowState current_state(MainWindow& w) {
  const std::lock_guard lock(w.mutex);
  return w.state;
}

void keep_state(MainWindow& w) {
  const std::string why = save_window_state(w.state_file, current_state(w));
  if (!why.empty()) console::err("the window's size could not be kept: {}", why);
}

// The window was closed (its close button, Ctrl+Q or Ctrl+W, window.close(), WebDriver). While a
// batch runs the page asks the user first (and 退出 comes back as confirm_exit); otherwise the
// window goes at once and the process ends as soon as no feedback or close is under way, none
// being started meanwhile (the wait is off the main thread, through which their answers go).
void close_requested(MainWindow& w) {
  keep_state(w);
  if (commands::ask_before_leaving(*w.commands, commands::LEAVE_EXIT)) return;
  w.closing = true;
  gtk_widget_hide(w.widget);
  commands::CommandContext* ctx = w.commands;
  std::thread([ctx] {
    commands::wait_for_commands_to_end(*ctx);
    process::exit_now(0);
  }).detach();
}

void remember_size(MainWindow& w) {
  GtkWindow* window = GTK_WINDOW(w.widget);
  // The size to come back to is the one before maximising.
  if (gtk_window_is_maximized(window)) return;
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  const std::lock_guard lock(w.mutex);
  w.state.width = width;
  w.state.height = height;
}

void set_zoom(MainWindow& w, double zoom) {
  webkit_web_view_set_zoom_level(w.view, zoom);
  const std::lock_guard lock(w.mutex);
  w.state.zoom = zoom;
}

// On the main thread: the notice when the user is elsewhere; nothing while the window has the
// focus, where the page shows the end itself.
void tell_batch_end(MainWindow& w, const std::string& text) {
  if (w.closing || gtk_window_is_active(GTK_WINDOW(w.widget))) return;
  const qelto::owned<GNotification, g_object_unref> notice(g_notification_new(BATCH_END_TITLE));
  g_notification_set_body(notice.get(), text.c_str());
  g_notification_set_default_action(notice.get(), "app.raise");
  g_application_send_notification(G_APPLICATION(w.application), NOTICE_ID, notice.get());
}

struct BatchEnd {
  MainWindow* window;
  std::string text;
};

// Lets go of (or takes back) the application's name on the session bus, asked of the bus itself
// (on the restart's thread). A non-unique instance does not own it: nothing to do.
void hold_bus_name(MainWindow& w, bool hold) {
  GApplication* application = G_APPLICATION(w.application);
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  const char* id = g_application_get_application_id(application);
  if (bus == nullptr || id == nullptr ||
      (g_application_get_flags(application) & G_APPLICATION_NON_UNIQUE) != 0) {
    return;
  }
  const char* method = hold ? "RequestName" : "ReleaseName";
  GVariant* parameters = hold ? g_variant_new("(su)", id, DO_NOT_QUEUE) : g_variant_new("(s)", id);
  GError* raw_error = nullptr;
  const qelto::owned<GVariant, g_variant_unref> answer(
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, &raw_error));
  const qelto::owned<GError, g_error_free> error(raw_error);
  if (error) console::err("the session bus refused {}: {}", method, error->message);
}

void install_desktop_hooks(MainWindow& w) {
  commands::DesktopHooks& hooks = w.commands->desktop;
  MainWindow* window = &w;
  hooks.batch_ended = [window](const std::string& text) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* end = static_cast<BatchEnd*>(data);
          tell_batch_end(*end->window, end->text);
          return G_SOURCE_REMOVE;
        },
        new BatchEnd{window, text}, +[](gpointer data) { delete static_cast<BatchEnd*>(data); });
  };
  hooks.before_restart = [window] {
    keep_state(*window);
    // The new process must find the name free, or it would hand itself to this one as a second
    // start does. This process may go before the bus has noticed its end.
    hold_bus_name(*window, false);
  };
  hooks.restart_failed = [window] { hold_bus_name(*window, true); };
  hooks.choose_save_path = [window](const std::string& suggested_name) {
    return ask_save_path(GTK_WINDOW(window->widget), suggested_name);
  };
}

// A key of the window: the action it starts, and the keys bound to it.
struct WindowKey {
  const char* action;
  void (*activate)(MainWindow&);
  const char* accels[4];
};

constexpr WindowKey WINDOW_KEYS[] = {
    {"close", close_requested, {"<Control>q", "<Control>w", nullptr}},
    {"zoom-in",
     [](MainWindow& m) { set_zoom(m, zoom_in(current_state(m).zoom)); },
     {"<Control>plus", "<Control>equal", "<Control>KP_Add", nullptr}},
    {"zoom-out",
     [](MainWindow& m) { set_zoom(m, zoom_out(current_state(m).zoom)); },
     {"<Control>minus", "<Control>KP_Subtract", nullptr}},
    {"zoom-reset",
     [](MainWindow& m) { set_zoom(m, 1.0); },
     {"<Control>0", "<Control>KP_0", nullptr}},
};

struct BoundKey {
  MainWindow* window;
  const WindowKey* key;
};

// Window actions ("win.…"): GTK looks the keys up before the web view sees them.
void install_keys(MainWindow& w) {
  for (const WindowKey& k : WINDOW_KEYS) {
    const qelto::owned<GSimpleAction, g_object_unref> action(
        g_simple_action_new(k.action, nullptr));
    g_signal_connect_data(
        action.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
          auto* bound = static_cast<BoundKey*>(data);
          bound->key->activate(*bound->window);
        }),
        new BoundKey{&w, &k},
        +[](gpointer data, GClosure*) { delete static_cast<BoundKey*>(data); }, G_CONNECT_DEFAULT);
    g_action_map_add_action(G_ACTION_MAP(w.widget), G_ACTION(action.get()));
    const std::string detailed = std::string("win.") + k.action;
    gtk_application_set_accels_for_action(w.application, detailed.c_str(), k.accels);
  }
}

// The saved state fitted to the screen the window opens on (its work area).
WindowState restored_state(const std::filesystem::path& file, GtkWidget* widget) {
  WindowState state = load_window_state(file);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    state = fit_to_screen(state, area.width, area.height);
  }
  return state;
}

void connect_window_signals(MainWindow& w) {
  g_signal_connect(w.widget, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer m) {
                     close_requested(*static_cast<MainWindow*>(m));
                     return TRUE;
                   }),
                   &w);
  g_signal_connect(w.widget, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer) { process::exit_now(0); }), nullptr);
  g_signal_connect(w.widget, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer m) {
                     remember_size(*static_cast<MainWindow*>(m));
                     return FALSE;
                   }),
                   &w);
  g_signal_connect(w.widget, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer m) {
                     auto* mw = static_cast<MainWindow*>(m);
                     const std::lock_guard lock(mw->mutex);
                     mw->state.maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     return FALSE;
                   }),
                   &w);
  // window.close() from the page, or WebDriver closing the window.
  g_signal_connect(w.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer m) {
                     close_requested(*static_cast<MainWindow*>(m));
                   }),
                   &w);
}

}  // namespace

std::expected<void, std::string> open_main_window(GtkApplication* application,
                                                  const AppContext& ctx,
                                                  bridge::Dispatcher& dispatcher,
                                                  commands::CommandContext& commands,
                                                  bool automation) {
  GtkWidget* widget = gtk_application_window_new(application);
  if (widget == nullptr) return std::unexpected(std::string("cannot create the window"));
  gtk_widget_set_name(widget, "main");
  gtk_window_set_role(GTK_WINDOW(widget), "main");
  gtk_window_set_title(GTK_WINDOW(widget), "qelto_tools");

  WebKitWebView* view = create_web_view(ctx, dispatcher, commands.events, automation);
  if (view == nullptr) return std::unexpected(std::string("cannot create the web view"));
  auto* w = new MainWindow(application, widget, view, &commands, window_state_file());
  w->state = restored_state(w->state_file, widget);
  gtk_window_set_default_size(GTK_WINDOW(widget), w->state.width, w->state.height);
  if (w->state.maximized) gtk_window_maximize(GTK_WINDOW(widget));
  webkit_web_view_set_zoom_level(view, w->state.zoom);
  g_object_set_data(G_OBJECT(application), WINDOW_KEY, w);

  install_desktop_hooks(*w);
  install_keys(*w);
  connect_window_signals(*w);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));

  webkit_web_view_load_uri(view, ORIGIN);
  gtk_widget_show_all(widget);
  gtk_window_present(GTK_WINDOW(widget));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return {};
}

void raise_main_window(GtkApplication* application) {
  auto* w = static_cast<MainWindow*>(g_object_get_data(G_OBJECT(application), WINDOW_KEY));
  if (w == nullptr || w->closing) return;
  gtk_window_present(GTK_WINDOW(w->widget));
}

}  // namespace qelto_tools_lib::app
