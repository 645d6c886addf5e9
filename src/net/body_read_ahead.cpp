#include "net/body_read_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "runtime/runtime.hpp"

namespace vorn::net_detail {

// What the reader thread and the transfer share; the last of them to let go
// frees it.
struct BodyReadAhead::Shared {
  Shared(const HttpBody& body, std::size_t capacity)
      : body(body),
        capacity(std::max<std::size_t>(1, std::min<std::uint64_t>(capacity, body.length))),
        ring(new char[this->capacity]) {}

  const HttpBody body;
  const std::size_t capacity;
  std::unique_ptr<char[]> ring;  // untouched until written, so unused room costs no memory
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t written = 0;  // bytes the reader has put in, ever
  std::uint64_t taken = 0;    // bytes handed on, ever
  std::optional<std::string> failure;
  bool stopping = false;
  // Who waits, and for how much: the other side wakes it only once that is
  // there, rather than for every piece.
  std::size_t taker_needs = 0;   // bytes the taker waits to find ready; 0: not waiting
  std::size_t reader_needs = 0;  // room the reader waits for; 0: not waiting
};

BodyReadAhead::BodyReadAhead(const HttpBody& body, std::size_t capacity)
    : shared_(std::make_shared<Shared>(body, capacity)) {
  // A reader whose source stalls for good keeps its thread after the request
  // has ended, so readers count among the threads whose work may never
  // return, which are bounded in number.
  if (!detail::start_detached_thread([shared = shared_] { read_all(*shared); })) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
}

BodyReadAhead::~BodyReadAhead() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
}

void BodyReadAhead::read_all(Shared& shared) {
  const std::size_t max_piece = std::max<std::size_t>(shared.body.max_piece, 1);
  while (true) {
    std::size_t at = 0;
    std::size_t room = 0;
    {
      std::unique_lock lock(shared.mutex);
      const std::uint64_t left = shared.body.length - shared.written;
      if (left == 0) return;
      const auto free_room = [&] { return shared.capacity - static_cast<std::size_t>(shared.written - shared.taken); };
      shared.reader_needs = static_cast<std::size_t>(std::min<std::uint64_t>(max_piece, left));
      shared.changed.wait(lock, [&] { return shared.stopping || free_room() >= shared.reader_needs; });
      shared.reader_needs = 0;
      if (shared.stopping) return;
      at = static_cast<std::size_t>(shared.written % shared.capacity);
      room = std::min<std::uint64_t>({shared.capacity - at, free_room(), max_piece, left});
    }
    // Outside the lock: the taker never touches the room past written.
    auto read = shared.body.read(std::span<char>(shared.ring.get() + at, room));
    bool wake = false;
    {
      std::lock_guard lock(shared.mutex);
      if (!read) {
        shared.failure = read.error();
      } else if (*read == 0 || *read > room) {
        // The length was announced in Content-Length; a source that ends
        // early (a file truncated meanwhile) must not leave the server waiting.
        shared.failure = *read == 0 ? "the body ended after " + std::to_string(shared.written) + " of " +
                                          std::to_string(shared.body.length) + " bytes"
                                    : std::string("the body source gave more bytes than asked for");
      } else {
        shared.written += *read;
      }
      wake = shared.taker_needs > 0 && (shared.failure || shared.written - shared.taken >= shared.taker_needs);
    }
    if (wake) shared.changed.notify_all();
    if (!read || *read == 0 || *read > room) return;
  }
}

std::optional<Result<std::size_t>> BodyReadAhead::take(std::span<char> into, const std::atomic<bool>& abandoned,
                                                       std::chrono::steady_clock::time_point deadline) {
  Shared& shared = *shared_;
  std::uint64_t from = 0;
  std::size_t wanted = 0;
  {
    std::unique_lock lock(shared.mutex);
    wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>({into.size(), shared.body.length - shared.taken, shared.capacity}));
    // Woken by the reader; the bound lets an abandoned transfer go.
    while (shared.written - shared.taken < wanted && !shared.failure) {
      // Inside curl's read callback curl can't keep its own time limit, so
      // a source that stalls is timed here.
      if (abandoned || std::chrono::steady_clock::now() >= deadline) {
        shared.taker_needs = 0;
        return std::nullopt;
      }
      shared.taker_needs = wanted;
      const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      shared.changed.wait_until(lock, std::min(deadline, bound));
    }
    shared.taker_needs = 0;
    if (shared.written - shared.taken < wanted) return Result<std::size_t>(std::unexpected(*shared.failure));
    from = shared.taken;
  }
  // Outside the lock: the reader never writes into what it has put in and
  // nobody has taken yet.
  const std::size_t at = static_cast<std::size_t>(from % shared.capacity);
  const std::size_t first = std::min(wanted, shared.capacity - at);
  std::memcpy(into.data(), shared.ring.get() + at, first);
  std::memcpy(into.data() + first, shared.ring.get(), wanted - first);
  bool wake = false;
  {
    std::lock_guard lock(shared.mutex);
    shared.taken += wanted;
    wake = shared.reader_needs > 0;  // any room taken is at least a piece's worth
  }
  if (wake) shared.changed.notify_all();
  return Result<std::size_t>(wanted);
}

}  // namespace vorn::net_detail
