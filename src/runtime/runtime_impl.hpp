// Templates and plumbing behind runtime.hpp. Not for direct inclusion.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/os_error.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vorn::detail {

// Work that finishes on a thread of its own (a blocking pool, a transfer
// thread) must hand its result back to the task's executor. Once that
// executor's context has begun to shut down, posting to it would touch freed
// memory or destroy the handler on the spot, so each context gets a gate,
// closed before anything of the context is torn down.
//
// A post is not made under the gate's mutex: destroying a handler can
// complete another one (a lock handed to its next waiter) on the same
// thread, which must not find the mutex held. Closing instead waits until
// the posts that other threads began before it have returned.
struct CompletionGate {
  std::mutex mutex;
  std::condition_variable posts_done;
  bool open = true;
  int posting = 0;  // posts under way
};

// Begins a post through the gate: false once the gate is closed.
bool enter_gate(CompletionGate& gate);
void leave_gate(CompletionGate& gate);
// Closes the gate and waits for the posts under way on other threads.
void close_gate(CompletionGate& gate);

// The gate of the context behind `executor`, created on first use.
std::shared_ptr<CompletionGate> completion_gate(const asio::any_io_executor& executor);

// Invokes `handler(args...)` on the handler's own executor, unless that
// executor's context has begun to shut down; then the handler (and the
// coroutine frame it owns) is deliberately leaked, since destroying it could
// touch objects of the dead context. The arguments are destroyed here, so a
// lock guard among them still passes its lock on.
template <class Handler, class... Args>
void complete_later(const std::shared_ptr<CompletionGate>& gate, Handler handler, Args... args) {
  if (!enter_gate(*gate)) {
    [[maybe_unused]] auto* kept = new Handler(std::move(handler));  // leaked on purpose, see above
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(kept);  // and so no leak for the leak check at exit
#endif
    return;
  }
  struct Leave {
    CompletionGate& gate;
    ~Leave() { leave_gate(gate); }
  } leave{*gate};
  auto executor = asio::get_associated_executor(handler);
  asio::post(executor, [handler = std::move(handler), ... args = std::move(args)]() mutable {
    std::move(handler)(std::move(args)...);
  });
}

// Posts `job` to the blocking pool.
void post_blocking(std::move_only_function<void()> job);

// Runs `job` on a new detached thread; false when no thread could be made,
// or own_thread_limit jobs are running already (then `job` has been dropped
// without running).
bool start_detached_thread(std::move_only_function<void()> job);

// The work's value, or background_task_failed when it throws.
template <class F>
Result<std::invoke_result_t<F>> outcome_of(F& work) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      work();
      return {};
    } else {
      return Result<std::invoke_result_t<F>>(std::in_place, work());
    }
  } catch (...) {
    return std::unexpected(std::string(background_task_failed));
  }
}

}  // namespace vorn::detail

namespace vorn {

template <class F>
Task<Result<std::invoke_result_t<F>>> run_blocking(F work) {
  using Value = std::invoke_result_t<F>;
  using Outcome = Result<Value>;
  auto gate = detail::completion_gate(co_await asio::this_coro::executor);
  auto initiation = [gate, work = std::move(work)](auto handler) mutable {
    detail::post_blocking([gate, work = std::move(work), handler = std::move(handler)]() mutable {
      std::optional<Outcome> outcome;
      try {
        if constexpr (std::is_void_v<Value>) {
          work();
          outcome.emplace();
        } else {
          outcome.emplace(work());
        }
      } catch (...) {
        outcome.emplace(std::unexpected(std::string(background_task_failed)));
      }
      detail::complete_later(gate, std::move(handler), std::move(*outcome));
    });
  };
  Outcome outcome =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(std::move(initiation), asio::use_awaitable);
  co_return outcome;
}

template <class F>
Task<Result<std::invoke_result_t<F>>> run_on_own_thread(F work) {
  using Outcome = Result<std::invoke_result_t<F>>;
  auto gate = detail::completion_gate(co_await asio::this_coro::executor);
  auto initiation = [gate, work = std::move(work)](auto handler) mutable {
    using Handler = decltype(handler);
    struct Job {
      std::shared_ptr<detail::CompletionGate> gate;
      F work;
      Handler handler;
    };
    // Held by raw pointer in the thread's function, so that a thread that
    // can't be made leaves the handler here to be answered.
    auto job = std::make_unique<Job>(Job{gate, std::move(work), std::move(handler)});
    const bool started = detail::start_detached_thread([job = job.get()] {
      std::unique_ptr<Job> owned(job);
      auto outcome = detail::outcome_of(owned->work);
      detail::complete_later(owned->gate, std::move(owned->handler), std::move(outcome));
    });
    if (started) {
      job.release();  // the thread owns it now
      return;
    }
    Outcome failed = std::unexpected(std::string(background_task_failed));
    detail::complete_later(job->gate, std::move(job->handler), std::move(failed));
  };
  Outcome outcome =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(std::move(initiation), asio::use_awaitable);
  co_return outcome;
}

}  // namespace vorn
