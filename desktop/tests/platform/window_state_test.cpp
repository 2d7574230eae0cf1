#include "platform/services/window_state.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../temp_dir.h"

namespace {

using namespace platform;

TEST(WindowStateFile, RoundTripsEveryWindowsState) {
  TempDir dir;
  const auto file = dir / "nested/.window-state.json";
  WindowStates states;
  states["main"] = WindowState{{-20, 40, 1200, 800}, true, false, false, true};
  states["other"] = WindowState{{1, 2, 640, 480}, false, true, true, false};
  ASSERT_TRUE(window_state::write(file, states).ok());

  const WindowStates back = window_state::read(file);
  ASSERT_EQ(back.size(), 2u);
  const WindowState& m = back.at("main");
  EXPECT_EQ(m.geometry.x, -20);
  EXPECT_EQ(m.geometry.y, 40);
  EXPECT_EQ(m.geometry.width, 1200);
  EXPECT_EQ(m.geometry.height, 800);
  EXPECT_TRUE(m.maximized);
  EXPECT_FALSE(m.visible);
  EXPECT_FALSE(m.decorated);
  EXPECT_TRUE(m.fullscreen);
  EXPECT_EQ(back.at("other").geometry.width, 640);
  EXPECT_FALSE(std::filesystem::exists(dir / "nested/.window-state.json.tmp"));
}

TEST(WindowStateFile, MissingOrDamagedFilesReadAsNoState) {
  TempDir dir;
  EXPECT_TRUE(window_state::read(dir / "absent.json").empty());
  for (const char* text : {"", "{", "[1,2]", "{\"main\": 7}", "null"}) {
    std::ofstream(dir / "bad.json") << text;
    EXPECT_TRUE(window_state::read(dir / "bad.json").empty()) << text;
  }
}

}  // namespace
