#include "app/window_state.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/color_scheme.hpp"

namespace {

using qelto_tools_lib::app::ColorScheme;
using qelto_tools_lib::app::WindowState;
namespace app = qelto_tools_lib::app;
namespace fs = std::filesystem;

class WindowStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar* made = g_dir_make_tmp("qelto-window-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    dir_ = fs::path(made);
    g_free(made);
    file_ = dir_ / "qelto_tools" / "window.ini";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_) << text;
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(WindowStateFile, WhatIsSavedComesBackAndNothingSavedIsTheFirstStart) {
  EXPECT_EQ(app::load_window_state(file_), (WindowState{800, 600, false, 1.0}));
  for (const WindowState& s :
       {WindowState{1024, 700, true, 1.1}, WindowState{640, 480, false, 0.67},
        WindowState{3000, 2000, false, 3.0}}) {
    ASSERT_EQ(app::save_window_state(file_, s), "");
    EXPECT_EQ(app::load_window_state(file_), s);
  }
  EXPECT_EQ(fs::status(file_.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A damaged file: each bad key keeps its first-start value, the good ones are still taken.
TEST_F(WindowStateFile, ABadKeyFallsBackAloneAndDamageNeverFails) {
  struct Case {
    const char* text;
    WindowState expected;
  };
  const Case cases[] = {
      {"[window]\nwidth=abc\nheight=700\n", {800, 700, false, 1.0}},
      {"[window]\nwidth=-5\nheight=0\nmaximized=true\n", {800, 600, true, 1.0}},
      {"[window]\nwidth=99999999999\nzoom=1.25\n", {800, 600, false, 1.25}},
      {"[window]\nwidth=100\nheight=100\n", {800, 600, false, 1.0}},
      {"[window]\nzoom=nan\nmaximized=perhaps\n", {800, 600, false, 1.0}},
      {"[window]\nzoom=10\n", {800, 600, false, 1.0}},
      {"[window]\nzoom=0.1\nwidth=900\n", {900, 600, false, 1.0}},
      {"not a key file at all \xff\xfe", {800, 600, false, 1.0}},
      {"", {800, 600, false, 1.0}},
  };
  for (const Case& c : cases) {
    write(c.text);
    EXPECT_EQ(app::load_window_state(file_), c.expected) << c.text;
  }
}

TEST_F(WindowStateFile, AFolderThatCannotBeMadeIsTold) {
  std::ofstream(dir_ / "a-file") << "x";
  const std::string why = app::save_window_state(dir_ / "a-file" / "window.ini", WindowState{});
  EXPECT_NE(why.find("cannot create"), std::string::npos) << why;
}

TEST(WindowState, ASavedSizeIsFittedToTheScreen) {
  struct Case {
    WindowState saved;
    int screen_w, screen_h;
    int width, height;
  };
  const Case cases[] = {
      {{1024, 700, false, 1.0}, 1280, 1024, 1024, 700},    // fits: as it was
      {{2560, 1440, false, 1.0}, 1280, 1024, 1280, 1024},  // larger than the screen
      {{2560, 500, true, 1.0}, 1280, 1024, 1280, 500},
      {{800, 600, false, 1.0}, 300, 200, 300, 200},  // a screen below the minimum
      {{800, 600, false, 1.0}, 0, 0, 800, 600},      // no screen known: unchanged
  };
  for (const Case& c : cases) {
    const WindowState fitted = app::fit_to_screen(c.saved, c.screen_w, c.screen_h);
    EXPECT_EQ(fitted.width, c.width) << c.saved.width << "x" << c.saved.height;
    EXPECT_EQ(fitted.height, c.height) << c.saved.width << "x" << c.saved.height;
    EXPECT_EQ(fitted.maximized, c.saved.maximized);
  }
}

TEST(WindowState, ZoomStepsStopAtTheirEnds) {
  EXPECT_DOUBLE_EQ(app::zoom_in(1.0), 1.1);
  EXPECT_DOUBLE_EQ(app::zoom_out(1.0), 0.9);
  EXPECT_DOUBLE_EQ(app::zoom_out(app::zoom_in(1.0)), 1.0);
  // Between two steps: to the next one either way.
  EXPECT_DOUBLE_EQ(app::zoom_in(1.05), 1.1);
  EXPECT_DOUBLE_EQ(app::zoom_out(1.05), 1.0);
  EXPECT_DOUBLE_EQ(app::zoom_in(app::MAX_ZOOM), app::MAX_ZOOM);
  EXPECT_DOUBLE_EQ(app::zoom_out(app::MIN_ZOOM), app::MIN_ZOOM);
}

// The portal answers ReadOne with (v), the older Read with (v) holding one more variant, and its
// signal with the bare value.
TEST(ColorScheme, ThePreferenceIsReadThroughAnyWrapping) {
  struct Case {
    const char* text;
    std::optional<ColorScheme> expected;
  };
  const Case cases[] = {
      {"(<uint32 1>,)", ColorScheme::PreferDark},
      {"(<<uint32 1>>,)", ColorScheme::PreferDark},
      {"uint32 2", ColorScheme::PreferLight},
      {"<uint32 0>", ColorScheme::NoPreference},
      {"uint32 7", ColorScheme::NoPreference},
      {"(<'dark'>,)", std::nullopt},
      {"int32 1", std::nullopt},
  };
  for (const Case& c : cases) {
    GVariant* v = g_variant_parse(nullptr, c.text, nullptr, nullptr, nullptr);
    ASSERT_NE(v, nullptr) << c.text;
    EXPECT_EQ(app::color_scheme_of(v), c.expected) << c.text;
    g_variant_unref(v);
  }
  EXPECT_EQ(app::color_scheme_of(nullptr), std::nullopt);
}

}  // namespace
