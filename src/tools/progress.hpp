// What an installation pass tells those who watch it: each download as it
// starts connecting (which of the pass's downloads it is, and the host),
// its figures while it runs (its bytes), then how the pass ended. A pass reports only when
// it downloads; a current tool set reports nothing. ensure_tools' results
// and messages don't depend on anyone watching.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vorn {

struct ToolsProgress {
  enum class Stage { connecting, downloading, done, failed };
  Stage stage = Stage::downloading;
  std::string tool{};                  // connecting, downloading: the tool being fetched
  std::uint64_t received = 0;          // downloading: its bytes so far
  std::optional<std::uint64_t> total{};  // downloading: its size, when the server gave it
  std::size_t step = 0;                // connecting, downloading: which download of the pass this is, from 1
  std::size_t steps = 0;               // connecting, downloading: how many the pass makes
  std::string host{};                  // connecting: the host it connects to
  std::string error{};                 // failed: the pass's message
};

using ToolsObserver = std::function<void(const ToolsProgress&)>;

// Adds an observer of every pass from now on, for the life of the process.
// It is called on whichever thread the pass runs at that moment, for every
// piece of every download, so it must be quick and thread-safe.
void observe_tools_progress(ToolsObserver observer);

// Tells every observer. Used by the installation pass.
void report_tools_progress(const ToolsProgress& progress);

}  // namespace vorn
