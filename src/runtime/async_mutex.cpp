#include "runtime/async_mutex.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

namespace vorn {

// A waiter is the completion handler of one suspended lock() call. Handing
// it the lock posts a job that owns a Guard: if that job is destroyed without
// running (its task was destroyed meanwhile), the Guard passes the lock on.
struct LockWaiter {
  std::move_only_function<void(std::error_code, AsyncMutex::Guard)> complete;
};

struct AsyncMutexState {
  std::mutex mutex;
  std::size_t available = 1;  // holders that may still enter
  std::deque<std::shared_ptr<LockWaiter>> waiters;  // first come, first served

  static AsyncMutex::Guard make_guard(std::shared_ptr<AsyncMutexState> state) {
    return AsyncMutex::Guard(std::move(state));
  }

  // Gives the lock to the next waiter, or frees it when nobody waits.
  // Handing over can release another lock on this thread (a waiter whose
  // task is already gone drops its guard at once, one per queued waiter when
  // the runtime is torn down), so nested releases are queued and run by the
  // outermost one: the stack stays flat however long the queue.
  static void release(std::shared_ptr<AsyncMutexState> state) {
    thread_local std::vector<std::shared_ptr<AsyncMutexState>>* nested = nullptr;
    if (nested) {
      nested->push_back(std::move(state));
      return;
    }
    std::vector<std::shared_ptr<AsyncMutexState>> pending{std::move(state)};
    nested = &pending;
    struct Unset {
      ~Unset() { nested = nullptr; }
    } unset;
    while (!pending.empty()) {
      auto next = std::move(pending.back());
      pending.pop_back();
      hand_over(next);
    }
  }

  static void hand_over(const std::shared_ptr<AsyncMutexState>& state) {
    std::shared_ptr<LockWaiter> next;
    {
      std::lock_guard lock(state->mutex);
      if (state->waiters.empty()) {
        ++state->available;
        return;
      }
      next = std::move(state->waiters.front());
      state->waiters.pop_front();
    }
    next->complete({}, make_guard(state));
  }
};

namespace {

// Runs when the waiting task is cancelled: a waiter still in the queue leaves
// it and resumes with operation_aborted. One that already got the lock is
// left alone; its task receives the Guard, which releases on unwinding.
struct CancelWaiter {
  std::weak_ptr<AsyncMutexState> state;
  std::weak_ptr<LockWaiter> waiter;

  void operator()(asio::cancellation_type) {
    auto locked_state = state.lock();
    auto target = waiter.lock();
    if (!locked_state || !target) return;
    {
      std::lock_guard lock(locked_state->mutex);
      auto& queue = locked_state->waiters;
      auto it = std::find(queue.begin(), queue.end(), target);
      if (it == queue.end()) return;
      queue.erase(it);
    }
    target->complete(asio::error::operation_aborted, AsyncMutex::Guard());
  }
};

struct LockInitiation {
  std::shared_ptr<AsyncMutexState> state;

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<LockWaiter>();
    auto gate = detail::completion_gate(asio::get_associated_executor(handler));
    waiter->complete = [gate, handler = std::move(handler)](std::error_code error, AsyncMutex::Guard guard) mutable {
      detail::complete_later(gate, std::move(handler), error, std::move(guard));
    };
    {
      std::unique_lock lock(state->mutex);
      if (state->available > 0) {
        --state->available;
        lock.unlock();
        waiter->complete({}, AsyncMutexState::make_guard(state));
        return;
      }
      if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{state, waiter});
      state->waiters.push_back(std::move(waiter));
    }
  }
};

}  // namespace

AsyncMutex::AsyncMutex(std::size_t holders) : state_(std::make_shared<AsyncMutexState>()) {
  state_->available = holders;
}

AsyncMutex::Guard::Guard(std::shared_ptr<AsyncMutexState> state) : state_(std::move(state)) {}

AsyncMutex::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    if (state_) AsyncMutexState::release(std::move(state_));
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  if (state_) AsyncMutexState::release(std::move(state_));
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->available > 0) {
      --state->available;
      co_return AsyncMutexState::make_guard(state);
    }
  }
  // Named, not a temporary: GCC 12 destroys some temporaries of a co_await
  // operand twice.
  LockInitiation initiation{state};
  Guard guard = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code, Guard)>(
      std::move(initiation), asio::use_awaitable);
  co_return guard;
}

}  // namespace vorn
