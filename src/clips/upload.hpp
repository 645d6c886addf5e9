// Sending a clip from the clip directory to the upload host.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "app/handle.hpp"
#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

namespace vorn {

// The whole upload's time limit: connecting, sending the clip, the answer.
inline constexpr std::chrono::seconds upload_time_limit{2700};

// "https://<upload host>/": every upload address must begin with it.
std::string upload_prefix();

// The whole upload_window command with the address prefix as a parameter,
// so that tests and benchmarks can send to a loopback server.
Task<Result<void>> upload_clip(AppHandle app, std::string path, std::string upload_url, std::string prefix);

// Whether `path` starts with `prefix`, comparing whole components.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// A file that passed the ownership check, held through descriptors taken
// during the check. The file is later read through `file` and its name is
// removed through `directory`, so symbolic links re-pointed after the check
// can't carry the read or the removal out of where the check looked.
struct CheckedClip {
  UniqueFd directory;  // the directory that holds the page's name for the file
  std::string name;      // that name: the path's last component, "." when it ends in "/"
  UniqueFd file;       // what the name led to at the check (O_PATH; a final link followed)
  UniqueFd clip_dir;   // the clip directory, opened at the check without following a link
};

// The ownership check: the path's last component, looked up in its directory
// with a final link followed, must lead to a regular file or a directory that
// lies directly in the clip directory at `clip_dir` (the directory holding it
// has the clip directory's device and inode), or to the clip directory
// itself. A FIFO, socket or device is refused, so
// nothing is ever opened that could block or act on being opened. The error
// is "That file isn't one vorn downloaded.", or the OS error text when no
// descriptor was left for the lookups.
Result<CheckedClip> check_clip_ownership(const std::string& path, const std::filesystem::path& clip_dir);

// The steps after both checks: open, send within `time_limit`, then remove
// the name. When the name no longer leads to the checked file, or that file
// has left the clip directory, nothing is sent or removed and the answer is
// the ownership message. The name is removed only while it still leads to
// the file sent. A directory (which the check lets through) is answered
// "Upload failed: " and the HTTP client's text for a body that can't be read,
// and nothing is sent.
Task<Result<void>> upload_checked_clip(CheckedClip clip, std::string upload_url,
                                       std::chrono::milliseconds time_limit = upload_time_limit);

}  // namespace vorn
