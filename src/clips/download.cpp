#include "clips/download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "clips/clip_dir.hpp"
#include "clips/clip_progress.hpp"
#include "clips/utf8.hpp"
#include "clips/ytdlp_error.hpp"
#include "runtime/os_error.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "tools/install.hpp"
#include "tools/tool_process.hpp"
#include "url/youtube_link.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// A zero exit status alone doesn't prove there is a video: a clip of 9999 bytes is deleted and
// refused, one of 10000 passes.
constexpr std::uint64_t min_clip_bytes = 10000;

void append_seconds(std::string& text, double seconds) {
  seconds += 0.0;  // -0 becomes 0: a section never starts at "-0.000"
  std::array<char, 64> buffer{};
  // to_chars ignores the locale, so the decimal mark is a dot even where the user's language
  // writes a comma. It rounds to milliseconds: 1.23456 becomes "1.235". Were the buffer too small,
  // nothing would be appended.
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds, std::chars_format::fixed, 3);
  if (error == std::errc()) text.append(buffer.data(), end);
}

// Closes the listing on every way out of a function. unique_ptr skips its deleter for a null
// pointer, so a failed opendir needs no special case.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The clip directory opened for listing (closedir closes the descriptor).
Result<std::unique_ptr<DIR, DirCloser>> list_clip_dir(const fs::path& clip_dir) {
  auto fd = open_clip_dir(clip_dir);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd->get()));
  if (!dir) return std::unexpected(os_error_text(errno));
  (void)fd->release();
  return dir;
}

std::optional<std::string> find_clip_in(DIR* dir, const std::string& clip_name) {
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = repair_utf8(entry->d_name);
    if (!name.starts_with(clip_name) || !name.ends_with(".mp4")) continue;
    // A link or anything else but a regular file under the clip's name is
    // nobody's clip: it is never followed, read or sent.
    struct stat status {};
    if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
    return std::string(entry->d_name);
  }
  return std::nullopt;
}

// How the clip of one finished run was judged. Everything is looked up in
// the clip directory that was listed, by the listed name, never following a
// link: only a regular file there is a clip.
Result<ClipFile> judge_run(const fs::path& clip_dir, const std::string& clip_name, const ProcessExit& exit) {
  auto dir = list_clip_dir(clip_dir);
  if (!dir) return std::unexpected(dir.error());
  const int dir_fd = ::dirfd(dir->get());
  auto found = find_clip_in(dir->get(), clip_name);
  if (!found) return std::unexpected(ytdlp_error_text(exit.stderr_bytes));

  if (!exit.success()) {
    ::unlinkat(dir_fd, found->c_str(), 0);
    return std::unexpected(ytdlp_error_text(exit.stderr_bytes));
  }
  struct stat status {};
  if (::fstatat(dir_fd, found->c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size < min_clip_bytes) {
    ::unlinkat(dir_fd, found->c_str(), 0);
    return std::unexpected(std::string("YouTube sent an empty video."));
  }
  return ClipFile{repair_utf8((clip_dir / *found).native()), size};
}

constexpr auto clip_progress_interval = std::chrono::milliseconds(500);

// The bytes of every file in `clip_dir` whose name begins with `clip_name`:
// the parts yt-dlp and ffmpeg write, then the clip.
std::uint64_t bytes_written(const fs::path& clip_dir, const std::string& clip_name) noexcept {
  auto dir = list_clip_dir(clip_dir);
  if (!dir) return 0;
  std::uint64_t total = 0;
  while (const dirent* entry = ::readdir(dir->get())) {
    if (std::string_view(entry->d_name).rfind(clip_name, 0) != 0) continue;
    struct stat status {};
    if (::fstatat(::dirfd(dir->get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) {
      total += static_cast<std::uint64_t>(status.st_size);
    }
  }
  return total;
}

// What a download's standard error has told of ffmpeg's position. The
// process collects the stream on one strand and the watch reads it on
// another.
struct SharedPosition {
  std::mutex mutex;
  FfmpegPosition position;
};

// Reports the clip's bytes and seconds about twice a second. It ends only
// when cancelled, which is how the run below stops it.
Task<void> watch_clip(fs::path clip_dir, std::string clip_name, ClipProgress progress,
                      std::shared_ptr<SharedPosition> shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(clip_progress_interval);
    std::error_code waited;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    if (waited == asio::error::operation_aborted) co_return;
    auto measure = [&] { return bytes_written(clip_dir, clip_name); };
    auto bytes = co_await run_blocking(std::move(measure));
    if (!bytes) continue;
    progress.bytes = *bytes;
    std::optional<double> seconds;
    bool finished = false;
    {
      std::lock_guard lock(shared->mutex);
      seconds = shared->position.seconds();
      finished = shared->position.finished();
    }
    if (seconds) progress.done = std::clamp(*seconds, *progress.done, *progress.total);
    if (finished) progress.stage = ClipStage::finishing;
    report_clip_progress(progress);
  }
}

// The download run, watched while it lasts.
Task<Result<ProcessRun>> run_watched(ProcessCommand command, std::chrono::steady_clock::duration limit,
                                     fs::path clip_dir, std::string clip_name, ClipProgress progress) {
  using namespace asio::experimental::awaitable_operators;
  auto shared = std::make_shared<SharedPosition>();
  command.stderr_observer = [shared](std::string_view piece) {
    std::lock_guard lock(shared->mutex);
    shared->position.feed(piece);
  };
  // Named first: GCC 12 mishandles temporaries inside a co_await expression.
  auto running = run_tool(std::move(command), limit);
  auto watching = watch_clip(std::move(clip_dir), std::move(clip_name), std::move(progress), shared);
  auto outcome = co_await (std::move(running) || std::move(watching));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(std::string("the download's watch ended first"));  // not reached
}

// Tells the watchers that the call has got to `stage`, once it has been
// there for `after`; then waits to be cancelled.
Task<void> report_stage_after(std::chrono::steady_clock::duration after, ClipProgress progress) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(after);
  std::error_code waited;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, waited));
  if (waited == asio::error::operation_aborted) co_return;
  report_clip_progress(progress);
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, waited));
}

// Tools found current answer within a moment; a wait longer than this is
// an installation pass.
constexpr auto tools_pass_sign = std::chrono::milliseconds(200);

Task<Result<ToolPaths>> ensure_tools_watched(AppHandle app, ClipProgress progress) {
  using namespace asio::experimental::awaitable_operators;
  progress.stage = ClipStage::tools;
  auto ensuring = ensure_tools(std::move(app));
  auto telling = report_stage_after(tools_pass_sign, std::move(progress));
  auto outcome = co_await (std::move(ensuring) || std::move(telling));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(std::string("the tools' watch ended first"));  // not reached
}

// Tells the watchers the call's last figure, however the call ends.
struct LastFigure {
  ClipProgress progress;
  ~LastFigure() {
    progress.last = true;
    report_clip_progress(progress);
  }
};

}  // namespace

// The leading "*" makes yt-dlp read a time range; without it the text would be a pattern for
// chapter titles.
std::string section_text(double start, double end) {
  std::string text = "*";
  append_seconds(text, start);
  text += '-';
  append_seconds(text, end);
  return text;
}

// 64 random bits keep downloads that share the directory apart, and hex digits contain no "%",
// which yt-dlp's output template would interpret.
std::string random_clip_name() {
  std::array<unsigned char, 8> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop carries
    // on from what is already filled.
    const ssize_t count = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    filled += static_cast<std::size_t>(count);
  }
  // The fallback draws all eight bytes afresh, including those already filled.
  if (filled < bytes.size()) {  // no getrandom: the OS-seeded standard generator
    std::random_device device;
    std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) | device());
    std::uniform_int_distribution<unsigned> byte(0, 255);
    for (auto& b : bytes) b = static_cast<unsigned char>(byte(generator));
  }
  constexpr std::string_view digits = "0123456789abcdef";
  std::string name;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 gives "a7".
    name += digits[b >> 4];
    name += digits[b & 0x0F];
  }
  return name;
}

// From 10 to 910 is exactly 900 seconds and passes; 10 to 910.5 doesn't. Infinite times fail too,
// since the length is then infinite or NaN.
bool is_accepted_section(double start, double end) {
  const double length = end - start;
  return start >= 0 && length >= 0.5 && length <= 900;
}

Result<std::optional<std::string>> find_clip(const fs::path& clip_dir, const std::string& clip_name) {
  auto dir = list_clip_dir(clip_dir);
  if (!dir) return std::unexpected(dir.error());
  return find_clip_in(dir->get(), clip_name);
}

Task<Result<ClipFile>> download_attempt(ToolPaths tools, fs::path clip_dir, fs::path info_path, double start,
                                        double end, ClipProgress which, DownloadLimits limits) {
  const std::string clip_name = random_clip_name();
  const fs::path output_template = clip_dir / (clip_name + ".%(ext)s");

  Environment environment = co_await ytdlp_environment();
  ProcessCommand command = tool_command(tools.yt_dlp, tools.dir, std::move(environment));
  command.args = {"--ignore-config",
                  "--no-progress",
                  "--load-info-json",
                  info_path.string(),
                  "-f",
                  std::string(clip_format_selector),
                  "--merge-output-format",
                  "mp4",
                  "--remux-video",
                  "mp4",
                  "--download-sections",
                  section_text(start, end),
                  "--ffmpeg-location",
                  tools.ffmpeg.string(),
                  "--js-runtimes",
                  "deno:" + tools.deno.string(),
                  "-o",
                  output_template.string()};
  command.stdout_mode = OutputMode::discard;
  command.stderr_mode = OutputMode::capture;
  // Arguments of a coroutine are named values, never temporaries, which
  // GCC 12 may destroy twice.
  ClipProgress progress = std::move(which);
  progress.stage = ClipStage::download;
  progress.bytes = 0;
  progress.total = end - start;
  progress.done = 0.0;
  report_clip_progress(progress);
  auto watched = run_watched(command, limits.download, clip_dir, clip_name, progress);
  auto run = co_await on_strand(std::move(watched));
  if (!run) co_return std::unexpected("Couldn't start yt-dlp: " + run.error());
  if (run->end == ProcessRun::End::timed_out) {
    co_return std::unexpected(std::string("The YouTube download took too long."));
  }
  // Work for run_blocking is always a named lambda: GCC 12 destroys a
  // lambda temporary passed to a coroutine twice.
  auto judge = [&] { return judge_run(clip_dir, clip_name, run->exit); };
  auto judged = co_await run_blocking(std::move(judge));
  if (!judged) co_return std::unexpected(judged.error());
  if (*judged) {
    // The whole section is in: the figure that comes right before the clip.
    progress.stage = ClipStage::finishing;
    progress.bytes = (*judged)->size;
    progress.done = progress.total;
    report_clip_progress(progress);
  }
  co_return std::move(*judged);
}

Task<Result<ClipFile>> download_clip(ToolPaths tools, fs::path clip_dir, std::string url, double start, double end,
                                     DownloadLimits limits, ClipCall call) {
  const auto video_id = youtube_video_id(url);
  if (!video_id) co_return std::unexpected(std::string("That isn't a YouTube video link."));

  // yt-dlp gets the canonical watch link of the id that vorn read, never the
  // page's text: it parses links its own way and could read another host.
  Result<ClipFile> outcome = std::unexpected(std::string());
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const ClipProgress which{.call = call, .video_id = *video_id, .attempt = attempt, .stage = ClipStage::probe};
    report_clip_progress(which);
    auto info_path = co_await fetch_video_info(tools, clip_dir, probe_link(*video_id), *video_id, limits.probe);
    if (!info_path) co_return std::unexpected(info_path.error());
    outcome = co_await download_attempt(tools, clip_dir, *info_path, start, end, which, limits);
    if (outcome) co_return outcome;
    // The next probe must ask YouTube again rather than reuse what may
    // have made this attempt fail.
    auto remove_info = [&clip_dir, name = info_path->filename().string()] {
      auto dir = open_clip_dir(clip_dir);
      return dir ? ::unlinkat(dir->get(), name.c_str(), 0) : -1;
    };
    co_await run_blocking(std::move(remove_info));
  }
  co_return outcome;
}

Task<Result<ClipFile>> fetch_clip(AppHandle app, std::string url, double start, double end, DownloadLimits limits,
                                  ClipCall call) {
  call.url = url;
  call.start = start;
  call.end = end;
  const LastFigure last{.progress = {.call = call, .video_id = youtube_video_id(url).value_or(std::string())}};
  if (!is_youtube_link(url)) co_return std::unexpected(std::string("Only YouTube links download on your computer."));
  if (!is_accepted_section(start, end)) {
    co_return std::unexpected(std::string("Choose a part of the video up to 15 minutes long."));
  }
  auto tools = co_await ensure_tools_watched(app, last.progress);
  if (!tools) co_return std::unexpected(tools.error());
  auto dir = co_await clip_dir_off_workers(app);
  if (!dir) co_return std::unexpected(dir.error());
  co_return co_await download_clip(std::move(*tools), std::move(*dir), std::move(url), start, end, limits,
                                   std::move(call));
}

Task<Result<ClipFile>> yt_window(AppHandle app, std::string url, double start, double end, std::uint64_t call) {
  return fetch_clip(std::move(app), std::move(url), start, end, DownloadLimits{}, ClipCall{.id = call});
}

}  // namespace vorn
