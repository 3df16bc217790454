#pragma once

// The window as the user left it: its size (as it was before any maximising), whether it was
// maximised, and the page's zoom. Kept in $XDG_STATE_HOME/qelto_tools/window.ini between runs.

#include <filesystem>
#include <string>

namespace qelto_tools_lib::app {

struct WindowState {
  int width = 800;
  int height = 600;
  bool maximized = false;
  double zoom = 1.0;

  bool operator==(const WindowState&) const = default;
};

// The smallest window that still shows the login view.
inline constexpr int MIN_WIDTH = 320;
inline constexpr int MIN_HEIGHT = 240;
inline constexpr double MIN_ZOOM = 0.5;
inline constexpr double MAX_ZOOM = 3.0;

// The file of the current user's desktop: $XDG_STATE_HOME/qelto_tools/window.ini (else
// ~/.local/state/qelto_tools/window.ini).
std::filesystem::path window_state_file();

// What the file holds. A missing or unreadable file gives the first start's state; a key that is
// missing or out of range keeps its first-start value and the others are still taken.
WindowState load_window_state(const std::filesystem::path& file);

// Writes the file, replacing it in one step, in a folder only the user can enter. The error is
// the reason it could not be written.
std::string save_window_state(const std::filesystem::path& file, const WindowState& state);

// The state fitted to a screen (its work area) of `width` × `height`: no side larger than the
// screen's, none smaller than the minimum (unless the screen itself is smaller).
WindowState fit_to_screen(WindowState state, int width, int height);

// The next zoom step up or down from `zoom`, within MIN_ZOOM and MAX_ZOOM, as browsers step.
double zoom_in(double zoom);
double zoom_out(double zoom);

}  // namespace qelto_tools_lib::app
