// Templates behind timeout.hpp. Not for direct inclusion.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn {

namespace detail {

// Only the index tells who won: the operation is the left operand, so its value sits at index 0
// and the timer at 1.
template <class T>
Task<std::optional<T>> race_with_timer(Task<T> operation, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // The limit counts from here, when the coroutine starts to run on its executor, not from the
  // moment the race was built.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}

// Both alternatives are empty when the operation gives no value, so the index is the whole result.
inline Task<bool> race_with_timer(Task<void> operation, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 0;
}

}  // namespace detail

template <class T>
Task<T> on_strand(Task<T> task) {
  // Spawning on the strand makes it the task's own executor, so the race's two branches inherit
  // it. The awaiting coroutine still resumes on the executor it had before.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // A void result can't be stored in a variable, so that case only awaits.
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  } else {
    T value = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
    co_return value;
  }
}

template <class T>
Task<std::optional<T>> with_timeout(Task<T> operation, std::chrono::steady_clock::duration limit) {
  // The race coroutine is lazy: nothing runs until on_strand spawns it.
  auto race = detail::race_with_timer(std::move(operation), limit);
  std::optional<T> outcome = co_await on_strand(std::move(race));
  co_return outcome;
}

inline Task<bool> with_timeout(Task<void> operation, std::chrono::steady_clock::duration limit) {
  auto race = detail::race_with_timer(std::move(operation), limit);
  bool in_time = co_await on_strand(std::move(race));
  co_return in_time;
}

}  // namespace vorn
