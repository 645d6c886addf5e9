// A time limit on the monotonic clock for any awaitable operation.
#pragma once

#include <chrono>
#include <optional>

#include "runtime/result.hpp"

namespace vorn {

// Runs `task` on a strand of the caller's executor and resumes the caller on
// its own. Asio's awaitable operators (|| and &&) let the branch that ends
// first cancel the others; that hand-off is only safe when the branches can't
// complete on two worker threads at once, so combine awaitables inside
// on_strand. with_timeout does so itself.
template <class T>
Task<T> on_strand(Task<T> task);

// Runs `operation` for at most `limit`. Gives its value, or nullopt when the
// limit passed first; the operation is then cancelled and its coroutine frame
// destroyed (so a child process it held is killed).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> operation, std::chrono::steady_clock::duration limit);

// The same for an operation without a value: true when it finished in time.
Task<bool> with_timeout(Task<void> operation, std::chrono::steady_clock::duration limit);

}  // namespace vorn

#include "runtime/timeout_impl.hpp"
