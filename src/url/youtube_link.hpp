// YouTube links as the clip commands accept them: whether free text is a
// YouTube link at all, which video it names, and what a video id looks like.
// Pure functions; they may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// An http or https URL on youtube.com, m.youtube.com, music.youtube.com or
// youtu.be, each also with one "www." in front.
bool is_youtube_link(std::string_view link);

// The video id a link names: the first path segment on youtu.be, else the
// first "v" query value, else the segment after "shorts", "embed" or "live".
std::optional<std::string> youtube_video_id(std::string_view link);

// Exactly 11 bytes of ASCII letters, digits, "-" and "_".
bool is_video_id(std::string_view text);

}  // namespace vorn
