// A request body read ahead of its transfer on a thread of its own, into a
// small bounded ring: the source's many small reads then overlap with
// encrypting and sending instead of taking turns with them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "net/http.hpp"

namespace vorn::net_detail {

class BodyReadAhead {
 public:
  // Starts reading `body` (which must outlive this) in pieces of at most
  // body.max_piece bytes into a ring of at most `capacity` bytes.
  BodyReadAhead(const HttpBody& body, std::size_t capacity);
  // Stops the reader and waits for it; a read in progress is finished first.
  ~BodyReadAhead();
  BodyReadAhead(const BodyReadAhead&) = delete;
  BodyReadAhead& operator=(const BodyReadAhead&) = delete;

  // Fills `into` with the next bytes of the body, as many as it holds or as
  // are left, waiting for the reader as needed. Gives the count, or the
  // source's failure. While waiting, gives up with nullopt once `abandoned`
  // is set.
  std::optional<Result<std::size_t>> take(std::span<char> into, const std::atomic<bool>& abandoned);

 private:
  void read_all();

  const HttpBody& body_;
  const std::size_t capacity_;
  std::unique_ptr<char[]> ring_;  // untouched until written, so unused room costs no memory
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;  // bytes the reader has put in, ever
  std::uint64_t taken_ = 0;    // bytes handed on, ever
  std::optional<std::string> failure_;
  bool stopping_ = false;
  // Who waits, and for how much: the other side wakes it only once that is
  // there, rather than for every piece.
  std::size_t taker_needs_ = 0;   // bytes the taker waits to find ready; 0: not waiting
  std::size_t reader_needs_ = 0;  // room the reader waits for; 0: not waiting
  std::thread reader_;
};

}  // namespace vorn::net_detail
