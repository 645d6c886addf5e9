// The clip directory: the one place where vorn keeps fetched clips and the
// cached video information files. Start-up maintenance prunes it.
//
// Its name is never trusted on its own: every operation opens it with
// open_clip_dir (a link in its place is never followed, and it must be a
// directory of this user) and works on its files relative to that
// descriptor.
#pragma once

#include <filesystem>

#include "app/handle.hpp"
#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

namespace vorn {

// <application cache directory>/windows, created with its parents on every
// call (the path as built, never canonicalised). The directory itself is
// made 0700; one found with access for others is made 0700. A symbolic link
// in its place is removed (never its target) and a directory made instead:
// the link's target is no clip directory, and a link holds nothing of the
// person's. Anything else that isn't a directory, or a directory of another
// user, is refused. The error is the path resolver's message, the OS error
// text or the refusal's message.
Result<std::filesystem::path> clip_dir(const AppHandle& app);

// Opens the clip directory at `dir` for *at calls (O_DIRECTORY|O_NOFOLLOW):
// a directory owned by this user (clip_dir, which every command calls
// first, makes it private). The error is
// the OS error text (a link in its place gives ELOOP's), or a message saying
// what is wrong with it.
Result<UniqueFd> open_clip_dir(const std::filesystem::path& dir);

// clip_dir for a task: on a thread of its own, since on a hung mount the
// lookups may never return, and must then hold up only the task that asked
// (never a worker of the runtime, which also could never be joined).
// background_task_failed when no thread is to be had.
Task<Result<std::filesystem::path>> clip_dir_off_workers(AppHandle app);

}  // namespace vorn
