// A mutual-exclusion lock for tasks: waiting for it suspends the task and
// occupies no thread. The guard releases it on every way out, including the
// destruction of a task that was abandoned while holding or waiting for it.
// Made for more than one holder, it lets that many tasks in at once and
// queues the rest, first come, first served.
#pragma once

#include <cstddef>
#include <memory>

#include "runtime/result.hpp"

namespace vorn {

struct AsyncMutexState;  // opaque: the lock flag and the queue of waiters

class AsyncMutex {
 public:
  explicit AsyncMutex(std::size_t holders = 1);
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();  // unlocks, handing the lock to the next waiter
   private:
    friend class AsyncMutex;
    friend struct AsyncMutexState;
    explicit Guard(std::shared_ptr<AsyncMutexState> state);
    std::shared_ptr<AsyncMutexState> state_;
  };

  // Waits until the lock is free and takes it.
  Task<Guard> lock();

 private:
  std::shared_ptr<AsyncMutexState> state_;
};

}  // namespace vorn
