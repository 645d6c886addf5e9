// Starting the real vorn for the window tests, and waiting for what it does
// on its own time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::test {

// How long a window test waits for vorn before it calls a step failed.
inline constexpr auto patience = std::chrono::seconds(180);

// Polls for a condition that the program brings about on its own time.
template <class F>
bool eventually_within(std::chrono::steady_clock::duration limit, F condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

template <class F>
bool eventually(F condition) {
  return eventually_within(patience, std::move(condition));
}

// Starts `program` with this process's environment changed as listed (a
// value sets the variable, nullopt removes it). The variables a desktop
// session would pass and the tests must not inherit are removed as well.
pid_t spawn_vorn(const char* program, const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

}  // namespace vorn::test
