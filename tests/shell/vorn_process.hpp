// Starting the real vorn for the window tests, and waiting for what it does
// on its own time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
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
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
pid_t spawn_vorn(const char* program, const EnvironmentChanges& changes);

// Starts `program` with every per-user directory (home, XDG data, cache,
// config and state) in a folder of its own under `root`, made first; `more` changes
// further variables.
pid_t spawn_vorn_under(const char* program, const std::filesystem::path& root, const EnvironmentChanges& more = {});

// The web process that `parent` started, directly or through its sandbox
// (its command name as /proc shows it, cut to 15 characters); 0 when there
// is none.
pid_t web_process_of(pid_t parent);
// Every one of them (a page with frames of other sites may have several).
std::vector<pid_t> web_processes_of(pid_t parent);

// Kills and reaps the child when it goes, if it is still running: no vorn
// outlives its test, however the test ends.
struct ChildReaper {
  pid_t pid;
  ~ChildReaper();
};

}  // namespace vorn::test
