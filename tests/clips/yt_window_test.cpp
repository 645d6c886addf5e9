// yt_window and the video information probe with a real ffmpeg behind the
// stand-in yt-dlp: clips of the asked length, the order of the checks, the
// reuse of probes, the second attempt and the time limits.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <set>
#include <filesystem>
#include <limits>
#include <regex>
#include <sstream>

#include "app/paths.hpp"
#include "build_config.hpp"
#include "clips/commands.hpp"
#include "clips/download.hpp"
#include "clips/video_info.hpp"
#include "clips_fixture.hpp"

extern char** environ;

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::run_task;
using namespace std::chrono_literals;

// The v parameter must stay equal to video_id below: the tests build the expected information file
// name from that constant, not from the link.
const std::string link = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
const std::string video_id = "dQw4w9WgXcQ";

// Member order matters: app, tools and clips are all derived from root.path, so root has to be
// constructed first, and it is destroyed last. googletest builds a fresh fixture for each test,
// but not for each case of a table inside a test.
struct YtWindowTest : ::testing::Test {
  test::TempDir root;
  AppHandle app = test::make_app(root.path);
  ToolPaths tools = test::install_test_tools(root.path);
  fs::path clips = test::clip_dir_of(root.path);

  // Goes through fetch_clip instead of yt_window because it accepts limits, which lets the hang
  // test wait one second. It blocks until the coroutine has finished.
  Result<ClipFile> fetch(const std::string& url, double start, double end, DownloadLimits limits = {}) {
    return run_task(fetch_clip(app, url, start, end, limits));
  }
  // Files in the clip directory other than the information file.
  std::vector<std::string> clip_files() {
    std::vector<std::string> names;
    // The iterator throws if the directory is missing, so this may be called only after a fetch
    // has got far enough to create it. Listing order is unspecified, hence callers compare at most
    // one name or check the names one by one.
    for (const auto& entry : fs::directory_iterator(clips)) {
      if (!entry.path().filename().string().starts_with("info-")) names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(YtWindowTest, FetchesAClipOfTheAskedLength) {
  auto clip = run_task(yt_window(app, link, 2.0, 5.5));
  ASSERT_TRUE(clip.has_value()) << clip.error();

  const fs::path path = clip->path;
  EXPECT_EQ(path.parent_path(), clips);
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("[0-9a-f]{16}\\.mp4"))) << path;
  EXPECT_EQ(clip->size, fs::file_size(path));
  // 5.5 - 2.0 asks for 3.5 seconds; the tolerance leaves room for a cut that doesn't fall exactly
  // on the asked times.
  EXPECT_NEAR(test::media_duration(path), 3.5, 0.25);
  // Comparing the whole log proves there was one probe, then one download, and nothing else. The
  // last word of the download line is the name handed to yt-dlp, so it must match the stem of the
  // returned path.
  EXPECT_EQ(test::fake_calls(tools),
            "probe " + link + "\ndownload *2.000-5.500 " + path.stem().string() + "\n");
  // The information file stays for the next clip of this video.
  EXPECT_TRUE(fs::exists(clips / ("info-" + video_id + ".json")));
}

// yt-dlp reads links its own way: a backslash that the URL reader takes for
// a slash makes yt-dlp see evil.example as the host. It only ever gets the
// watch link of the id that vorn read, and the information file keeps that
// id's name.
TEST_F(YtWindowTest, YtdlpProbesTheWatchLinkOfTheCheckedId) {
  const std::string watch = "https://" + std::string(build::youtube_web_host) + "/watch?v=" + video_id;
  const std::string links[] = {
      "https://www.youtube.com\\@evil.example/watch?v=" + video_id,
      "https://youtu.be/" + video_id + "?t=42",
      "https://www.youtube.com/watch?v=" + video_id + "&list=PL0123456789&index=3",
  };
  // An exact clip is just large enough to be accepted, so no second attempt adds another probe to
  // the counts below.
  test::set_fake_behaviour(tools, "download=exact");
  for (const auto& page_link : links) {
    // All three links carry the same id. Without this the information file of the previous link
    // would still be fresh and the next fetch would not probe at all.
    fs::remove_all(clips);
    fs::remove(tools.dir / "calls.log");
    auto clip = fetch(page_link, 1, 2);
    ASSERT_TRUE(clip.has_value()) << page_link << ": " << clip.error();
    const std::string calls = test::fake_calls(tools);
    // The newline is part of the comparison: without it a link passed on with its list and index
    // parameters would still match the prefix.
    EXPECT_TRUE(calls.starts_with("probe " + watch + "\n")) << page_link << ": " << calls;
    EXPECT_EQ(test::count_calls(tools, "probe"), 1) << page_link;
    // The stand-in writes the link it probed into the information file.
    EXPECT_NE(test::read_file(clips / ("info-" + video_id + ".json")).find("\"webpage_url\": \"" + watch + "\""),
              std::string::npos)
        << page_link;
  }
}

// Each faulty request must fail with the message of the first check it breaks. The case with an
// ftp link and a section from 5 to 1 breaks two rules and has to report the link. Link and section
// are judged before anything is prepared on disk; the id is judged only afterwards, which is what
// the prepared flag records.
TEST_F(YtWindowTest, ChecksTheLinkThenTheSectionThenTheId) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    std::string url;
    double start, end;
    std::string message;
    bool prepared;  // whether the tools and the clip directory were readied first
  } cases[] = {
      {"not youtube", "https://example.com/watch?v=dQw4w9WgXcQ", 0, 10,
       "Only YouTube links download on your computer.", false},
      {"no scheme", "www.youtube.com/watch?v=dQw4w9WgXcQ", 0, 10, "Only YouTube links download on your computer.", false},
      {"link wins over section", "ftp://youtube.com/watch?v=dQw4w9WgXcQ", 5, 1,
       "Only YouTube links download on your computer.", false},
      {"too short", link, 0, 0.4999, "Choose a part of the video up to 15 minutes long.", false},
      {"too long", link, 0, 900.001, "Choose a part of the video up to 15 minutes long.", false},
      {"negative start", link, -1, 5, "Choose a part of the video up to 15 minutes long.", false},
      {"end before start", link, 10, 5, "Choose a part of the video up to 15 minutes long.", false},
      {"nan end", link, 0, nan, "Choose a part of the video up to 15 minutes long.", false},
      {"nan start", link, nan, 5, "Choose a part of the video up to 15 minutes long.", false},
      {"no id", "https://youtu.be/", 0, 10, "That isn't a YouTube video link.", true},
      {"bad id", "https://www.youtube.com/watch?v=short", 0, 10, "That isn't a YouTube video link.", true},
  };
  for (const auto& c : cases) {
    // Both traces of preparation are wiped, so that finding them after the fetch means this case
    // made them and not an earlier one.
    fs::remove_all(clips.parent_path());
    fs::remove(tools.dir / cacert_file_name);
    auto clip = fetch(c.url, c.start, c.end);
    ASSERT_FALSE(clip.has_value()) << c.name;
    EXPECT_EQ(clip.error(), c.message) << c.name;
    EXPECT_EQ(fs::exists(clips), c.prepared) << c.name;
    EXPECT_EQ(fs::exists(tools.dir / cacert_file_name), c.prepared) << c.name;  // ensure_tools writes it
  }
  // The log is not cleared in the loop on purpose: it must still be empty after all cases, since a
  // refused request never reaches yt-dlp.
  EXPECT_EQ(test::fake_calls(tools), "");
}

// Both limits are inclusive and apply to the length, not to the end time: 100 to 1000 is exactly
// 900 seconds and passes. NaN makes ordinary comparisons false, so a check phrased as a list of
// rejections could let it through; the NaN cases guard against that.
TEST(Section, BoundsAndText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double start, end;
    bool accepted;
  } cases[] = {
      {0, 0.5, true},     {0, 900, true},      {100, 1000, true},   {0, 0.4999, false}, {0, 900.001, false},
      {-0.001, 1, false}, {5, 4, false},       {nan, 1, false},     {0, nan, false},    {0, inf, false},
      {-0.0, 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_accepted_section(c.start, c.end), c.accepted) << c.start << " " << c.end;

  EXPECT_EQ(section_text(12.5, 42), "*12.500-42.000");
  EXPECT_EQ(section_text(0, 900), "*0.000-900.000");
  // Negative zero equals zero and is accepted as a start, but common number formatting would print
  // it as -0.000. The text must come out without the sign.
  EXPECT_EQ(section_text(-0.0, 0.5), "*0.000-0.500");
  // The text is rounded to milliseconds, not cut off: 2.9999 becomes 3.000. The double nearest to
  // 1.0005 lies slightly below it, so it rounds down to 1.000.
  EXPECT_EQ(section_text(1.0005, 2.9999), "*1.000-3.000");
  EXPECT_EQ(section_text(3599.25, 4000.125), "*3599.250-4000.125");
}

TEST(ClipName, SixteenFreshHexDigits) {
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) {
    const std::string name = random_clip_name();
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{16}"))) << name;
    names.insert(name);
  }
  // With 16 hex digits there are 2^64 names, so a chance repeat among 100 is practically
  // impossible; a smaller set means the generator repeats itself.
  EXPECT_EQ(names.size(), 100u);
}

TEST_F(YtWindowTest, PicksOnlyAnMp4ThatStartsWithTheClipName) {
  fs::create_directories(clips);
  // Three near misses and one match: the first has the extension in capitals, the second ends in
  // .part, the third doesn't start with abc. Text between the clip name and the extension, as in
  // .f137, is allowed.
  for (const char* name : {"abc.MP4", "abc.mp4.part", "xabc.mp4", "abc.f137.mp4"}) test::write_file(clips / name, "x");
  // Whatever the listing's order, a link or a FIFO under a clip's name is
  // never the clip.
  test::write_file(root.path / "key", "secret");
  // The target is an existing regular file, so a search that followed the link would accept it.
  fs::create_symlink(root.path / "key", clips / "abc.link.mp4");
  ASSERT_EQ(::mkfifo((clips / "abc.fifo.mp4").c_str(), 0600), 0);
  auto found = find_clip(clips, "abc");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, "abc.f137.mp4");
  // With the regular file gone only the link, the FIFO and the near misses are left. That is a
  // successful search with an empty result, which callers can tell apart from the error for a
  // directory that can't be listed.
  fs::remove(clips / "abc.f137.mp4");
  found = find_clip(clips, "abc");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_FALSE(find_clip(clips / "missing", "abc").has_value());
}

// Each behaviour lists outcomes by call, separated by commas, and the last one repeats: small,ok
// gives a small clip and then a good one, while small alone gives two small ones. A failed
// download leads to a second attempt with a new probe, and the final message comes from that
// attempt. A failed probe ends the fetch at once, so a first probe that fails gives 1 probe and 0
// downloads, and a second one gives 2 and 1.
TEST_F(YtWindowTest, AttemptsAndTheirMessages) {
  const struct {
    const char* name;
    std::string behaviour;
    std::optional<std::uint64_t> size;  // success with this size (0: a real clip)
    std::string message;                // otherwise
    int probes, downloads;
  } cases[] = {
      {"a clip of 9999 bytes is retried", "download=small,ok", 0, "", 2, 2},
      {"10000 bytes are enough", "download=exact", 10000, "", 1, 1},
      {"two small clips", "download=small", std::nullopt, "YouTube sent an empty video.", 2, 2},
      {"the second message wins", "download=none,fail", std::nullopt,
       "YouTube download failed: [download] download 2 failed", 2, 2},
      {"the second message wins, either way", "download=fail,small", std::nullopt, "YouTube sent an empty video.", 2, 2},
      {"no clip and no error line", "download=none", std::nullopt,
       "YouTube download failed: yt-dlp couldn't download this video", 2, 2},
      {"silent failure", "download=quiet-fail", std::nullopt,
       "YouTube download failed: yt-dlp couldn't download this video", 2, 2},
      {"only wrongly named files", "download=decoys", std::nullopt,
       "YouTube download failed: yt-dlp couldn't download this video", 2, 2},
      {"a clip with a failed exit", "download=fail-with-clip", std::nullopt,
       "YouTube download failed: postprocessing failed", 2, 2},
      {"the first probe fails", "probe=fail", std::nullopt, "YouTube download failed: [youtube] probe 1 failed", 1, 0},
      {"the second probe fails", "probe=ok,fail\ndownload=fail", std::nullopt,
       "YouTube download failed: [youtube] probe 2 failed", 2, 1},
      {"a probe that prints nothing", "probe=empty", std::nullopt,
       "YouTube download failed: yt-dlp couldn't download this video", 1, 0},
  };
  for (const auto& c : cases) {
    // This also removes the information file of the previous case, which would otherwise save a
    // probe and upset the expected counts.
    fs::remove_all(clips);
    fs::remove(tools.dir / "calls.log");
    test::set_fake_behaviour(tools, c.behaviour);
    auto clip = fetch(link, 1, 3);
    // An empty size expects failure. Zero expects success but skips the size comparison, because
    // the length in bytes of a really encoded clip isn't fixed.
    if (c.size) {
      ASSERT_TRUE(clip.has_value()) << c.name << ": " << clip.error();
      if (*c.size) EXPECT_EQ(clip->size, *c.size) << c.name;
      // Exactly one file may remain, so in the retried case the small clip of the first attempt
      // must have been deleted.
      EXPECT_EQ(clip_files(), std::vector<std::string>{fs::path(clip->path).filename().string()}) << c.name;
    } else {
      ASSERT_FALSE(clip.has_value()) << c.name;
      EXPECT_EQ(clip.error(), c.message) << c.name;
      // Failed attempts leave no clip behind, only yt-dlp's other files.
      for (const auto& name : clip_files()) EXPECT_FALSE(name.ends_with(".mp4")) << c.name << ": " << name;
      // A failed download also discards the information file, so the next attempt probes afresh
      // instead of reusing data that may have caused the failure.
      if (c.downloads > 0) EXPECT_FALSE(fs::exists(clips / ("info-" + video_id + ".json"))) << c.name;
    }
    EXPECT_EQ(test::count_calls(tools, "probe"), c.probes) << c.name;
    EXPECT_EQ(test::count_calls(tools, "download"), c.downloads) << c.name;
    // Every attempt draws its own clip file name.
    std::set<std::string> names;
    std::istringstream lines(test::fake_calls(tools));
    for (std::string line; std::getline(lines, line);) {
      // The clip name is the last word of a download line, so the text after the last space is
      // enough. The set drops duplicates, and its size therefore equals the number of downloads
      // only if no name was used twice.
      if (line.starts_with("download ")) names.insert(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(c.downloads)) << c.name;
  }
}

TEST_F(YtWindowTest, ARunThatCantStartIsReported) {
  // Every permission bit goes, because even root can't execute a file that has no execute bit at
  // all. Error 13 is EACCES on Linux.
  fs::permissions(tools.yt_dlp, fs::perms::all, fs::perm_options::remove);
  auto clip = fetch(link, 0, 1);
  ASSERT_FALSE(clip.has_value());
  EXPECT_TRUE(clip.error().starts_with("Couldn't start yt-dlp: ")) << clip.error();
  EXPECT_TRUE(clip.error().ends_with(" (os error 13)")) << clip.error();
}

TEST_F(YtWindowTest, HungRunsAreKilledAtTheirLimit) {
  const DownloadLimits short_limits{.probe = 1s, .download = 1s};
  {
    test::set_fake_behaviour(tools, "probe=hang");
    auto clip = fetch(link, 0, 1, short_limits);
    ASSERT_FALSE(clip.has_value());
    EXPECT_EQ(clip.error(), "YouTube took too long to answer.");
    // Giving up on the wait isn't enough: the process that recorded its id here must really have
    // ended.
    EXPECT_TRUE(test::process_ended(std::stoi(test::read_file(tools.dir / "hang.pid"))));
  }
  {
    fs::remove(tools.dir / "calls.log");
    test::set_fake_behaviour(tools, "download=hang");
    auto clip = fetch(link, 0, 1, short_limits);
    ASSERT_FALSE(clip.has_value());
    EXPECT_EQ(clip.error(), "The YouTube download took too long.");
    // A download that runs out of time counts as a failed attempt like the others and is tried
    // once more, so this block waits through the limit twice.
    EXPECT_EQ(test::count_calls(tools, "download"), 2);
    EXPECT_TRUE(test::process_ended(std::stoi(test::read_file(tools.dir / "hang.pid"))));
  }
}

// The clip directory on a mount that hangs: calls that wait for it, as many
// as the runtime has workers, hold up no other call.
TEST_F(YtWindowTest, CallsWhoseClipDirectoryHangsHoldUpNoOtherCall) {
  // Declared outside the block so the futures outlive the mount: its destruction at the end of the
  // block releases the stalled calls, and only then can their results be collected.
  std::vector<std::future<Result<ClipFile>>> hung;
  {
    test::StallingFuseMount mount(root.path / "mount");
    if (!mount.unavailable.empty()) GTEST_SKIP() << mount.unavailable;
    for (const char* cache : {"a/hung-cache", "b/hung-cache"}) {
      // The same tools; only the cache lies on the mount.
      const AppHandle hung_app = test::with_cache_home(app, mount.mountpoint / cache);
      hung.push_back(asio::co_spawn(test::test_executor(), yt_window(hung_app, link, 0, 1), asio::use_future));
    }
    // The ordinary call may start only once both others are stuck; started earlier, it could
    // finish before they occupy anything and the test would prove nothing.
    ASSERT_TRUE(mount.wait_for_stalls(2)) << "the calls never reached the mount";

    auto ordinary = asio::co_spawn(test::test_executor(), yt_window(app, link, 0, 1), asio::use_future);
    ASSERT_EQ(ordinary.wait_for(20s), std::future_status::ready) << "the ordinary call waited";
    const auto clip = ordinary.get();
    EXPECT_TRUE(clip.has_value()) << clip.error();
    // A timeout with no waiting time means the call is still pending. This confirms that the
    // ordinary call finished while both were stuck, not after they had given up.
    for (auto& call : hung) EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
  }
  for (auto& call : hung) {
    // Once the mount is gone the stuck calls must come back with an error instead of waiting
    // forever.
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(call.get().has_value());
  }
}

// Calls fetch_video_info directly, without the preparation that fetch_clip does, so each test has
// to create the clip directory itself. The path elsewhere lies outside that directory and serves
// as the target of links whose contents must stay untouched.
struct ProbeTest : YtWindowTest {
  fs::path info = clips / ("info-" + video_id + ".json");
  fs::path elsewhere = root.path / "elsewhere";
  Result<fs::path> probe(DownloadLimits limits = {}) {
    return run_task(fetch_video_info(tools, clips, link, video_id, limits.probe));
  }
};

void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const timespec times[2] = {
      {seconds.count(), static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())},
      {seconds.count(), static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())},
  };
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Probes whose information file lies on a mount that hangs (the lookup of
// its name never returns), as many as the runtime has workers, hold up no
// other call.
TEST_F(ProbeTest, ProbesWhoseInformationFileHangsHoldUpNoOtherCall) {
  std::vector<std::future<Result<fs::path>>> hung;
  {
    test::StallingFuseMount mount(root.path / "mount");
    if (!mount.unavailable.empty()) GTEST_SKIP() << mount.unavailable;
    for (const char* dir : {"a", "b"}) {
      // Each probe gets its own id and directory, since probes of one video are joined into a
      // single run and the second would then not reach the mount by itself.
      const std::string id = std::string("hung-") + dir;
      hung.push_back(asio::co_spawn(test::test_executor(),
                                    fetch_video_info(tools, mount.mountpoint / dir, link, id, 20s), asio::use_future));
    }
    ASSERT_TRUE(mount.wait_for_stalls(2)) << "the probes never reached the mount";

    fs::create_directories(clips);
    auto ordinary = asio::co_spawn(test::test_executor(), fetch_video_info(tools, clips, link, video_id, 20s),
                                   asio::use_future);
    ASSERT_EQ(ordinary.wait_for(20s), std::future_status::ready) << "the ordinary probe waited";
    const auto path = ordinary.get();
    EXPECT_TRUE(path.has_value()) << path.error();
    for (auto& call : hung) EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
  }
  // Only the return is checked here, not the result: what matters is that no probe stays stuck
  // once the mount has gone.
  for (auto& call : hung) ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
}

// A file's time far from now, in whole seconds since the epoch.
void set_mtime_seconds(const fs::path& path, std::int64_t seconds) {
  // Takes raw seconds because a clock that counts nanoseconds in a signed 64-bit number ends in
  // the year 2262 and couldn't express the times used below.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}
// In nanoseconds this is about 1.36e19, beyond the 9.22e18 that a signed 64-bit count can hold, so
// a careless conversion overflows.
constexpr std::int64_t year_2400 = 13'569'465'600;  // within what ext4 keeps

// A time in the 27th century that, counted in nanoseconds in 64 bits, would
// wrap round to an hour ago. ext4 clamps it to its last second (in 2446);
// tmpfs keeps it.
std::int64_t wraps_round_to_an_hour_ago() {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(1));
  // Adding 2^64 nanoseconds leaves the low 64 bits unchanged, which is why a wrapped count reads
  // as an hour ago. The sum needs 128 bits: 1.7e18 + 1.84e19 is about 2.01e19, or roughly 20.1
  // billion seconds after the division.
  return static_cast<std::int64_t>((static_cast<unsigned __int128>(now.count()) + (static_cast<unsigned __int128>(1) << 64)) /
                                   1'000'000'000);
}

TEST_F(ProbeTest, ReusesAFileYoungerThanTwoHours) {
  fs::create_directories(clips);
  const auto now = [] { return std::chrono::system_clock::now(); };
  const struct {
    const char* name;
    std::function<void()> prepare;
    bool reused;
  } cases[] = {
      {"missing", [] {}, false},
      {"just written", [&] { test::write_file(info, "old"); }, true},
      {"7199 seconds old", [&] { test::write_file(info, "old"); set_mtime(info, now() - 7199s); }, true},
      {"7200 seconds old", [&] { test::write_file(info, "old"); set_mtime(info, now() - 7200s); }, false},
      {"a day old", [&] { test::write_file(info, "old"); set_mtime(info, now() - 24h); }, false},
      {"from the future", [&] { test::write_file(info, "old"); set_mtime(info, now() + 60s); }, false},
      {"from the year 2400", [&] { test::write_file(info, "old"); set_mtime_seconds(info, year_2400); }, false},
      {"from far ahead", [&] { test::write_file(info, "old"); set_mtime_seconds(info, wraps_round_to_an_hour_ago()); },
       false},
      {"dangling link", [&] { fs::create_symlink(clips / "nothing", info); }, false},
      // yt-dlp takes options for ffmpeg from the file: only one that vorn
      // wrote counts, never one reached through a link or writable by others.
      {"link to a fresh file", [&] { test::write_file(elsewhere, "old"); fs::create_symlink(elsewhere, info); }, false},
      {"writable by its group", [&] { test::write_file(info, "old"); fs::permissions(info, fs::perms(0664)); }, false},
      {"another user's", [&] { test::write_file(info, "old"); ASSERT_EQ(::chown(info.c_str(), 64999, 64999), 0); },
       false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(info.c_str(), 0600), 0); }, false},
  };
  for (const auto& c : cases) {
    // fs::remove deletes a link itself and not its target, so this clears links, FIFOs and files
    // alike before the case sets up its own.
    fs::remove(info);
    fs::remove(elsewhere);
    fs::remove(tools.dir / "calls.log");
    c.prepare();
    auto path = probe();
    ASSERT_TRUE(path.has_value()) << c.name << ": " << path.error();
    EXPECT_EQ(*path, info) << c.name;
    EXPECT_EQ(test::count_calls(tools, "probe"), c.reused ? 0 : 1) << c.name;
    if (c.reused) {
      EXPECT_EQ(test::read_file(info), "old") << c.name;
    } else {
      EXPECT_TRUE(test::read_file(info).starts_with("{\"id\": \"fake\"")) << c.name;
      EXPECT_FALSE(fs::exists(clips / ("info-" + video_id + ".part"))) << c.name;
      // symlink_status looks at the name itself. A plain status would follow a leftover link and
      // report its target as a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(info))) << c.name;
    }
    if (fs::exists(elsewhere)) EXPECT_EQ(test::read_file(elsewhere), "old") << c.name << ": a link's target was written";
  }
}

// What was found under the names the probe writes (left by a crash, or put
// there by someone else) is replaced, never followed or written through.
TEST_F(ProbeTest, WritesItsFilesAsNewFilesOfItsOwn) {
  const fs::path part = clips / ("info-" + video_id + ".part");
  const struct {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {".part a link to a file elsewhere", [&] { fs::create_symlink(elsewhere, part); }},
      {".part a FIFO", [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }},
      {".part left behind", [&] { test::write_file(part, "half"); }},
      {".json a stale link to a file elsewhere", [&] {
         fs::create_symlink(elsewhere, info);
         // The target is made older than two hours so that even a check which followed the link
         // would find it stale. The case then tests the writing, not the refusal to reuse.
         set_mtime(elsewhere, std::chrono::system_clock::now() - 3h);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(clips);
    fs::create_directories(clips);
    test::write_file(elsewhere, "the person's own");
    c.prepare();
    auto path = probe();
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(test::read_file(elsewhere), "the person's own");
    // fs::exists on a path follows links, so a dangling link would pass as absent; asking about
    // the symlink_status catches it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    struct stat status {};
    ASSERT_EQ(::lstat(info.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // Only the owner may read or write the new file. Group write access would also make the next
    // probe refuse to reuse it.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(test::read_file(info).starts_with("{\"id\": \"fake\""));
  }
}

// The age is cut to whole seconds before the comparison: 7199.999 seconds counts as 7199 and is
// fresh. A time 1 ms ahead must be refused although it would be cut to an age of 0.
TEST(ProbeFreshness, WholeSecondsUpTo7199) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(is_fresh_video_info(now, now));
  EXPECT_TRUE(is_fresh_video_info(now - 7199s - 999ms, now));
  EXPECT_FALSE(is_fresh_video_info(now - 7200s, now));
  EXPECT_FALSE(is_fresh_video_info(now + 1ms, now));
}

TEST(ProbeFreshness, FileTimesFarFromNow) {
  // Cut to a whole second so that the table's ages are exact and don't depend on the moment the
  // test runs.
  const std::chrono::system_clock::time_point now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  constexpr auto most = std::numeric_limits<std::int64_t>::max(), least = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* name;
    timespec modified;
    bool fresh;
  } cases[] = {
      {"a second ago", {now_seconds - 1, 0}, true},
      {"7200 seconds ago and a little less", {now_seconds - 7200, 999'999'999}, true},
      {"7201 seconds ago", {now_seconds - 7201, 0}, false},
      {"the year 2400", {year_2400, 0}, false},
      {"the last second", {most, 999'999'999}, false},
      {"the first second", {least, 0}, false},
      {"nanoseconds out of range", {now_seconds - 1, 1'000'000'000}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_fresh_video_info(c.modified, now), c.fresh) << c.name;
}

// Two calls for the same video share one run and get the same path, while a different id starts a
// run of its own. That makes one probe of link and two in total.
TEST_F(ProbeTest, ConcurrentProbesOfOneVideoRunYtdlpOnce) {
  test::set_fake_behaviour(tools, "probe=slow");  // long enough for the calls to meet
  fs::create_directories(clips);
  auto first = asio::co_spawn(test::test_executor(), fetch_video_info(tools, clips, link, video_id),
                              asio::use_future);
  auto second = asio::co_spawn(test::test_executor(), fetch_video_info(tools, clips, link, video_id),
                               asio::use_future);
  auto other = asio::co_spawn(test::test_executor(),
                              fetch_video_info(tools, clips, "https://youtu.be/aaaaaaaaaaa", "aaaaaaaaaaa"),
                              asio::use_future);
  auto a = first.get(), b = second.get(), c = other.get();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(*a, info);
  EXPECT_EQ(*b, info);
  EXPECT_EQ(test::count_calls(tools, "probe " + link), 1);
  EXPECT_EQ(test::count_calls(tools, "probe"), 2);
}

TEST_F(ProbeTest, AFailedWriteKeepsTheOlderFile) {
  fs::create_directories(clips);
  test::write_file(info, "older");
  // Three hours is past the reuse limit, so the probe really tries to write instead of returning
  // the older file.
  set_mtime(info, std::chrono::system_clock::now() - 3h);
  fs::create_directory(clips / ("info-" + video_id + ".part"));  // can't be opened for writing
  auto path = probe();
  ASSERT_FALSE(path.has_value());
  // Error 21 is EISDIR on Linux. The new data goes to the .part name first, so a failure there
  // never touches the file already in place.
  EXPECT_EQ(path.error(), std::string(std::strerror(EISDIR)) + " (os error 21)");
  EXPECT_EQ(test::read_file(info), "older");
}

// --- vorn killed while a tool runs ------------------------------------------

constexpr const char* stand_in_root_variable = "VORN_TEST_STAND_IN_ROOT";

// Not a test of its own: a stand-in for vorn, started (and killed) by the
// test below. It runs yt_window on the real process layer, whose download
// never ends.
TEST(StandInVorn, FetchesAClipForAnotherTest) {
  const char* root = std::getenv(stand_in_root_variable);
  // A normal run of all tests reaches this too, without the variable, and must not start a
  // download that never ends.
  if (!root) GTEST_SKIP() << "runs only as a process that another test starts";
  (void)run_task(yt_window(test::make_app(root), link, 1.0, 2.0));
}

// The parent of a process, or -1 once it is gone.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The stat line reads: pid, name in brackets, state, parent. The name may itself contain spaces
  // and brackets, so the last closing bracket is the only reliable mark. For "812 (a) b) S 40" the
  // text two characters past it starts with "S 40", giving parent 40. A process that is gone
  // yields empty text and -1.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  char state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// A killed process stays in /proc as a zombie until its parent collects it, and after vorn's death
// that is up to whichever process inherits it. States Z and X therefore count as gone, just like a
// missing entry. The length is tested before the character is read.
bool is_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

TEST_F(YtWindowTest, EveryProcessOfAToolRunEndsWithinASecondOfVornBeingKilled) {
  test::set_fake_behaviour(tools, "download=hang-with-helper");
  std::string program = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=StandInVorn.*";
  // The variable goes in front of the copied environment, so that a lookup finds this value first
  // should the name already be set.
  std::vector<std::string> env = {std::string(stand_in_root_variable) + "=" + root.path.string()};
  for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
  std::vector<char*> envp;
  // The pointers are taken only once env is complete: a push_back that reallocates moves the
  // strings and could leave earlier pointers dangling. env must also stay alive until the spawn.
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t vorn = -1;
  ASSERT_EQ(posix_spawn(&vorn, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  const fs::path family_file = tools.dir / "family.pids";
  // Waits up to 6000 times 10 ms, one minute, for the download to record its process ids, because
  // the other process first has to start and probe.
  for (int i = 0; i < 6000 && !fs::exists(family_file); ++i) std::this_thread::sleep_for(10ms);
  pid_t tool = -1, helper = -1;
  std::ifstream(family_file) >> tool >> helper;
  // Both ids stay at zero or below if the file never came or couldn't be read. Stopping here
  // matters because kill with -1 would signal every process this one is allowed to reach.
  ASSERT_GT(tool, 0);
  ASSERT_GT(helper, 0);
  // The family has to be looked up while vorn still lives: once a parent dies, its children are
  // given a new one and the chain can't be read any more.
  const pid_t launcher = parent_of(tool);
  EXPECT_EQ(parent_of(launcher), vorn) << "yt-dlp wasn't started through the launcher";

  ::kill(vorn, SIGKILL);
  ::waitpid(vorn, nullptr, 0);
  // The second starts only after waitpid has confirmed vorn's death, so the time the kill itself
  // takes isn't charged to the tools.
  const auto killed_at = std::chrono::steady_clock::now();
  const std::vector<pid_t> tree = {launcher, tool, helper};
  // Checks every 5 ms and stops as soon as all three are gone, so the full second passes only when
  // something survives.
  while (!std::ranges::all_of(tree, is_gone) && std::chrono::steady_clock::now() - killed_at < 1s) {
    std::this_thread::sleep_for(5ms);
  }
  for (pid_t pid : tree) {
    EXPECT_TRUE(is_gone(pid)) << pid << " still runs a second after vorn was killed";
    // A survivor is reported first and then killed, so that a failing test doesn't leave a hanging
    // process on the machine.
    if (!is_gone(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace vorn
