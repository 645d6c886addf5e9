// The background task that runs once after start-up: it installs the tools if
// they are not current, lets yt-dlp update itself, and removes clip-directory
// files older than a day. Nothing waits for it; every failure is swallowed.
#pragma once

#include <span>

#include "app/handle.hpp"
#include "runtime/result.hpp"
#include "tools/tool_set.hpp"

namespace vorn {

Task<void> startup_maintenance(AppHandle app);

// The same with another tool set, which must outlive the task (tests).
Task<void> startup_maintenance_with(AppHandle app, std::span<const ToolSpec> tools);

}  // namespace vorn
