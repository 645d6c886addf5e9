// The start-up maintenance as the program runs it: tools, then yt-dlp's
// self-update, then pruning of the clip directory.
#include "clips/startup_maintenance.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tool_server.hpp"
#include "tools_test_support.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Backdates an entry relative to the current time. The fraction of a second is dropped, so the
// entry may come out up to a second older than asked for.
void age(const fs::path& path, std::chrono::seconds by) {
  const auto when = std::chrono::system_clock::now() - by;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch());
  const struct timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Runs the whole sequence twice, each time in a fresh home directory. In the second run the server
// answers each download with 404, and the clips must be pruned just the same.
TEST(HttpsStartupMaintenance, InstallsUpdatesThenPrunesAndPrunesEvenWhenInstallingFails) {
  // The stand-in yt-dlp records how it was run, next to itself.
  const std::string ytdlp =
      "#!/bin/sh\ncd \"$(dirname \"$0\")\"\nprintf '%s\\n' \"$@\" > update-args\n";
  struct Case {
    std::string name;
    bool tools_served;
  };
  for (const Case& c : std::vector<Case>{{"tools available", true}, {"tools unavailable", false}}) {
    SCOPED_TRACE(c.name);
    test::ScratchDir home;
    const AppHandle app = test::make_app_in(home.path());
    // These paths follow from the XDG data and cache directories that make_app_in sets below the
    // home directory.
    const fs::path tools = home.path() / "data" / "example.vorn.desktop" / "tools";
    const fs::path clips = home.path() / "cache" / "example.vorn.desktop" / "windows";

    test::ToolServer server;
    const test::ToolFiles files{.ffmpeg_zip = test::make_zip({{"ffmpeg", "ffmpeg"}}),
                                .deno_zip = test::make_zip({{"deno", "deno"}}),
                                .ytdlp = ytdlp};
    if (c.tools_served) {
      server.serve("/ffmpeg.zip", files.ffmpeg_zip);
      server.serve("/deno.zip", files.deno_zip);
      server.serve("/yt-dlp_linux", files.ytdlp);
    }
    // The digests come from the same contents the server hands out, so the downloads match their
    // pins.
    const auto tool_set = test::tool_set_for(server, files);

    fs::create_directories(clips);
    for (const char* name : {"old.mp4", "young.mp4", "old-dir"}) {
      if (std::string(name).ends_with("dir")) {
        fs::create_directory(clips / name);
      } else {
        test::write_file(clips / name, name);
      }
    }
    // Well clear of the one-day boundary, so that the test's own run time
    // can't move an entry across it.
    age(clips / "old.mp4", 86400s + 1h);
    age(clips / "young.mp4", 86400s - 1h);
    // The directory is as old as the clip that gets deleted, which shows that age alone doesn't
    // remove a directory.
    age(clips / "old-dir", 86400s + 1h);

    test::run_task(startup_maintenance_with(app, tool_set));

    if (c.tools_served) {
      EXPECT_EQ(test::read_file(tools / "yt-dlp"), ytdlp);
      ASSERT_TRUE(fs::exists(tools / "update-args")) << "yt-dlp wasn't run";
      EXPECT_EQ(test::read_file(tools / "update-args"), "-U\n");
    } else {
      EXPECT_FALSE(fs::exists(tools / "yt-dlp"));
      EXPECT_FALSE(fs::exists(tools / "update-args"));
    }
    // list_dir sorts the names, so the expected ones must be in alphabetical order too.
    EXPECT_EQ(test::list_dir(clips), (std::vector<std::string>{"old-dir", "young.mp4"}));
  }
}

TEST(HttpsStartupMaintenance, CreatesAMissingClipDirectory) {
  test::ScratchDir home;
  test::ToolServer server;  // serves nothing: installing fails
  // The three contents only serve to compute digests here; no download gets far enough to be
  // compared with them.
  const auto tool_set = test::tool_set_for(server, {"a", "b", "c"});
  test::run_task(startup_maintenance_with(test::make_app_in(home.path()), tool_set));
  EXPECT_TRUE(fs::is_directory(home.path() / "cache" / "example.vorn.desktop" / "windows"));
}

}  // namespace
}  // namespace vorn
