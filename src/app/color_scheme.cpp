#include "app/color_scheme.hpp"

#include <gtk/gtk.h>

#include <cstring>

#include "owned/owned.hpp"

namespace qelto_tools_lib::app {

namespace {

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SETTINGS = "org.freedesktop.portal.Settings";
constexpr const char* APPEARANCE = "org.freedesktop.appearance";
constexpr const char* COLOR_SCHEME = "color-scheme";
constexpr int READ_TIMEOUT_MS = 5000;

struct Follower {
  GDBusConnection* bus;
  // What GTK's settings said before the portal was heard: a portal without a preference leaves
  // the user's own GTK setting in force.
  gboolean gtk_prefers_dark = FALSE;
};

void apply(const Follower& f, ColorScheme scheme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  const gboolean dark = scheme == ColorScheme::PreferDark    ? TRUE
                        : scheme == ColorScheme::PreferLight ? FALSE
                                                             : f.gtk_prefers_dark;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void on_read(GObject* source, GAsyncResult* result, gpointer data);

void read(Follower* f, const char* method) {
  g_dbus_connection_call(f->bus, PORTAL, PORTAL_PATH, SETTINGS, method,
                         g_variant_new("(ss)", APPEARANCE, COLOR_SCHEME), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, READ_TIMEOUT_MS, nullptr, on_read,
                         const_cast<char*>(method));
}

Follower* follower = nullptr;  // main thread only; lives as long as the process

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  const char* method = static_cast<const char*>(data);
  GError* raw_error = nullptr;
  const qelto::owned<GVariant, g_variant_unref> answer(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
  const qelto::owned<GError, g_error_free> error(raw_error);
  if (!answer) {
    // Portals before version 2 only have Read.
    if (std::strcmp(method, "ReadOne") == 0 &&
        g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
      read(follower, "Read");
    }
    return;
  }
  if (auto scheme = color_scheme_of(answer.get())) apply(*follower, *scheme);
}

void on_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                GVariant* parameters, gpointer data) {
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* raw_value = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &raw_value);
  const qelto::owned<GVariant, g_variant_unref> value(raw_value);
  if (std::strcmp(ns, APPEARANCE) != 0 || std::strcmp(key, COLOR_SCHEME) != 0) return;
  if (auto scheme = color_scheme_of(value.get())) apply(*static_cast<Follower*>(data), *scheme);
}

}  // namespace

std::optional<ColorScheme> color_scheme_of(GVariant* value) {
  qelto::owned<GVariant, g_variant_unref> v(value != nullptr ? g_variant_ref(value) : nullptr);
  // A method's answer is a tuple of one.
  if (v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE("(v)"))) {
    v.reset(g_variant_get_child_value(v.get(), 0));
  }
  for (int depth = 0; v && depth < 4 && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_VARIANT);
       ++depth) {
    v.reset(g_variant_get_variant(v.get()));
  }
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  switch (g_variant_get_uint32(v.get())) {
    case 1:
      return ColorScheme::PreferDark;
    case 2:
      return ColorScheme::PreferLight;
    default:
      return ColorScheme::NoPreference;
  }
}

void follow_color_scheme(GDBusConnection* bus) {
  if (bus == nullptr || follower != nullptr) return;
  follower = new Follower{G_DBUS_CONNECTION(g_object_ref(bus))};
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-application-prefer-dark-theme", &follower->gtk_prefers_dark,
                 nullptr);
  }
  g_dbus_connection_signal_subscribe(bus, PORTAL, SETTINGS, "SettingChanged", PORTAL_PATH,
                                     APPEARANCE, G_DBUS_SIGNAL_FLAGS_NONE, on_changed, follower,
                                     nullptr);
  read(follower, "ReadOne");
}

}  // namespace qelto_tools_lib::app
