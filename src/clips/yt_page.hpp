// The watch page of a YouTube video, as a desktop browser set to English
// sees it, and the background warm-up that prepares a later clip download.
#pragma once

#include <string>

#include "app/handle.hpp"
#include "runtime/result.hpp"

namespace vorn {

// The window's user agent without the product tag: YouTube gets the plain
// browser string.
std::string youtube_user_agent();

// Fetches <watch_origin>/watch?v=<id>&hl=en within 20 seconds and answers
// with its body as text: yt_page without its id check and warm-up, which
// passes "https://<youtube web host>".
Task<Result<std::string>> fetch_watch_page(std::string watch_origin, std::string video_id);

// Starts, and never waits for, the task that installs the tools, creates the
// clip directory and probes the video, dropping every failure.
void start_warm_up(const AppHandle& app, std::string video_id);

}  // namespace vorn
