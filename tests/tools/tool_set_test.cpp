/*
 * Checks the pinned set of tools, the text made from its digests, and the paths where the tools
 * are kept. The expected names, addresses and digests are written out here, so changing a pinned
 * tool means changing this file as well. The directory tests use made-up environments through
 * make_app, so the settings of the machine running them have no influence.
 */
#include "tools/tool_set.hpp"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "tools_test_support.hpp"

namespace vorn {
namespace {

TEST(PinnedToolSet, IsFfmpegDenoYtDlpInDownloadOrder) {
  const auto tools = pinned_tool_set();
  // Stops the test on a wrong count, before the elements are accessed by index.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].name, "ffmpeg");
  EXPECT_EQ(tools[0].version, "9.1");
  EXPECT_EQ(tools[0].download_url, "https://ffmpeg.martin-riedl.de/download/linux/amd64/1795205506_9.1/ffmpeg.zip");
  EXPECT_EQ(tools[0].members, (std::vector<std::pair<std::string, std::string>>{{"ffmpeg", "ffmpeg"}}));
  EXPECT_EQ(tools[0].file_name, "");
  EXPECT_EQ(tools[1].name, "deno");
  EXPECT_EQ(tools[1].download_url,
            "https://github.com/denoland/deno/releases/download/v2.9.8/deno-x86_64-unknown-linux-gnu.zip");
  EXPECT_EQ(tools[1].members, (std::vector<std::pair<std::string, std::string>>{{"deno", "deno"}}));
  EXPECT_EQ(tools[2].name, "yt-dlp");
  EXPECT_EQ(tools[2].download_url, "https://github.com/yt-dlp/yt-dlp/releases/download/2026.11.23/yt-dlp_linux");
  EXPECT_TRUE(tools[2].members.empty());
  EXPECT_EQ(tools[2].file_name, "yt-dlp");
}

TEST(PinsText, OfTheRealSetIsThreeDigestsOnTwoLineFeeds) {
  const std::string pins = pins_text(pinned_tool_set());
  EXPECT_EQ(pins,
            "707d4fa675932cc310e39e1506ac9224049786119689e345fed1c453a8a0896e\n"
            "e890975bc2549807bbcc0b584ffafda72cc7c93349dd99c80483dd784f6c4609\n"
            "249ddb058234276bc449b9cd9492aad9f133bda5923c61a9e39983ae114ef17d");
  // Three digests of 64 characters and two line feeds make 3 * 64 + 2 = 194.
  EXPECT_EQ(pins.size(), 194u);
  EXPECT_EQ(std::ranges::count(pins, '\n'), 2);
  EXPECT_NE(pins.back(), '\n');
}

TEST(PinsText, JoinsAnySetInOrder) {
  const std::string a(64, 'a'), b(64, 'b');
  struct Case {
    std::vector<std::string> digests;
    std::string pins;
  };
  // An empty set gives an empty text and a single digest no line feed. The set b, a, b shows that
  // digests are neither sorted nor merged when they repeat.
  for (const Case& c : std::vector<Case>{{{}, ""}, {{a}, a}, {{a, b}, a + "\n" + b}, {{b, a, b}, b + "\n" + a + "\n" + b}}) {
    std::vector<ToolSpec> tools;
    for (const auto& digest : c.digests) {
      // The other fields stay at their defaults, as the text is expected to depend on the digests
      // alone.
      ToolSpec tool;
      tool.sha256 = digest;
      tools.push_back(tool);
    }
    EXPECT_EQ(pins_text(tools), c.pins);
  }
}

TEST(ToolsDir, FollowsXdgDataHomeOnlyWhenAbsolute) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string dir;
  };
  // An empty or relative XDG_DATA_HOME is treated as if it were unset, as the XDG base directory
  // specification demands, and the path below HOME is used.
  const std::vector<Case> cases = {
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}}, "/data/example.vorn.desktop/tools"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/example.vorn.desktop/tools"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}}, "/home/u/.local/share/example.vorn.desktop/tools"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "relative/data"}}, "/home/u/.local/share/example.vorn.desktop/tools"},
  };
  for (const Case& c : cases) {
    // The temporary app lives until the end of this full expression, so its path resolver is still
    // there during the call.
    auto dir = tools_dir(*test::make_app(c.env).paths);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->string(), c.dir);
  }
  // With neither variable there is nothing to build a path from, so the result must be an error,
  // not a relative path.
  EXPECT_FALSE(tools_dir(*test::make_app({}).paths)) << "no HOME and no XDG_DATA_HOME";
}

TEST(ToolPaths, AreTheThreeToolsInTheDirectory) {
  const ToolPaths paths = tool_paths("/d/tools");
  EXPECT_EQ(paths.dir, "/d/tools");
  EXPECT_EQ(paths.yt_dlp, "/d/tools/yt-dlp");
  EXPECT_EQ(paths.ffmpeg, "/d/tools/ffmpeg");
  EXPECT_EQ(paths.deno, "/d/tools/deno");
}

}  // namespace
}  // namespace vorn
