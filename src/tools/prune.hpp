// Removing old files from a directory, as start-up maintenance does with the
// clip directory.
#pragma once

#include <chrono>
#include <filesystem>

namespace vorn {

// Removes every entry directly in `dir` whose own modification time (a
// symbolic link's, not its target's) is strictly earlier than `cutoff`.
// Entries are removed as files, so directories stay. Every failure is
// ignored; a failed listing ends the walk. Blocking.
void prune_older_than(const std::filesystem::path& dir, std::chrono::system_clock::time_point cutoff);

}  // namespace vorn
