// Turns what yt-dlp wrote to standard error into the one line the page shows.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// "YouTube download failed: " and the first line holding "ERROR" (trimmed,
// without leading "ERROR:" labels, at most 200 characters), or "yt-dlp
// couldn't download this video" when no line holds it. Invalid UTF-8 is
// replaced, never refused.
std::string ytdlp_error_text(std::string_view stderr_bytes);

}  // namespace vorn
