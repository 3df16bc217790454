#include "app/window_state.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include "owned/owned.hpp"

namespace qelto_tools_lib::app {

namespace {

constexpr const char* GROUP = "window";
constexpr std::array<double, 13> ZOOM_STEPS = {0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                               1.25, 1.5,  1.75, 2.0, 2.5, 3.0};
// Far above any real screen: a size beyond it is a damaged file, not a window.
constexpr int MAX_SIDE = 1 << 15;
// Zoom levels closer than this are the same step.
constexpr double SAME_STEP = 0.005;

using KeyFile = qelto::owned<GKeyFile, g_key_file_unref>;

// The integer under `key` when it is there and within [low, high].
bool read_int(GKeyFile* file, const char* key, int low, int high, int& out) {
  GError* raw_error = nullptr;
  const gint v = g_key_file_get_integer(file, GROUP, key, &raw_error);
  const qelto::owned<GError, g_error_free> error(raw_error);
  if (error || v < low || v > high) return false;
  out = v;
  return true;
}

}  // namespace

std::filesystem::path window_state_file() {
  return std::filesystem::path(g_get_user_state_dir()) / "qelto_tools" / "window.ini";
}

WindowState load_window_state(const std::filesystem::path& file) {
  WindowState state;
  const KeyFile keys(g_key_file_new());
  if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return state;
  read_int(keys.get(), "width", MIN_WIDTH, MAX_SIDE, state.width);
  read_int(keys.get(), "height", MIN_HEIGHT, MAX_SIDE, state.height);

  GError* raw_error = nullptr;
  const gboolean maximized = g_key_file_get_boolean(keys.get(), GROUP, "maximized", &raw_error);
  if (raw_error == nullptr) state.maximized = maximized != FALSE;
  g_clear_error(&raw_error);

  const gdouble zoom = g_key_file_get_double(keys.get(), GROUP, "zoom", &raw_error);
  if (raw_error == nullptr && std::isfinite(zoom) && zoom >= MIN_ZOOM && zoom <= MAX_ZOOM) {
    state.zoom = zoom;
  }
  g_clear_error(&raw_error);
  return state;
}

std::string save_window_state(const std::filesystem::path& file, const WindowState& state) {
  const std::string dir = file.parent_path().string();
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return "cannot create " + dir + ": " + g_strerror(errno);
  }
  const KeyFile keys(g_key_file_new());
  g_key_file_set_integer(keys.get(), GROUP, "width", state.width);
  g_key_file_set_integer(keys.get(), GROUP, "height", state.height);
  g_key_file_set_boolean(keys.get(), GROUP, "maximized", state.maximized ? TRUE : FALSE);
  // The steps have at most three digits: "1.1", not the nearest double's seventeen.
  char zoom[G_ASCII_DTOSTR_BUF_SIZE];
  g_key_file_set_value(keys.get(), GROUP, "zoom",
                       g_ascii_formatd(zoom, sizeof zoom, "%.4g", state.zoom));
  GError* raw_error = nullptr;
  // Written beside the file and renamed over it: a crash leaves the old file or the new one.
  g_key_file_save_to_file(keys.get(), file.c_str(), &raw_error);
  const qelto::owned<GError, g_error_free> error(raw_error);
  return error ? std::string(error->message) : std::string();
}

WindowState fit_to_screen(WindowState state, int width, int height) {
  if (width > 0) state.width = std::clamp(state.width, std::min(MIN_WIDTH, width), width);
  if (height > 0) state.height = std::clamp(state.height, std::min(MIN_HEIGHT, height), height);
  return state;
}

double zoom_in(double zoom) {
  for (double step : ZOOM_STEPS) {
    if (step > zoom + SAME_STEP) return step;
  }
  return ZOOM_STEPS.back();
}

double zoom_out(double zoom) {
  for (auto it = ZOOM_STEPS.rbegin(); it != ZOOM_STEPS.rend(); ++it) {
    if (*it < zoom - SAME_STEP) return *it;
  }
  return ZOOM_STEPS.front();
}

}  // namespace qelto_tools_lib::app
