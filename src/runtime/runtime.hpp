// The asynchronous runtime: a pool of worker threads that runs tasks
// (C++20 coroutines on Asio), a separate pool for blocking file work, a
// thread per call for work that may never return, and detached task spawning.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/result.hpp"

namespace vorn {

struct Runtime;  // owns the worker threads; opaque

// Starts `workers` threads that run tasks until the returned handle is
// dropped. Dropping it stops the workers and destroys every pending task; it
// must not happen on one of the runtime's own workers.
std::unique_ptr<Runtime, void (*)(Runtime*)> start_runtime(std::size_t workers);
asio::any_io_executor runtime_executor(Runtime& runtime);

// Starts a task that nobody waits for, on a strand of its own; its outcome is
// dropped. A task that is still pending when the runtime is destroyed is
// destroyed with it, which drops (and so kills) any child process it holds.
void spawn_detached(const asio::any_io_executor& executor, Task<void> task);

// The process-wide pool for blocking file work (created on first use).
asio::any_io_executor blocking_executor();

// Runs `work` on a blocking thread and resumes the caller on its own
// executor. The result is the work's value, or background_task_failed when
// the work threw. Work can't be interrupted: a caller that is cancelled
// meanwhile still resumes only once the work is done, so the work may safely
// refer to the caller's locals.
template <class F>
Task<Result<std::invoke_result_t<F>>> run_blocking(F work);

// How many calls of run_on_own_thread (and readers of request bodies, whose
// sources may stall for good) may have their work running at once, in the
// whole process. Work that never returns keeps its thread for good.
inline constexpr std::size_t own_thread_limit = 64;

// Runs `work` on a thread made for this call alone (and detached), then
// resumes the caller on its own executor, as run_blocking does. For calls
// that may never return (a path on a hung mount): they hold up only their
// caller, never the pool. background_task_failed when no thread can be made,
// or when own_thread_limit calls are running already (so that calls that
// hang, one after another, can't pile up threads without bound).
// When the runtime has shut down by the time the work ends, the caller stays
// suspended for good and is never destroyed, so the work may still safely
// refer to the caller's locals.
template <class F>
Task<Result<std::invoke_result_t<F>>> run_on_own_thread(F work);

}  // namespace vorn

#include "runtime/runtime_impl.hpp"
