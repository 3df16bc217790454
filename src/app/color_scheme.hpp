#pragma once

// The desktop's preferred colour scheme, as the settings portal tells it
// (org.freedesktop.appearance color-scheme): when it asks for a dark style, GTK's dark variant
// is preferred, which the web view reports to the page as prefers-color-scheme: dark.

#include <gio/gio.h>

#include <optional>

namespace qelto_tools_lib::app {

enum class ColorScheme { NoPreference, PreferDark, PreferLight };

// The scheme in a portal answer or signal value: a uint32, possibly wrapped in variants (the
// older Read method wraps it twice). Anything else is no answer.
std::optional<ColorScheme> color_scheme_of(GVariant* value);

// Reads the preference from the portal on `bus` (without waiting for it) and follows its changes
// for the life of the process, setting GtkSettings' gtk-application-prefer-dark-theme. Where
// no portal answers, GTK's own settings stay as they are. Main thread; `bus` may be null.
void follow_color_scheme(GDBusConnection* bus);

}  // namespace qelto_tools_lib::app
