#include "net/body_read_ahead.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vorn::net_detail {

BodyReadAhead::BodyReadAhead(const HttpBody& body, std::size_t capacity)
    : body_(body),
      capacity_(std::max<std::size_t>(1, std::min<std::uint64_t>(capacity, body.length))),
      ring_(new char[capacity_]) {
  reader_ = std::thread([this] { read_all(); });
}

BodyReadAhead::~BodyReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  reader_.join();
}

void BodyReadAhead::read_all() {
  const std::size_t max_piece = std::max<std::size_t>(body_.max_piece, 1);
  while (true) {
    std::size_t at = 0;
    std::size_t room = 0;
    {
      std::unique_lock lock(mutex_);
      const std::uint64_t left = body_.length - written_;
      if (left == 0) return;
      const auto free_room = [&] { return capacity_ - static_cast<std::size_t>(written_ - taken_); };
      reader_needs_ = static_cast<std::size_t>(std::min<std::uint64_t>(max_piece, left));
      changed_.wait(lock, [&] { return stopping_ || free_room() >= reader_needs_; });
      reader_needs_ = 0;
      if (stopping_) return;
      at = static_cast<std::size_t>(written_ % capacity_);
      room = std::min<std::uint64_t>({capacity_ - at, free_room(), max_piece, left});
    }
    // Outside the lock: the taker never touches the room past written_.
    auto read = body_.read(std::span<char>(ring_.get() + at, room));
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!read) {
        failure_ = read.error();
      } else if (*read == 0 || *read > room) {
        // The length was announced in Content-Length; a source that ends
        // early (a file truncated meanwhile) must not leave the server waiting.
        failure_ = *read == 0 ? "the body ended after " + std::to_string(written_) + " of " +
                                    std::to_string(body_.length) + " bytes"
                              : std::string("the body source gave more bytes than asked for");
      } else {
        written_ += *read;
      }
      wake = taker_needs_ > 0 && (failure_ || written_ - taken_ >= taker_needs_);
    }
    if (wake) changed_.notify_all();
    if (!read || *read == 0 || *read > room) return;
  }
}

std::optional<Result<std::size_t>> BodyReadAhead::take(std::span<char> into, const std::atomic<bool>& abandoned) {
  std::uint64_t from = 0;
  std::size_t wanted = 0;
  {
    std::unique_lock lock(mutex_);
    wanted = static_cast<std::size_t>(std::min<std::uint64_t>({into.size(), body_.length - taken_, capacity_}));
    // Woken by the reader; the bound only lets an abandoned transfer go.
    while (written_ - taken_ < wanted && !failure_) {
      if (abandoned) {
        taker_needs_ = 0;
        return std::nullopt;
      }
      taker_needs_ = wanted;
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    taker_needs_ = 0;
    if (written_ - taken_ < wanted) return Result<std::size_t>(std::unexpected(*failure_));
    from = taken_;
  }
  // Outside the lock: the reader never writes into what it has put in and
  // nobody has taken yet.
  const std::size_t at = static_cast<std::size_t>(from % capacity_);
  const std::size_t first = std::min(wanted, capacity_ - at);
  std::memcpy(into.data(), ring_.get() + at, first);
  std::memcpy(into.data() + first, ring_.get(), wanted - first);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    taken_ += wanted;
    wake = reader_needs_ > 0;  // any room taken is at least a piece's worth
  }
  if (wake) changed_.notify_all();
  return Result<std::size_t>(wanted);
}

}  // namespace vorn::net_detail
