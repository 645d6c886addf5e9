// Sending a clip from the clip directory to the upload host.
#pragma once

#include <filesystem>
#include <string>

#include "app/handle.hpp"
#include "runtime/result.hpp"

namespace vorn {

// "https://<upload host>/": every upload address must begin with it.
std::string upload_prefix();

// The whole upload_window command with the address prefix as a parameter,
// so that tests and benchmarks can send to a loopback server.
Task<Result<void>> upload_clip(AppHandle app, std::string path, std::string upload_url, std::string prefix);

// Whether `path` starts with `prefix`, comparing whole components.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Whether the open file `fd` is the very file that passed the ownership
// check at `checked_path` (a canonical path in `canonical_dir`), so that a
// path swapped for a symbolic link after the check can't make vorn send a
// file from elsewhere.
bool is_checked_file(int fd, const std::filesystem::path& checked_path, const std::filesystem::path& canonical_dir);

}  // namespace vorn
