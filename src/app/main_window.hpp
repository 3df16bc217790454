#pragma once

// The one window of the program: the web view in a window of the GTK application, the size and
// zoom it was left with, its keys (close, zoom), and the desktop notice when a feedback or close
// run ends while the user looks elsewhere.

#include <gtk/gtk.h>

#include <expected>
#include <string>

#include "app/context.hpp"
#include "bridge/dispatcher.hpp"
#include "commands/context.hpp"

namespace qelto_tools_lib::app {

// The title of the notice that a run has ended.
inline constexpr const char* BATCH_END_TITLE = "批量操作完成";

// Builds the window in `application` (registered, and the primary instance), restores the state
// it was left in, loads the page and shows the window. Sets `commands.desktop`, so it must come
// before the first command. Everything given must outlive the window; the window lives as long
// as the process, whose end its closing brings. The error says what could not be created.
std::expected<void, std::string> open_main_window(GtkApplication* application,
                                                  const AppContext& ctx,
                                                  bridge::Dispatcher& dispatcher,
                                                  commands::CommandContext& commands,
                                                  bool automation);

// Raises and focuses the window (a second start, a click on the notice); nothing once it is
// closing.
void raise_main_window(GtkApplication* application);

}  // namespace qelto_tools_lib::app
