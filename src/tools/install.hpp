// Installing the pinned tools: ensure_tools checks that the tools directory
// holds the current pinned set and otherwise downloads, verifies and installs
// all of it. Every failure is one message for the user.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "app/handle.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/result.hpp"
#include "tools/tool_set.hpp"

namespace vorn {

// The one process-wide lock that installation passes run under. Created on
// first use, never destroyed.
AsyncMutex& install_lock();

// The record of the tools directory once it holds the current pinned set.
// Call it before every use of a tool. Runs for as long as the downloads take;
// each request has its own limit of 600 seconds.
Task<Result<ToolPaths>> ensure_tools(AppHandle app);

// The same for another tool set, which must outlive the call (tests,
// benchmarks).
Task<Result<ToolPaths>> ensure_tools_with(AppHandle app, std::span<const ToolSpec> tools);

// Replaces `target` whole: the bytes go into a file nobody sees yet, which is
// made executable (0755), linked in as `<target minus extension>.part` and
// renamed over the target. The error is the OS error text of the failed
// step; a ".part" already linked in stays. Blocking.
Result<void> install_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vorn
