// The clip directory: the one place where vorn keeps fetched clips and the
// cached video information files. Start-up maintenance prunes it.
#pragma once

#include <filesystem>

#include "app/handle.hpp"
#include "runtime/result.hpp"

namespace vorn {

// <application cache directory>/windows, created with its parents on every
// call (the path as built, never canonicalised). The error is the path
// resolver's message or the OS error text.
Result<std::filesystem::path> clip_dir(const AppHandle& app);

// clip_dir for a task: on a thread of its own, since on a hung mount the
// lookups may never return, and must then hold up only the task that asked
// (never a worker of the runtime, which also could never be joined).
// background_task_failed when no thread is to be had.
Task<Result<std::filesystem::path>> clip_dir_off_workers(AppHandle app);

}  // namespace vorn
