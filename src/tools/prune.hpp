// Removing old files from a directory, as start-up maintenance does with the
// clip directory.
#pragma once

#include <chrono>
#include <filesystem>

namespace vorn {

// Removes every entry directly in the open directory `dir_fd` whose own
// modification time (a symbolic link's, not its target's) is strictly
// earlier than `cutoff`. Entries are removed as files, so directories stay.
// Every failure is ignored; a failed listing ends the walk. Blocking. The
// descriptor stays the caller's.
void prune_older_than(int dir_fd, std::chrono::system_clock::time_point cutoff);

}  // namespace vorn
