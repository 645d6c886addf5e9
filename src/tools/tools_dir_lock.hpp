// The lock that keeps installation passes of several vorn processes apart.
// install_lock orders the tasks of one process; this one orders processes.
// It is an advisory flock on the tools directory itself, so the directory
// gains no file for it. Where the file system refuses flock on the directory
// (NFS emulates flock with fcntl locks, which need a descriptor open for
// writing), a lock file under $XDG_RUNTIME_DIR named after the directory
// takes its place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/paths.hpp"
#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

namespace vorn {

// Holds the lock until destroyed; the kernel also drops it when the process
// dies, however it dies.
class ToolsDirLock {
 public:
  ToolsDirLock() = default;
  explicit ToolsDirLock(int fd) : fd_(fd) {}
  bool held() const { return static_cast<bool>(fd_); }  // false only for an unlocked pass
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;  // closing the last descriptor releases the lock
};

// The fallback lock file for `dir`: $XDG_RUNTIME_DIR/<app id>.tools-<digest
// of the directory's path>.lock, or nothing when XDG_RUNTIME_DIR is unset or
// not absolute.
std::optional<std::filesystem::path> runtime_lock_file(const PathResolver& paths, const std::filesystem::path& dir);

// Waits, without blocking a thread, until no other process runs a pass on
// `dir` (which must exist) and takes the lock. When neither the directory nor
// the fallback file can be locked, the pass runs unlocked, as it must still
// be able to install somewhere; the result then holds nothing.
Task<ToolsDirLock> lock_tools_dir(std::filesystem::path dir, std::optional<std::filesystem::path> fallback);

}  // namespace vorn
