// The pinned tool set (compiled in from the build's tool set file), the pins
// text that records which set is installed, and where the tools live.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/paths.hpp"
#include "runtime/result.hpp"

namespace vorn {

// One download of the tool set. A download is a ZIP archive exactly when
// `members` is not empty; otherwise the downloaded bytes are the executable,
// installed as `file_name`.
struct ToolSpec {
  std::string name;
  std::string version;       // only part of the address; tools are never asked for it
  std::string download_url;  // https
  std::string sha256;        // of the exact downloaded bytes, 64 lowercase hex digits
  std::vector<std::pair<std::string, std::string>> members;  // archive member -> installed file name
  std::string file_name;     // installed name of a single-file download
};

// What the rest of vorn knows of the tools: absolute paths.
struct ToolPaths {
  std::filesystem::path dir;
  std::filesystem::path yt_dlp;
  std::filesystem::path ffmpeg;
  std::filesystem::path deno;
};

// The built-in set, in download order (ffmpeg, deno, yt-dlp for the real one).
std::span<const ToolSpec> pinned_tool_set();

// The digests of the set in order, joined by "\n", without a final newline.
std::string pins_text(std::span<const ToolSpec> tools);

// <application data directory>/tools.
Result<std::filesystem::path> tools_dir(const PathResolver& paths);

// The tools' own home for their caches and configuration, beside the tools
// directory: <application data directory>/tool-home. yt-dlp reads scripts
// from its cache and deno keeps compiled code in its own, so neither may be
// a directory that anything less trusted (the page's web process) can write.
std::filesystem::path tool_home_dir(const std::filesystem::path& tools_dir);
Result<std::filesystem::path> tool_home_dir(const PathResolver& paths);

// The record for a tools directory.
ToolPaths tool_paths(const std::filesystem::path& dir);

inline constexpr const char* pins_file_name = ".pins";
inline constexpr const char* cacert_file_name = "cacert.pem";

}  // namespace vorn
