/*
 * Checks that window states survive being written to a file and read back, and that reading copes
 * with any of the bad input tried here. A missing or unparsable file gives no states, an entry
 * that is not an object is dropped, and a bad field inside a good entry falls back to its default.
 * The later tests write raw text, since they need content that window_state::write would not
 * produce.
 */
#include "platform/services/window_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "../temp_dir.h"

namespace {

using namespace platform;

TEST(WindowStateFile, RoundTripsEveryWindowsState) {
  TempDir dir;
  const auto file = dir / "nested/.window-state.json";
  WindowStates states;
  // The flags are maximized, visible, decorated and fullscreen. Each is the opposite of what an
  // absent field reads as, so a flag lost on the way would show.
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
  // The text with 7 is a valid object, but its entry is not, so that window is left out.
  for (const char* text : {"", "{", "[1,2]", "{\"main\": 7}", "null"}) {
    // Opening truncates the file, so each text replaces the one before.
    std::ofstream(dir / "bad.json") << text;
    EXPECT_TRUE(window_state::read(dir / "bad.json").empty()) << text;
  }
}

// "x,y WxH" and the four flags, for comparing whole states.
std::string describe(const WindowState& s) {
  // A flag appears only when set, so a state read from an empty entry gives "0,0 0x0 visible
  // decorated".
  return std::to_string(s.geometry.x) + "," + std::to_string(s.geometry.y) + " " + std::to_string(s.geometry.width) +
         "x" + std::to_string(s.geometry.height) + (s.maximized ? " maximized" : "") + (s.visible ? " visible" : "") +
         (s.decorated ? " decorated" : "") + (s.fullscreen ? " fullscreen" : "");
}

std::map<std::string, std::string> describe(const WindowStates& states) {
  std::map<std::string, std::string> out;
  for (const auto& [label, s] : states) out[label] = describe(s);
  return out;
}

TEST(WindowStateFile, FieldsOfTheWrongTypeAreSkippedAndNumbersBroughtIntoRange) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> states;
  };
  // Positions are held within -32768 to 32767 and sizes within 0 to 32767, so a height of -1e30
  // becomes 0 and a y of -5e9 becomes -32768. Fractions are cut towards zero: 800.9 gives 800 and
  // -0.5 gives 0. Values are not converted between types: a width of true stays 0 and visible
  // stays on when given 0.
  const Case cases[] = {
      {R"({"main": {"width": "wide", "height": 700, "x": 5, "y": 6}})", {{"main", "5,6 0x700 visible decorated"}}},
      {R"({"main": {"width": 1e30, "height": -1e30, "x": 1e300, "y": -5e9}})",
       {{"main", "32767,-32768 32767x0 visible decorated"}}},
      {R"({"main": {"width": 18446744073709551615, "height": -9223372036854775808, "x": -1, "y": 2147483648}})",
       {{"main", "-1,32767 32767x0 visible decorated"}}},
      {R"({"main": {"width": 800.9, "height": 600.2, "x": -0.5}})", {{"main", "0,0 800x600 visible decorated"}}},
      {R"({"main": {"x": {"a": 1}, "y": [1], "width": true, "height": null}})",
       {{"main", "0,0 0x0 visible decorated"}}},
      {R"({"main": {"maximized": "yes", "visible": 0, "decorated": null, "fullscreen": [true]}})",
       {{"main", "0,0 0x0 visible decorated"}}},
      {R"({"main": {"maximized": true, "visible": false, "decorated": false, "fullscreen": true}})",
       {{"main", "0,0 0x0 maximized fullscreen"}}},
      {R"({"main": {"width": 1200, "height": 800}, "other": "wide", "third": [1]})",
       {{"main", "0,0 1200x800 visible decorated"}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::ofstream(dir / "state.json") << c.text;
    EXPECT_EQ(describe(window_state::read(dir / "state.json")), c.states) << c.text;
  }
}

}  // namespace
