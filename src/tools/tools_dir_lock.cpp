/*
 * Takes an exclusive flock for one tools directory, polling while another holder has it. The
 * directory itself is tried first; if it can't be opened or locked, the fallback file takes its
 * place for the rest of the wait. If that is refused too, the caller gets a lock that holds
 * nothing.
 */
#include "tools/tools_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tools/digest.hpp"

namespace vorn {
namespace fs = std::filesystem;

namespace {

enum class Attempt { taken, busy, refused };

Attempt try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Attempt::taken;
    if (errno == EINTR) continue;
    // Only EWOULDBLOCK means that someone else holds the lock and waiting can help.
    return errno == EWOULDBLOCK ? Attempt::busy : Attempt::refused;
  }
}

int open_fallback(const std::optional<fs::path>& fallback) {
  if (!fallback) return -1;
  return ::open(fallback->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

std::optional<fs::path> runtime_lock_file(const PathResolver& paths, const fs::path& dir) {
  const auto runtime_dir = paths.env("XDG_RUNTIME_DIR");
  if (!runtime_dir || runtime_dir->empty() || !fs::path(*runtime_dir).is_absolute()) return std::nullopt;
  // Hashing turns a path of any length, slashes included, into 16 hex digits that fit in a file
  // name.
  return fs::path(*runtime_dir) / (paths.app_id + ".tools-" + sha256_hex(dir.string()).substr(0, 16) + ".lock");
}

Task<ToolsDirLock> lock_tools_dir(fs::path dir, std::optional<fs::path> fallback) {
  ToolsDirLock candidate(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool on_fallback = false;
  std::chrono::milliseconds pause{5};
  for (;;) {
    // A descriptor of -1, from a failed open or an absent fallback, counts as refused.
    const Attempt attempt = candidate.fd() >= 0 ? try_lock(candidate.fd()) : Attempt::refused;
    if (attempt == Attempt::taken) co_return candidate;
    if (attempt == Attempt::refused) {
      if (on_fallback) co_return ToolsDirLock();
      candidate = ToolsDirLock(open_fallback(fallback));
      on_fallback = true;
      continue;
    }
    // Another process runs a pass, which may take minutes: look again soon,
    // without holding a thread meanwhile.
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
    // The pauses run 5, 10, 20, 40, 80 and then 100 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace vorn
