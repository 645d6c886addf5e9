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
#include "clips/clip_dir.hpp"
#include "clips/ytdlp_error.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/os_error.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unique_fd.hpp"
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

// An information file is handed to yt-dlp, which takes options for ffmpeg
// from it, so only one that vorn wrote counts: a regular file of this user,
// looked at without following a link, that nobody else may write.
bool has_fresh_file(const fs::path& clip_dir, const std::string& name) {
  auto dir = open_clip_dir(clip_dir);
  if (!dir) return false;
  struct stat status {};
  if (::fstatat(dir->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 022) != 0) return false;
  return is_fresh_video_info(status.st_mtim, std::chrono::system_clock::now());
}

Result<void> write_all(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::unexpected(os_error_text(errno));
    written += static_cast<std::size_t>(count);
  }
  return ok();
}

// Gives `part` in `dir` the bytes, as a new file of vorn's own. An unnamed
// file is linked in under the name once it is written, so the name never
// shows a file half written; where the file system has no unnamed files the
// name is created exclusively. Either way a link or anything else found at
// the name is removed first, never followed.
Result<void> write_new_file(int dir, const std::string& part, const std::string& bytes) {
  UniqueFd unnamed(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (unnamed) {
    if (auto written = write_all(unnamed.get(), bytes); !written) return written;
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(unnamed.get());
    for (int tries = 0; tries < 2; ++tries) {
      if (::linkat(AT_FDCWD, by_descriptor.c_str(), dir, part.c_str(), AT_SYMLINK_FOLLOW) == 0) return ok();
      if (errno != EEXIST || ::unlinkat(dir, part.c_str(), 0) != 0) return std::unexpected(os_error_text(errno));
    }
    return std::unexpected(os_error_text(EEXIST));
  }
  for (int tries = 0; tries < 2; ++tries) {
    UniqueFd named(::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (named) {
      if (auto written = write_all(named.get(), bytes); !written) return written;
      if (::close(named.release()) != 0) return std::unexpected(os_error_text(errno));
      return ok();
    }
    if (errno != EEXIST || ::unlinkat(dir, part.c_str(), 0) != 0) return std::unexpected(os_error_text(errno));
  }
  return std::unexpected(os_error_text(EEXIST));
}

// Writes `bytes` to `part` in the clip directory, then renames it over
// `target` (a link at `target` is replaced, not followed). The error is the
// OS error text.
Result<void> replace_file(const fs::path& clip_dir, const std::string& part, const std::string& target,
                          const std::string& bytes) {
  auto dir = open_clip_dir(clip_dir);
  if (!dir) return std::unexpected(dir.error());
  if (auto written = write_new_file(dir->get(), part, bytes); !written) return written;
  if (::renameat(dir->get(), part.c_str(), dir->get(), target.c_str()) != 0) {
    return std::unexpected(os_error_text(errno));
  }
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
  const std::string info_name = info_path.filename().string();
  auto look = [&clip_dir, &info_name] { return has_fresh_file(clip_dir, info_name); };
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

  const std::string part_name = "info-" + video_id + ".part";
  auto write = [&clip_dir, &part_name, &info_name, &run] {
    return replace_file(clip_dir, part_name, info_name, run->exit.stdout_bytes);
  };
  auto written = co_await run_blocking(std::move(write));
  if (!written) co_return std::unexpected(written.error());
  if (!*written) co_return std::unexpected(written->error());
  co_return info_path;
}

}  // namespace vorn
