// A clip download's figures: ffmpeg's position read from the status lines
// that yt-dlp passes on, and the figures of real downloads, by the real
// yt-dlp and ffmpeg, from a loopback server that sends slowly.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clips/clip_progress.hpp"
#include "clips/download.hpp"
#include "clips_fixture.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::run_task;

TEST(FfmpegPosition, ReadsTheLatestTimeOfTheStatusLines) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<double> seconds;
    bool finished;
  } cases[] = {
      {"nothing yet", {"Input #0, mov,mp4 from 'http://127.0.0.1/v.mp4':\n  Duration: 00:00:30.00\n"}, std::nullopt,
       false},
      {"a position not known yet", {"frame=    0 fps=0.0 q=0.0 size=       0kB time=N/A bitrate=N/A    \r"},
       std::nullopt, false},
      {"the latest of several",
       {"frame=   55 fps=0.0 q=-1.0 size=       0kB time=00:00:01.82 bitrate=   0.2kbits/s speed=3.63x    \r"
        "frame=  106 fps=105 q=-1.0 size=     256kB time=00:01:03.52 bitrate= 595.6kbits/s speed= 3.5x    \r"},
       63.52, false},
      {"a line broken anywhere",
       {"frame=  106 fps=105 q=-1.0 size=     256kB ti", "me=00:00:0", "3.52 bitrate= 595.6kbits/s\r"}, 3.52, false},
      {"an unfinished line doesn't count yet", {"frame=  106 fps=105 q=-1.0 size=  256kB time=00:00:03.52"},
       std::nullopt, false},
      {"audio alone", {"size=     512kB time=01:00:05.40 bitrate= 776.4kbits/s speed=3.59x    \r"}, 3605.4, false},
      {"before the section's start", {"frame=    1 fps=0.0 q=-1.0 size=       0kB time=-00:00:00.02 bitrate=N/A\r"},
       0.0, false},
      {"ffmpeg's closing line",
       {"frame=  600 fps=104 q=-1.0 Lsize=    2274kB time=00:00:20.00 bitrate= 931.2kbits/s speed=3.47x    \n"
        "video:1943kB audio:314kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: 0.79%\n"},
       20.0, true},
      {"yt-dlp joining the parts", {"[Merger] Merging formats into \"x.mp4\"\n"}, std::nullopt, true},
      {"a time= elsewhere is no position", {"[info] time=00:00:09.00\n"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    FfmpegPosition position;
    for (const auto& piece : c.pieces) position.feed(piece);
    EXPECT_EQ(position.seconds(), c.seconds) << c.name;
    EXPECT_EQ(position.finished(), c.finished) << c.name;
  }
}

// Every figure of every call, with when it came and how much the server
// had sent by then.
struct Figure {
  ClipProgress progress;
  Clock::time_point at;
  double sent = 0;  // the share of the video the server had sent
};

struct Recorder {
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<Figure>> by_call;
  const test::SlowMediaServer* server = nullptr;
};

Recorder& recorder() {
  static Recorder* const instance = [] {
    auto* made = new Recorder();  // the observer lives as long as the process
    observe_clip_progress([made](const ClipProgress& progress) {
      std::lock_guard lock(made->mutex);
      made->by_call[progress.call.id].push_back(
          {progress, Clock::now(), made->server ? made->server->video_sent() : 0.0});
    });
    return made;
  }();
  return *instance;
}

std::vector<Figure> figures_of(std::uint64_t call) {
  std::lock_guard lock(recorder().mutex);
  return recorder().by_call[call];
}

std::string describe(const std::vector<Figure>& figures) {
  std::string text;
  for (const auto& f : figures) {
    text += std::string(clip_stage_name(f.progress.stage)) + " a" + std::to_string(f.progress.attempt) + " " +
            std::to_string(f.progress.bytes) + "B";
    if (f.progress.done) text += " " + std::to_string(*f.progress.done) + "/" + std::to_string(*f.progress.total);
    text += f.progress.last ? " last\n" : "\n";
  }
  return text;
}

const std::string link = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";

// About 3.5 MB in all: a 30-second section takes about 10 s.
constexpr std::size_t slow_rate = 350'000;

struct RealDownloadTest : ::testing::Test {
  test::TempDir root;
  AppHandle app = test::make_app(root.path);
  ToolPaths tools = test::install_test_tools(root.path);
  std::optional<fs::path> real = test::real_ytdlp_root();
  std::unique_ptr<test::SlowMediaServer> server;

  void SetUp() override {
    if (!real) GTEST_SKIP() << "no real yt-dlp: set VORN_REAL_YT_DLP or run scripts/install-deps.sh";
    server = std::make_unique<test::SlowMediaServer>(slow_rate);
    test::write_file(root.path / "info.json", server->info_json("dQw4w9WgXcQ"));
    std::lock_guard lock(recorder().mutex);
    recorder().server = server.get();
  }
  void TearDown() override {
    std::lock_guard lock(recorder().mutex);
    recorder().server = nullptr;
  }
  void use(const std::string& downloads) {
    test::set_fake_behaviour(tools, "probe=info\ninfo=" + (root.path / "info.json").string() + "\nreal=" +
                                        real->string() + "\ndownload=" + downloads);
  }
  Task<Result<ClipFile>> fetch(double start, double end, std::uint64_t call) {
    return fetch_clip(app, link, start, end, DownloadLimits{}, ClipCall{.id = call});
  }
};

// What holds for the figures of one call that brought its clip: the call
// as given in each, the stages in order, and within each attempt's download
// `done` growing to the length, never past it.
void expect_sound_figures(const std::vector<Figure>& figures, double start, double end, int attempts) {
  ASSERT_GE(figures.size(), 4u) << describe(figures);
  EXPECT_TRUE(figures.back().progress.last) << describe(figures);
  const double length = end - start;
  int attempt = 0;
  std::optional<double> done;
  ClipStage stage = ClipStage::probe;
  for (std::size_t i = 0; i + 1 < figures.size(); ++i) {
    const ClipProgress& p = figures[i].progress;
    EXPECT_EQ(p.call.url, link);
    EXPECT_EQ(p.call.start, start);
    EXPECT_EQ(p.call.end, end);
    EXPECT_EQ(p.video_id, "dQw4w9WgXcQ");
    EXPECT_FALSE(p.last) << i << "\n" << describe(figures);
    if (p.stage == ClipStage::probe) {  // an attempt begins: its figures start again
      EXPECT_EQ(p.attempt, attempt + 1) << describe(figures);
      attempt = p.attempt;
      done.reset();
      EXPECT_FALSE(p.done) << describe(figures);
    } else {
      EXPECT_EQ(p.attempt, attempt) << describe(figures);
      EXPECT_GE(static_cast<int>(p.stage), static_cast<int>(stage)) << i << "\n" << describe(figures);
      ASSERT_TRUE(p.done && p.total) << i << "\n" << describe(figures);
      EXPECT_EQ(*p.total, length);
      EXPECT_LE(*p.done, *p.total);
      EXPECT_GE(*p.done, 0.0);
      if (done) EXPECT_GE(*p.done, *done) << i << "\n" << describe(figures);
      done = p.done;
    }
    stage = p.stage;
  }
  EXPECT_EQ(attempt, attempts);
  // The figure right before the answer: the whole section, being finished.
  const ClipProgress& final = figures[figures.size() - 2].progress;
  EXPECT_EQ(final.stage, ClipStage::finishing);
  ASSERT_TRUE(final.done);
  EXPECT_EQ(*final.done, length);
  EXPECT_GE(final.bytes, 10000u);
}

// The download figure nearest the middle of the download's time.
const Figure& halfway(const std::vector<Figure>& figures) {
  auto first = std::find_if(figures.begin(), figures.end(),
                            [](const Figure& f) { return f.progress.stage == ClipStage::download; });
  const Clock::time_point middle = first->at + (figures.back().at - first->at) / 2;
  const Figure* nearest = &*first;
  for (auto it = first; it != figures.end(); ++it) {
    if (std::chrono::abs(it->at - middle) < std::chrono::abs(nearest->at - middle)) nearest = &*it;
  }
  return *nearest;
}

TEST_F(RealDownloadTest, FiguresFollowTheSectionToItsLength) {
  use("real");
  auto clip = run_task(fetch(0, 30, 101));
  ASSERT_TRUE(clip.has_value()) << clip.error();
  EXPECT_NEAR(test::media_duration(clip->path), 30, 0.5);
  const auto figures = figures_of(101);
  expect_sound_figures(figures, 0, 30, 1);
  // At half the download's time, `done` is within a fifth of the share of
  // the video the server has sent by then (ffmpeg writes a little behind
  // what it has read).
  const Figure& middle = halfway(figures);
  const double shown = *middle.progress.done / 30;
  const double sent = middle.sent;
  EXPECT_NEAR(shown, sent, 0.2 * sent) << describe(figures);
  std::printf("halfway: done %.2f s of 30 (%.1f%%), the server had sent %.1f%% of the video\n", *middle.progress.done,
              100 * shown, 100 * sent);
  // Data arrived throughout: figures came more than once a second.
  const auto download_figures = std::count_if(figures.begin(), figures.end(), [](const Figure& f) {
    return f.progress.stage == ClipStage::download;
  });
  const double seconds = std::chrono::duration<double>(figures.back().at - figures.front().at).count();
  EXPECT_GE(static_cast<double>(download_figures), seconds - 2) << describe(figures);
}

TEST_F(RealDownloadTest, TwoClipsAtOnceKeepTheirFiguresApart) {
  use("real");
  auto first = asio::co_spawn(test::test_executor(), fetch(0, 30, 201), asio::use_future);
  auto second = asio::co_spawn(test::test_executor(), fetch(10, 20, 202), asio::use_future);
  auto one = first.get();
  auto two = second.get();
  ASSERT_TRUE(one.has_value()) << one.error();
  ASSERT_TRUE(two.has_value()) << two.error();
  expect_sound_figures(figures_of(201), 0, 30, 1);
  expect_sound_figures(figures_of(202), 10, 20, 1);
}

TEST_F(RealDownloadTest, ASecondAttemptStartsItsFiguresAgain) {
  use("fail,real");
  auto clip = run_task(fetch(5, 15, 301));
  ASSERT_TRUE(clip.has_value()) << clip.error();
  const auto figures = figures_of(301);
  expect_sound_figures(figures, 5, 15, 2);
  // The failed attempt had begun its download before the second probe.
  auto second_probe = std::find_if(figures.begin(), figures.end(), [](const Figure& f) {
    return f.progress.stage == ClipStage::probe && f.progress.attempt == 2;
  });
  ASSERT_NE(second_probe, figures.end()) << describe(figures);
  EXPECT_EQ(std::prev(second_probe)->progress.stage, ClipStage::download) << describe(figures);
  EXPECT_EQ(std::prev(second_probe)->progress.attempt, 1) << describe(figures);
}

TEST(ClipFigures, ACallThatEndsEarlyStillSaysItEnded) {
  test::TempDir root;
  AppHandle app = test::make_app(root.path);
  test::install_test_tools(root.path);
  auto refused = run_task(fetch_clip(app, "https://example.com/watch?v=dQw4w9WgXcQ", 0, 10, DownloadLimits{},
                                     ClipCall{.id = 401}));
  ASSERT_FALSE(refused.has_value());
  const auto figures = figures_of(401);
  ASSERT_EQ(figures.size(), 1u) << describe(figures);
  EXPECT_TRUE(figures[0].progress.last);
}

}  // namespace
}  // namespace vorn
