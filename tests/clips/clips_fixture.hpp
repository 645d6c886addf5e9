// What the clip tests share: a runtime to run commands on, an application
// handle whose per-user directories lie in a fresh temporary directory, and
// a tools directory that ensure_tools finds current, holding the stand-in
// yt-dlp, Debian's real ffmpeg and a dummy deno.
#pragma once

#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app/handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unique_fd.hpp"
#include "tools/tool_set.hpp"

namespace vorn::test {

// A directory removed with everything in it at the end of its scope.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

// The runtime every test's commands run on (two workers, like CI).
asio::any_io_executor test_executor();

// Runs a task on the test runtime and waits for its value.
template <class T>
T run_task(Task<T> task) {
  return asio::co_spawn(test_executor(), std::move(task), asio::use_future).get();
}

// An application whose data and cache directories lie under `root`.
AppHandle make_app(const std::filesystem::path& root);

// The same application with its cache directory (XDG_CACHE_HOME) at `cache`.
AppHandle with_cache_home(const AppHandle& app, const std::filesystem::path& cache);

// The clip directory of such an application (not created).
std::filesystem::path clip_dir_of(const std::filesystem::path& root);

// Provisions the tools directory of the application under `root`: the
// stand-in yt-dlp, ffmpeg, deno, the pins of the built-in set and a control
// file. Gives the directory's ToolPaths. The stand-in is the source tree's,
// or a copy of it at `fake_yt_dlp`.
ToolPaths install_test_tools(const std::filesystem::path& root);
ToolPaths install_test_tools(const std::filesystem::path& root, const std::filesystem::path& fake_yt_dlp);

// Replaces the stand-in's control file (see tests/clips/fake-yt-dlp).
void set_fake_behaviour(const ToolPaths& tools, const std::string& settings);

// The lines the stand-in logged, and how many start with `kind`.
std::string fake_calls(const ToolPaths& tools);
int count_calls(const ToolPaths& tools, const std::string& kind);

// A 20-second test video (testsrc and a sine tone) made once per run.
std::filesystem::path source_video();

// The real yt-dlp for the tests that hand downloads to it: a directory into
// which Debian's pure-Python package was extracted (dpkg-deb -x), from
// VORN_REAL_YT_DLP or else /opt/vorn-test/yt-dlp (scripts/install-deps.sh
// puts it there). Nothing when it isn't there.
std::optional<std::filesystem::path> real_ytdlp_root();

// A loopback HTTP server of a 30-second video (H.264 video alone, about
// 800 kbit/s, and AAC audio alone, as YouTube offers them) that sends each
// response at `rate` bytes a second, and an information file whose two
// formats point at it, for yt-dlp's --load-info-json.
class SlowMediaServer {
 public:
  explicit SlowMediaServer(std::size_t rate);
  ~SlowMediaServer();
  SlowMediaServer(const SlowMediaServer&) = delete;
  SlowMediaServer& operator=(const SlowMediaServer&) = delete;
  // The information file, for video `id`.
  std::string info_json(const std::string& id) const;
  // The share of the video format sent so far, 0 to 1: the audio, a sixth
  // of the size, comes in first, so the video tells how much of the section
  // has come.
  double video_sent() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The duration ffprobe reads from a media file, in seconds.
double media_duration(const std::filesystem::path& file);

// Whether the process `pid` has ended (gone, or a zombie awaiting its
// reaper), waiting a while for a signal already sent to take effect.
bool process_ended(int pid);

// Writes `bytes` to `path`.
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// SHA-256 of the bytes, as 64 lowercase hex digits.
std::string sha256_hex(const std::string& bytes);

// The misbehaving FUSE file system of tests/clips/stalling_fuse_fs.cpp,
// mounted at `mountpoint` (created) by a server process of its own: a size-0
// root directory holding "stalled.mp4", whose reads never return, and two
// more directories, "a" and "b", in which any name containing "hung" is
// looked up without end. The server is found beside the running program
// (the clip tests'); elsewhere the mount is unavailable. Dropping it aborts
// the connection, so that every call still hanging there fails at once, ends
// the server and detaches the mount: nothing outlives the test. Needs root.
struct StallingFuseMount {
  explicit StallingFuseMount(std::filesystem::path mountpoint);
  ~StallingFuseMount();
  // Waits (up to 20 s) until the server has left `count` requests in all
  // unanswered.
  bool wait_for_stalls(int count);
  StallingFuseMount(const StallingFuseMount&) = delete;
  StallingFuseMount& operator=(const StallingFuseMount&) = delete;
  std::string unavailable;  // empty when mounted, else why not
  std::filesystem::path mountpoint;
  int server = -1;
  UniqueFd reports;         // the server's standard output
  int stalls = 0;           // "stalled" lines read so far
  unsigned connection = 0;  // its number under /sys/fs/fuse/connections

 private:
  std::string read_report();  // the server's next line; "" when none comes
};

// A fresh btrfs file system on a loop image at `image`, mounted at
// `mountpoint` (created) until dropped. Needs root, mkfs.btrfs and loop
// devices.
struct BtrfsLoopMount {
  BtrfsLoopMount(std::filesystem::path image, std::filesystem::path mountpoint);
  ~BtrfsLoopMount();
  BtrfsLoopMount(const BtrfsLoopMount&) = delete;
  BtrfsLoopMount& operator=(const BtrfsLoopMount&) = delete;
  std::string unavailable;  // empty when mounted, else why not
  std::filesystem::path mountpoint;
};

}  // namespace vorn::test
