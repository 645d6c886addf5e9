// What a running clip download tells those who watch it: how many bytes of
// the clip yt-dlp has written so far, read from the sizes of the files it
// writes (its command line stays as it is).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vorn {

struct ClipProgress {
  std::string video_id;
  int attempt = 1;          // 1, or 2 for the second attempt
  std::uint64_t bytes = 0;  // written so far, partial files included
};

using ClipObserver = std::function<void(const ClipProgress&)>;

// Adds an observer of every clip download from now on, for the life of the
// process. It is called on a worker thread about twice a second while a
// download runs, so it must be quick and thread-safe.
void observe_clip_progress(ClipObserver observer);

// Tells every observer. Used by the download.
void report_clip_progress(const ClipProgress& progress);

}  // namespace vorn
