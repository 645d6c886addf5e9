// The three commands the service's page calls, as the bridge runs them: each
// gets its arguments already decoded and yields its value or one message for
// the user.
#pragma once

#include <cstdint>
#include <string>

#include "app/handle.hpp"
#include "runtime/result.hpp"

namespace vorn {

// A clip on disk, as yt_window answers the page: {"path": …, "size": …}.
struct ClipFile {
  std::string path;
  std::uint64_t size = 0;
};

// Fetches the section [start, end] seconds of a YouTube video as an MP4 clip.
// Its progress figures (clip_progress.hpp) carry `call`, the caller's number
// for this call (0: none).
Task<Result<ClipFile>> yt_window(AppHandle app, std::string url, double start, double end, std::uint64_t call = 0);

// Answers with the watch page of a video, and warms up the tools and the
// video's information in the background.
Task<Result<std::string>> yt_page(AppHandle app, std::string video_id);

// Sends a clip from the clip directory to the upload address, then deletes it.
Task<Result<void>> upload_window(AppHandle app, std::string path, std::string upload_url);

}  // namespace vorn
