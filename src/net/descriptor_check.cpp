/*
 * Tests for free descriptors by really opening some and closing them on return, so an answer of 0
 * is a snapshot, not a reservation. Shortages met here or reported by callers go into one
 * process-wide atomic time, which only moves forward. Later queries compare against that time.
 */
#include "net/descriptor_check.hpp"

#include <array>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "runtime/unique_fd.hpp"

namespace vorn::net_detail {

namespace {

using Clock = std::chrono::steady_clock;

// The latest shortage, as ticks of the steady clock; the minimum: none yet.
std::atomic<Clock::rep>& latest_shortage() {
  static std::atomic<Clock::rep> latest{Clock::time_point::min().time_since_epoch().count()};
  return latest;
}

}  // namespace

void note_descriptor_error(int error) {
  if (error != EMFILE && error != ENFILE) return;
  const Clock::rep now = Clock::now().time_since_epoch().count();
  auto& latest = latest_shortage();
  Clock::rep seen = latest.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so an older time never replaces a newer one from another
  // thread.
  while (seen < now && !latest.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

int descriptor_shortage(int wanted) {
  // An event counter is the cheapest descriptor to make: no file, no
  // socket. Its copies count against the same limits.
  UniqueFd first(::eventfd(0, EFD_CLOEXEC));
  if (!first) {
    const int error = errno;
    note_descriptor_error(error);
    // Other errors, such as ENOMEM, prove no descriptor shortage and give 0.
    return error == EMFILE || error == ENFILE ? error : 0;
  }
  std::array<UniqueFd, descriptors_per_transfer> copies;
  // `first` counts as one, so wanted = 4 makes 3 copies, all held open together until return.
  for (int i = 1; i < wanted && i <= static_cast<int>(copies.size()); ++i) {
    copies[i - 1] = UniqueFd(::fcntl(first.get(), F_DUPFD_CLOEXEC, 0));
    if (!copies[i - 1]) {
      const int error = errno;
      note_descriptor_error(error);
      return error == EMFILE || error == ENFILE ? error : 0;
    }
  }
  return 0;
}

bool descriptor_shortage_seen_since(Clock::time_point since) {
  return latest_shortage().load(std::memory_order_relaxed) >= since.time_since_epoch().count();
}

std::string descriptor_shortage_text(int error) {
  if (error == ENFILE) return "too many open files in the system: vorn has no descriptor left for this request";
  return "too many open files: vorn has no descriptor left for this request";
}

}  // namespace vorn::net_detail
