// Where a download that the page starts is saved: the user's download
// directory (else the temporary directory), under the proposed file name (or
// the URL's last path segment, or "vorn-clip.mp4"), with " (n)" added until
// the name is free: nothing is there, not even a broken link, and no
// download that is still running was given it.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "app/paths.hpp"
#include "runtime/result.hpp"

namespace vorn::shell {

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The file name to save under: the proposed destination's file name, else
// the last segment of the source URL's hierarchical path as written, else
// "vorn-clip.mp4". "." and ".." are no names.
std::string download_file_name(const std::filesystem::path& proposed, std::string_view source_url);

// The directory: the download directory when known, else TMPDIR when set
// (whatever its value), else "/tmp".
std::filesystem::path download_directory(const Result<std::filesystem::path>& download_dir, const EnvLookup& env);

// Paths handed out to downloads that haven't finished yet.
using ReservedPaths = std::set<std::filesystem::path>;

// The first free candidate: directory/name, then directory/stem (n)ext for
// n = 1, 2, … A path counts as taken when anything is there (its own
// metadata can be read, a broken symbolic link included: the engine's
// exclusive create would fail on it, and its clean-up would remove it) or
// when it is reserved.
std::filesystem::path first_free_path(const std::filesystem::path& directory, const std::string& file_name,
                                      const ReservedPaths& reserved = {});

// All of the above: the destination that replaces the proposed one.
std::filesystem::path place_download(const Result<std::filesystem::path>& download_dir, const EnvLookup& env,
                                     const std::filesystem::path& proposed, std::string_view source_url,
                                     const ReservedPaths& reserved = {});

}  // namespace vorn::shell
