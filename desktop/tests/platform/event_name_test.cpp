#include <gtest/gtest.h>

#include <string>

#include "platform/app.h"

namespace {

// The page chooses event names, so the check must hold for any length: a
// regular expression overflowed the stack on a name of 50,000 characters.
TEST(EventNames, OnlyShortNamesOfTheNameCharactersPass) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"tavelo-mirror", true},
      {"a", true},
      {"Az09-/:_", true},
      {std::string(256, 'x'), true},
      {std::string(257, 'x'), false},
      {std::string(100000, 'a'), false},
      {std::string(10000000, 'a'), false},
      {"", false},
      {"two words", false},
      {"dot.ted", false},
      {"tavelo-mirror\n", false},
      {"tavelo\0mirror"s, false},
      {"ünïcødé", false},
      {std::string(255, 'x') + "!", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::valid_event_name(c.name), c.valid) << c.name.substr(0, 40) << " (" << c.name.size() << ")";
  }
}

}  // namespace
