// Fetching a section of a YouTube video as an MP4 clip: the steps of
// yt_window after its argument checks, with the time limits as a parameter
// so that tests can make a hung yt-dlp time out quickly.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/handle.hpp"
#include "clips/clip_progress.hpp"
#include "clips/commands.hpp"
#include "clips/video_info.hpp"
#include "runtime/result.hpp"
#include "tools/tool_set.hpp"

namespace vorn {

struct DownloadLimits {
  std::chrono::steady_clock::duration probe = probe_time_limit;
  std::chrono::steady_clock::duration download = std::chrono::seconds(900);
};

// H.264 of at most 720 lines first, then looser choices.
inline constexpr std::string_view clip_format_selector =
    "bv*[protocol=m3u8_native][vcodec^=avc1][height<=720]+ba[protocol=m3u8_native]/"
    "bv*[vcodec^=avc1][height<=720][fps<=30]+ba[ext=m4a]/b[height<=720][ext=mp4]/bv*[height<=720]+ba/"
    "b[height<=720]/b";

// "*12.500-42.000": both times with three decimals, whatever the locale.
std::string section_text(double start, double end);

// 16 lowercase hex digits from 8 bytes of an OS-seeded generator.
std::string random_clip_name();

// Whether a section is one yt_window accepts: start ≥ 0 and a length from
// 0.5 to 900 seconds (NaN never is).
bool is_accepted_section(double start, double end);

// The first entry of `clip_dir` in listing order whose name (invalid UTF-8
// replaced) begins with `clip_name` and ends with ".mp4" and that is a
// regular file (a link is never followed). The error is the OS error text of
// a listing that can't be started, or open_clip_dir's.
Result<std::optional<std::string>> find_clip(const std::filesystem::path& clip_dir, const std::string& clip_name);

// One download run from the information file at `info_path`. `which` names
// the call and the attempt. While it runs, the bytes and seconds written so
// far are reported about twice a second (clip_progress.hpp); a run that
// brought the clip ends with a figure whose `done` is the section's length.
Task<Result<ClipFile>> download_attempt(ToolPaths tools, std::filesystem::path clip_dir, std::filesystem::path info_path,
                                        double start, double end, ClipProgress which, DownloadLimits limits = {});

// Up to two attempts, each with its own probe (reported as it begins); the
// second's message wins.
Task<Result<ClipFile>> download_clip(ToolPaths tools, std::filesystem::path clip_dir, std::string url, double start,
                                     double end, DownloadLimits limits = {}, ClipCall call = {});

// yt_window with the given limits: `call.id` names the call in its figures,
// the last of which says that the call ends.
Task<Result<ClipFile>> fetch_clip(AppHandle app, std::string url, double start, double end, DownloadLimits limits,
                                  ClipCall call = {});

}  // namespace vorn
