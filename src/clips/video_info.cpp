#include "clips/video_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>

#include "build_config.hpp"
#include "clips/ytdlp_error.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/os_error.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "tools/tool_process.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds reuse_window{7200};

// One lock per video id, so that probes of one video run one after the
// other while probes of different videos run in parallel. Entries are never
// removed; each is shared by the table and the probes that hold or await it.
struct ProbeLocks {
  AsyncMutex table_lock;  // held only for a lookup or insertion
  std::map<std::string, std::shared_ptr<AsyncMutex>> by_id;
};

ProbeLocks& probe_locks() {
  static ProbeLocks* const locks = new ProbeLocks();  // outlives every task, so never destroyed
  return *locks;
}

Task<std::shared_ptr<AsyncMutex>> probe_lock(const std::string& video_id) {
  auto& locks = probe_locks();
  auto table = co_await locks.table_lock.lock();
  auto& lock = locks.by_id[video_id];
  if (!lock) lock = std::make_shared<AsyncMutex>();
  co_return lock;
}

// Warm-ups are background work: at most two of their probes run at a time,
// the rest wait in order, and each yt-dlp runs at a lower CPU priority. A
// probe that a command waits for never queues here, so it never waits for a
// warm-up that hasn't started: the per-id lock is taken only after a slot.
AsyncMutex& warm_up_slots() {
  static AsyncMutex* const slots = new AsyncMutex(2);  // outlives every task, so never destroyed
  return *slots;
}
constexpr int warm_up_niceness = 10;

bool has_fresh_file(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;  // missing, or a dangling link
  return is_fresh_video_info(status.st_mtim, std::chrono::system_clock::now());
}

// Writes `bytes` to `part`, then renames it over `target`. The error is the
// OS error text.
Result<void> replace_file(const fs::path& part, const fs::path& target, const std::string& bytes) {
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error_text(error));
    }
    written += static_cast<std::size_t>(count);
  }
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  if (::rename(part.c_str(), target.c_str()) != 0) return std::unexpected(os_error_text(errno));
  return ok();
}

}  // namespace

std::string probe_link(const std::string& video_id) {
  return "https://" + std::string(build::youtube_web_host) + "/watch?v=" + video_id;
}

fs::path video_info_path(const fs::path& clip_dir, const std::string& video_id) {
  return clip_dir / ("info-" + video_id + ".json");
}

bool is_fresh_video_info(std::chrono::system_clock::time_point modified, std::chrono::system_clock::time_point now) {
  return now >= modified && now - modified < reuse_window;
}

bool is_fresh_video_info(const struct timespec& modified, std::chrono::system_clock::time_point now) {
  // In whole seconds and the nanoseconds past them, so that no value (a file
  // dated centuries ahead, say) overflows: as one count of nanoseconds, a
  // file's time can be out of range.
  constexpr std::int64_t nanos_per_second = 1'000'000'000;
  if (modified.tv_nsec < 0 || modified.tv_nsec >= nanos_per_second) return false;
  const std::int64_t now_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t now_seconds = now_nanos / nanos_per_second, now_fraction = now_nanos % nanos_per_second;
  if (now_fraction < 0) {
    now_seconds -= 1;
    now_fraction += nanos_per_second;
  }
  if (modified.tv_sec > now_seconds || modified.tv_sec < now_seconds - reuse_window.count()) return false;
  const std::int64_t age = (now_seconds - modified.tv_sec) * nanos_per_second + now_fraction - modified.tv_nsec;
  return age >= 0 && age < reuse_window.count() * nanos_per_second;
}

Task<Result<fs::path>> fetch_video_info(ToolPaths tools, fs::path clip_dir, std::string link, std::string video_id,
                                        std::chrono::steady_clock::duration limit, ProbePriority priority) {
  const fs::path info_path = video_info_path(clip_dir, video_id);
  AsyncMutex::Guard slot;
  if (priority == ProbePriority::background) slot = co_await warm_up_slots().lock();
  const auto lock = co_await probe_lock(video_id);
  const auto held = co_await lock->lock();

  // On a thread of its own: on a hung mount the lookup may never return, and
  // must then hold up only this probe, never a worker of the runtime.
  auto look = [&info_path] { return has_fresh_file(info_path); };
  auto fresh = co_await run_on_own_thread(std::move(look));
  if (!fresh) co_return std::unexpected(fresh.error());
  if (*fresh) co_return info_path;

  Environment environment = co_await ytdlp_environment();
  ProcessCommand command = tool_command(tools.yt_dlp, tools.dir, std::move(environment));
  command.args = {"--ignore-config", "--no-playlist", "-J", "--js-runtimes", "deno:" + tools.deno.string(), "--", link};
  command.stdout_mode = OutputMode::capture;
  command.stderr_mode = OutputMode::capture;
  if (priority == ProbePriority::background) command.niceness = warm_up_niceness;
  auto run = co_await run_tool(command, limit);
  if (!run) co_return std::unexpected("Couldn't start yt-dlp: " + run.error());
  if (run->end == ProcessRun::End::timed_out) co_return std::unexpected(std::string("YouTube took too long to answer."));
  if (!run->exit.success() || run->exit.stdout_bytes.empty()) {
    co_return std::unexpected(ytdlp_error_text(run->exit.stderr_bytes));
  }

  const fs::path part_path = clip_dir / ("info-" + video_id + ".part");
  auto write = [&part_path, &info_path, &run] { return replace_file(part_path, info_path, run->exit.stdout_bytes); };
  auto written = co_await run_blocking(std::move(write));
  if (!written) co_return std::unexpected(written.error());
  if (!*written) co_return std::unexpected(written->error());
  co_return info_path;
}

}  // namespace vorn
