// The parts of a desktop session the application talks to over D-Bus, for the whole-window tests:
// a notification server (org.freedesktop.Notifications) and the settings portal
// (org.freedesktop.portal.Desktop, interface org.freedesktop.portal.Settings), on the session bus
// that DBUS_SESSION_BUS_ADDRESS names. A test reads what the application sent from standard
// output and acts as the user, or as the desktop, through standard input.
//
//   qelto_fake_desktop [--color-scheme N]
//
// Standard output, one JSON object a line, each flushed at once:
//   {"event":"ready"}                                  both names are owned
//   {"event":"notify","id":N,"replaces_id":N,"app_name":…,"app_icon":…,"summary":…,"body":…,
//    "actions":[key, label, key, label, …],"hints":{…},"expire_timeout":N}
//                                                      a Notify call (before it is answered)
//   {"event":"close","id":N}                           a CloseNotification call
//   {"event":"done","command":"…"}                     a command below has been carried out and
//                                                      its signals are on the bus
//   {"event":"error","command":"…","message":"…"}      a command that was not understood
//
// Standard input, one command a line; the end of input ends the program:
//   invoke ID ACTION   the user clicks ACTION of notification ID ("default": the notification
//                      itself): ActionInvoked(ID, ACTION), then NotificationClosed(ID, 2)
//   color-scheme N     the user switches the appearance: the setting org.freedesktop.appearance
//                      color-scheme (0 no preference, 1 prefer dark, 2 prefer light) becomes N
//                      and SettingChanged says so

#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
// NotificationClosed reasons.
constexpr guint32 kDismissed = 2;
constexpr guint32 kClosedByCall = 3;

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
    <signal name="ActionInvoked">
      <arg type="u" name="id"/>
      <arg type="s" name="action_key"/>
    </signal>
  </interface>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{sa{sv}}" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
)";

struct Desktop {
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  guint32 next_id = 1;
  std::set<guint32> shown;  // notifications neither closed nor clicked yet
  guint32 color_scheme = 0;
  int names_owned = 0;
  int exit_code = 0;
};

void emit(const nlohmann::ordered_json& event) {
  // D-Bus strings are valid UTF-8 already; `replace` only keeps a stray byte from ending us.
  std::string line = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void fail(Desktop& desktop, const std::string& message) {
  std::fprintf(stderr, "qelto_fake_desktop: %s\n", message.c_str());
  desktop.exit_code = 1;
  g_main_loop_quit(desktop.loop);
}

// A hint's value as JSON: strings, booleans, numbers and arrays of them as such, anything else
// (image-data and the like) as {"type": its D-Bus signature}.
nlohmann::json to_json(GVariant* value) {
  switch (g_variant_classify(value)) {
    case G_VARIANT_CLASS_BOOLEAN:
      return static_cast<bool>(g_variant_get_boolean(value));
    case G_VARIANT_CLASS_BYTE:
      return g_variant_get_byte(value);
    case G_VARIANT_CLASS_INT16:
      return g_variant_get_int16(value);
    case G_VARIANT_CLASS_UINT16:
      return g_variant_get_uint16(value);
    case G_VARIANT_CLASS_INT32:
      return g_variant_get_int32(value);
    case G_VARIANT_CLASS_UINT32:
      return g_variant_get_uint32(value);
    case G_VARIANT_CLASS_INT64:
      return g_variant_get_int64(value);
    case G_VARIANT_CLASS_UINT64:
      return g_variant_get_uint64(value);
    case G_VARIANT_CLASS_DOUBLE:
      return g_variant_get_double(value);
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
      return g_variant_get_string(value, nullptr);
    case G_VARIANT_CLASS_VARIANT: {
      GVariant* inner = g_variant_get_variant(value);
      nlohmann::json result = to_json(inner);
      g_variant_unref(inner);
      return result;
    }
    case G_VARIANT_CLASS_ARRAY: {
      const GVariantType* element = g_variant_type_element(g_variant_get_type(value));
      if (g_variant_type_is_basic(element) && !g_variant_type_equal(element, G_VARIANT_TYPE_BYTE)) {
        nlohmann::json result = nlohmann::json::array();
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        while (GVariant* item = g_variant_iter_next_value(&iter)) {
          result.push_back(to_json(item));
          g_variant_unref(item);
        }
        return result;
      }
      break;
    }
    default:
      break;
  }
  return {{"type", g_variant_get_type_string(value)}};
}

bool emit_signal(Desktop& desktop, const char* path, const char* interface, const char* name,
                 GVariant* parameters) {
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(desktop.bus, nullptr, path, interface, name, parameters,
                                     &error)) {
    std::fprintf(stderr, "qelto_fake_desktop: %s: %s\n", name, error->message);
    g_error_free(error);
    return false;
  }
  return true;
}

// --- org.freedesktop.Notifications ---

void notify(Desktop& desktop, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const gchar* app_name = nullptr;
  guint32 replaces_id = 0;
  const gchar* app_icon = nullptr;
  const gchar* summary = nullptr;
  const gchar* body = nullptr;
  GVariant* actions = nullptr;
  GVariant* hints = nullptr;
  gint32 expire_timeout = 0;
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces_id, &app_icon, &summary,
                &body, &actions, &hints, &expire_timeout);

  const guint32 id = replaces_id != 0 ? replaces_id : desktop.next_id++;
  desktop.shown.insert(id);

  nlohmann::json hints_json = nlohmann::json::object();
  GVariantIter iter;
  g_variant_iter_init(&iter, hints);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    hints_json[key] = to_json(value);
    g_variant_unref(value);
  }
  emit({{"event", "notify"},
        {"id", id},
        {"replaces_id", replaces_id},
        {"app_name", app_name},
        {"app_icon", app_icon},
        {"summary", summary},
        {"body", body},
        {"actions", to_json(actions)},
        {"hints", std::move(hints_json)},
        {"expire_timeout", expire_timeout}});
  g_variant_unref(actions);
  g_variant_unref(hints);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
}

void close_notification(Desktop& desktop, GVariant* parameters, GDBusMethodInvocation* invocation) {
  guint32 id = 0;
  g_variant_get(parameters, "(u)", &id);
  emit({{"event", "close"}, {"id", id}});
  if (desktop.shown.erase(id) > 0) {
    emit_signal(desktop, kNotificationsPath, kNotificationsInterface, "NotificationClosed",
                g_variant_new("(uu)", id, kClosedByCall));
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void notifications_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
  Desktop& desktop = *static_cast<Desktop*>(data);
  if (std::strcmp(method, "Notify") == 0) {
    notify(desktop, parameters, invocation);
  } else if (std::strcmp(method, "CloseNotification") == 0) {
    close_notification(desktop, parameters, invocation);
  } else if (std::strcmp(method, "GetCapabilities") == 0) {
    const gchar* capabilities[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else {  // GetServerInformation: GDBus lets only the introspected methods through.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "qelto_fake_desktop", "qelto_tools", "1.0", "1.2"));
  }
}

// --- org.freedesktop.portal.Settings ---

// The value of a setting, or null for one the desktop does not have.
GVariant* setting(const Desktop& desktop, std::string_view name_space, std::string_view key) {
  if (name_space == kAppearance && key == kColorScheme) {
    return g_variant_new_uint32(desktop.color_scheme);
  }
  return nullptr;
}

// ReadAll's filter: "" matches every namespace, a trailing "*" any namespace starting with what
// precedes it.
bool namespace_matches(std::string_view pattern, std::string_view name_space) {
  if (pattern.empty()) return true;
  if (pattern.back() == '*') return name_space.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == name_space;
}

GVariant* read_all(const Desktop& desktop, GVariant* parameters) {
  GVariant* patterns = nullptr;
  g_variant_get(parameters, "(@as)", &patterns);
  bool wanted = g_variant_n_children(patterns) == 0;
  for (gsize i = 0; i < g_variant_n_children(patterns) && !wanted; ++i) {
    const gchar* pattern = nullptr;
    g_variant_get_child(patterns, i, "&s", &pattern);
    wanted = namespace_matches(pattern, kAppearance);
  }
  g_variant_unref(patterns);

  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
  if (wanted) {
    GVariantBuilder appearance;
    g_variant_builder_init(&appearance, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&appearance, "{sv}", kColorScheme,
                          setting(desktop, kAppearance, kColorScheme));
    g_variant_builder_add(&all, "{sa{sv}}", kAppearance, &appearance);
  }
  return g_variant_new("(a{sa{sv}})", &all);
}

void settings_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  const Desktop& desktop = *static_cast<Desktop*>(data);
  if (std::strcmp(method, "ReadAll") == 0) {
    g_dbus_method_invocation_return_value(invocation, read_all(desktop, parameters));
    return;
  }
  const gchar* name_space = nullptr;
  const gchar* key = nullptr;
  g_variant_get(parameters, "(&s&s)", &name_space, &key);
  GVariant* value = setting(desktop, name_space, key);
  if (value == nullptr) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  // Read, the older method, answers the value in one more variant.
  if (std::strcmp(method, "Read") == 0) value = g_variant_new_variant(value);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

GVariant* settings_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError** error, gpointer) {
  if (std::strcmp(property, "version") == 0) return g_variant_new_uint32(2);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  return nullptr;
}

// --- Commands from standard input ---

std::optional<guint32> parse_uint32(std::string_view text) {
  guint32 value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Carries out one command; answers why not when it cannot.
std::optional<std::string> run_command(Desktop& desktop, std::string_view line) {
  const auto space = line.find(' ');
  const std::string_view verb = line.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  if (verb == "invoke") {
    const auto gap = rest.find(' ');
    const auto id = parse_uint32(rest.substr(0, gap));
    if (!id || gap == std::string_view::npos || gap + 1 == rest.size()) {
      return "usage: invoke ID ACTION";
    }
    const std::string action(rest.substr(gap + 1));
    desktop.shown.erase(*id);
    if (!emit_signal(desktop, kNotificationsPath, kNotificationsInterface, "ActionInvoked",
                     g_variant_new("(us)", *id, action.c_str())) ||
        !emit_signal(desktop, kNotificationsPath, kNotificationsInterface, "NotificationClosed",
                     g_variant_new("(uu)", *id, kDismissed))) {
      return "the signal could not be sent";
    }
  } else if (verb == "color-scheme") {
    const auto value = parse_uint32(rest);
    if (!value) return "usage: color-scheme N";
    desktop.color_scheme = *value;
    if (!emit_signal(
            desktop, kPortalPath, kSettingsInterface, "SettingChanged",
            g_variant_new("(ssv)", kAppearance, kColorScheme, g_variant_new_uint32(*value)))) {
      return "the signal could not be sent";
    }
  } else {
    return "unknown command (invoke ID ACTION, color-scheme N)";
  }
  GError* error = nullptr;
  if (!g_dbus_connection_flush_sync(desktop.bus, nullptr, &error)) {
    std::string message = error->message;
    g_error_free(error);
    return message;
  }
  return std::nullopt;
}

// One line of standard input, handed from the reading thread to the main loop; `eof` marks the
// end of input.
struct Line {
  Desktop* desktop;
  std::string text;
  bool eof;
};

gboolean on_line(gpointer data) {
  Line& line = *static_cast<Line*>(data);
  Desktop& desktop = *line.desktop;
  if (line.eof) {
    g_main_loop_quit(desktop.loop);
  } else if (!line.text.empty()) {
    if (auto problem = run_command(desktop, line.text)) {
      emit({{"event", "error"}, {"command", line.text}, {"message", *problem}});
    } else {
      emit({{"event", "done"}, {"command", line.text}});
    }
  }
  delete &line;
  return G_SOURCE_REMOVE;
}

// Runs in a thread of its own. Sources of one priority are dispatched in the order they were
// added, so the main loop sees the lines in order.
// Straight from the descriptor, not through stdin's FILE: a thread blocked in stdio holds the
// stream's lock, and glibc 2.41's exit() takes every stream's lock before it flushes, so the
// program could never end while its input stays open.
void read_commands(Desktop* desktop) {
  std::string pending;
  auto post = [desktop](std::string text) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    g_idle_add_full(G_PRIORITY_DEFAULT, on_line, new Line{desktop, std::move(text), false},
                    nullptr);
  };
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end = pending.find('\n'); end != std::string::npos;
         end = pending.find('\n')) {
      post(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  if (!pending.empty()) post(std::move(pending));  // a last line without its newline
  g_idle_add_full(G_PRIORITY_DEFAULT, on_line, new Line{desktop, {}, true}, nullptr);
}

// --- Bus names ---

void name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  Desktop& desktop = *static_cast<Desktop*>(data);
  if (++desktop.names_owned == 2) emit({{"event", "ready"}});
}

void name_lost(GDBusConnection*, const gchar* name, gpointer data) {
  fail(*static_cast<Desktop*>(data),
       std::string("cannot own ") + name + " on the session bus (another program has it?)");
}

void bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  fail(*static_cast<Desktop*>(data), "the session bus went away");
}

}  // namespace

int main(int argc, char** argv) {
  Desktop desktop;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::optional<guint32> value;
    if (arg == "--color-scheme" && i + 1 < argc) value = parse_uint32(argv[++i]);
    if (!value) {
      std::fputs("usage: qelto_fake_desktop [--color-scheme N]\n", stderr);
      return 2;
    }
    desktop.color_scheme = *value;
  }

  GError* error = nullptr;
  desktop.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (desktop.bus == nullptr) {
    std::fprintf(stderr, "qelto_fake_desktop: no session bus: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  g_dbus_connection_set_exit_on_close(desktop.bus, FALSE);
  desktop.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(desktop.bus, "closed", G_CALLBACK(bus_closed), &desktop);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  g_assert_no_error(error);
  const GDBusInterfaceVTable notifications_vtable{notifications_call, nullptr, nullptr, {}};
  const GDBusInterfaceVTable settings_vtable{settings_call, settings_property, nullptr, {}};
  // The objects are there before their names are: a caller that sees a name finds its object.
  const guint notifications_object = g_dbus_connection_register_object(
      desktop.bus, kNotificationsPath,
      g_dbus_node_info_lookup_interface(node, kNotificationsInterface), &notifications_vtable,
      &desktop, nullptr, &error);
  g_assert_no_error(error);
  const guint settings_object = g_dbus_connection_register_object(
      desktop.bus, kPortalPath, g_dbus_node_info_lookup_interface(node, kSettingsInterface),
      &settings_vtable, &desktop, nullptr, &error);
  g_assert_no_error(error);

  const guint notifications_name = g_bus_own_name_on_connection(
      desktop.bus, kNotificationsName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, name_acquired,
      name_lost, &desktop, nullptr);
  const guint portal_name =
      g_bus_own_name_on_connection(desktop.bus, kPortalName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                   name_acquired, name_lost, &desktop, nullptr);

  // Not joined: when the bus ends the program, the thread may still wait for input.
  std::thread(read_commands, &desktop).detach();
  g_main_loop_run(desktop.loop);

  g_bus_unown_name(portal_name);
  g_bus_unown_name(notifications_name);
  g_dbus_connection_unregister_object(desktop.bus, settings_object);
  g_dbus_connection_unregister_object(desktop.bus, notifications_object);
  g_dbus_node_info_unref(node);
  g_main_loop_unref(desktop.loop);
  g_object_unref(desktop.bus);
  return desktop.exit_code;
}
