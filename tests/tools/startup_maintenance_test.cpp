// The start-up maintenance as the program runs it: tools, then yt-dlp's
// self-update, then pruning of the clip directory.
#include "clips/startup_maintenance.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The update follows every first installation: the yt-dlp just placed is
// started at once, while the threads that received and installed it may
// still be letting go of their share of the work. Repeated, and crowded,
// since a descriptor left open for writing on it showed only in some starts.
// Every thread of this test program (those it starts later inherit it) on one
// CPU while it lives, as on a machine busy with the rest of the start-up:
// a thread that has just handed its result on is then often put aside
// before it has let go of what it held.
class OnOneCpu {
 public:
  OnOneCpu() {
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    set_all(one);
  }
  ~OnOneCpu() { set_all(before_); }

 private:
  static void set_all(const cpu_set_t& cpus) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof cpus, &cpus);
    }
  }
  cpu_set_t before_;
};

TEST(HttpsStartupMaintenance, RunsTheUpdateRightAfterEveryFirstInstallation) {
  const std::string ytdlp = "#!/bin/sh\necho \"$*\" >> \"$0.runs\"\n";
  const test::ToolFiles files{.ffmpeg_zip = test::make_zip({{"ffmpeg", "ffmpeg"}}),
                              .deno_zip = test::make_zip({{"deno", "deno"}}),
                              .ytdlp = ytdlp};
  test::ToolServer server;
  server.serve("/ffmpeg.zip", files.ffmpeg_zip);
  server.serve("/deno.zip", files.deno_zip);
  server.serve("/yt-dlp_linux", files.ytdlp);
  const auto tool_set = test::tool_set_for(server, files);
  const OnOneCpu crowded;
  int without_update = 0;
  constexpr int first_starts = 30;
  for (int start = 0; start < first_starts; ++start) {
    test::ScratchDir home;
    const fs::path tools = home.path() / "data" / "example.vorn.desktop" / "tools";
    test::run_task(startup_maintenance_with(test::make_app_in(home.path()), tool_set));
    ASSERT_TRUE(fs::exists(tools / ".pins"));
    if (!fs::exists(tools / "yt-dlp.runs")) {
      ++without_update;
    } else {
      EXPECT_EQ(test::read_file(tools / "yt-dlp.runs"), "-U\n");
    }
  }
  EXPECT_EQ(without_update, 0) << "of " << first_starts << " first starts";
}

// A link in the clip directory's place (to the person's home, whose files
// are older than a day) is removed and a clip directory made: pruning never
// walks the link's target.
TEST(HttpsStartupMaintenance, NeverPrunesThroughALinkInTheClipDirectorysPlace) {
  test::ScratchDir home;
  const fs::path person = home.path() / "person";
  const fs::path clips = home.path() / "cache" / "example.vorn.desktop" / "windows";
  fs::create_directories(person);
  fs::create_directories(clips.parent_path());
  test::write_file(person / ".bashrc", "the person's own");
  age(person / ".bashrc", 86400s * 30);
  fs::create_directory_symlink(person, clips);
  test::ToolServer server;  // serves nothing: installing fails, pruning still runs
  const auto tool_set = test::tool_set_for(server, {"a", "b", "c"});
  test::run_task(startup_maintenance_with(test::make_app_in(home.path()), tool_set));
  EXPECT_EQ(test::read_file(person / ".bashrc"), "the person's own");
  EXPECT_FALSE(fs::is_symlink(clips));
  EXPECT_TRUE(fs::is_directory(clips));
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
