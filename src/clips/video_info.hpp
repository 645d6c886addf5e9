// The video information probe: yt-dlp's JSON description of one video, kept
// in the clip directory as "info-<id>.json" and reused for two hours, with
// runs for the same video one after the other.
#pragma once

#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "runtime/result.hpp"
#include "tools/tool_set.hpp"

namespace vorn {

inline constexpr std::chrono::seconds probe_time_limit{120};

// "https://<youtube web host>/watch?v=<id>": the only link yt-dlp probes.
// It is built from a checked id rather than passed on from the page, so that
// yt-dlp reads the same host and the same video that vorn read.
std::string probe_link(const std::string& video_id);

// "info-<id>.json" in the clip directory.
std::filesystem::path video_info_path(const std::filesystem::path& clip_dir, const std::string& video_id);

// Whether an information file last modified at `modified` may still be used
// at `now`: not from the future, and at most 7199 whole seconds old.
bool is_fresh_video_info(std::chrono::system_clock::time_point modified, std::chrono::system_clock::time_point now);
// The same for a modification time as the file system reports it: any
// value, however far from now, is judged without overflow.
bool is_fresh_video_info(const struct timespec& modified, std::chrono::system_clock::time_point now);

// Who waits for a probe: a command (at once, normal priority), or nobody, as
// for the yt_page warm-up (queued behind at most two other background
// probes, and run at a lower CPU priority).
enum class ProbePriority { command, background };

// Gives the path of a fresh information file for `video_id`, running
// yt-dlp -J on `link` when there is none. `limit` bounds the yt-dlp run.
Task<Result<std::filesystem::path>> fetch_video_info(ToolPaths tools, std::filesystem::path clip_dir, std::string link,
                                                    std::string video_id,
                                                    std::chrono::steady_clock::duration limit = probe_time_limit,
                                                    ProbePriority priority = ProbePriority::command);

}  // namespace vorn
