#pragma once

// The desktop's save dialog for the commands, which run on worker threads: shown on the main
// thread over the window, answered back to the waiting command.

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace qelto_tools_lib::app {

// Shows a save dialog over `parent` (modal, asking before it replaces a file), offering
// `suggested_name` in the folder of the last save of this run (else the user's documents
// folder), with a filter for the kind of file its extension names; the chosen path, or
// std::nullopt when the user cancelled. Called off the main thread it waits there for the
// answer while the main loop goes on; on the main thread it runs the dialog in a loop of its own.
// `parent` must outlive every call.
std::optional<std::string> ask_save_path(GtkWindow* parent, const std::string& suggested_name);

}  // namespace qelto_tools_lib::app
