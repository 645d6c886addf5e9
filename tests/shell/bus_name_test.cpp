// The bus name vorn is unique under: the application identifier, made valid
// for D-Bus where one of its elements begins with a digit.
#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace vorn::shell {
namespace {

TEST(BusApplicationId, PutsAnUnderscoreBeforeElementsThatBeginWithADigit) {
  const struct {
    const char* app_id;
    const char* bus_id;
  } cases[] = {
      {"example.vorn.desktop", "example.vorn.desktop"},
      {"io.9clips.desktop", "io._9clips.desktop"},
      {"io.9-clips.desktop", "io._9-clips.desktop"},
      {"de.4u.desktop", "de._4u.desktop"},
      {"com.xn--9ca.desktop", "com.xn--9ca.desktop"},
      {"org.a1b2.desktop", "org.a1b2.desktop"},
  };
  for (const auto& c : cases) EXPECT_EQ(bus_application_id(c.app_id), c.bus_id) << c.app_id;
}

TEST(BusApplicationId, IsEmptyWhenNoValidNameCanBeMade) {
  for (const char* app_id : {"", "desktop", "io..desktop", "io.a b.desktop", "io.clips.desktop."})
    EXPECT_EQ(bus_application_id(app_id), "") << app_id;
}

}  // namespace
}  // namespace vorn::shell
