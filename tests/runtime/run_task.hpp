// Runs one task to its end on a fresh runtime, for tests.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "runtime/runtime.hpp"

namespace vorn::test {

template <class T>
T run_task(Task<T> task, std::size_t workers = 2) {
  auto runtime = start_runtime(workers);
  auto done = asio::co_spawn(runtime_executor(*runtime), std::move(task), asio::use_future);
  return done.get();
}

}  // namespace vorn::test
