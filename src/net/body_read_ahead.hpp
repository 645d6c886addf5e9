// A request body read ahead of its transfer on a thread of its own, into a
// small bounded ring: the source's many small reads then overlap with
// encrypting and sending instead of taking turns with them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "net/http.hpp"

namespace vorn::net_detail {

class BodyReadAhead {
 public:
  // Starts reading a copy of `body` in pieces of at most body.max_piece
  // bytes into a ring of at most `capacity` bytes. Throws std::system_error
  // when no thread can be made, or own_thread_limit threads whose work may
  // never return are running already (the reader is one of those).
  BodyReadAhead(const HttpBody& body, std::size_t capacity);
  // Stops the reader. A read still in progress is not waited for: a source
  // that stalls (a file on a hung mount) would hold the transfer for good.
  // The reader finishes it on its own, with the body's copy and the ring,
  // which it shares.
  ~BodyReadAhead();
  BodyReadAhead(const BodyReadAhead&) = delete;
  BodyReadAhead& operator=(const BodyReadAhead&) = delete;

  // Fills `into` with the next bytes of the body, as many as it holds or as
  // are left, waiting for the reader as needed. Gives the count, or the
  // source's failure. While waiting, gives up with nullopt once `abandoned`
  // is set or `deadline` has passed.
  std::optional<Result<std::size_t>> take(std::span<char> into, const std::atomic<bool>& abandoned,
                                          std::chrono::steady_clock::time_point deadline);

 private:
  struct Shared;
  static void read_all(Shared& shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn::net_detail
