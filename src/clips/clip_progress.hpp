// What a running clip download tells those who watch it: which call it is,
// the stage it is at, the bytes yt-dlp has written so far (read from the
// sizes of the files it writes) and, once the section is being fetched, how
// many of its seconds are in (read from what ffmpeg reports on the standard
// error that yt-dlp passes through). yt-dlp's command line stays as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

enum class ClipStage {
  tools,      // an installation pass runs before the call can go on
  probe,      // yt-dlp is asked about the video
  download,   // the section is fetched
  finishing,  // the section is in; yt-dlp joins its parts into the MP4
};

// "tools", "probe", "download", "finishing".
std::string_view clip_stage_name(ClipStage stage);

// One yt_window call as its caller gave it. `id` tells calls apart for
// those who watch them (0: nobody follows this call).
struct ClipCall {
  std::uint64_t id = 0;
  std::string url;
  double start = 0;
  double end = 0;
};

struct ClipProgress {
  ClipCall call;
  std::string video_id;     // empty before the link was read
  int attempt = 1;          // 1, or 2 for the second attempt
  ClipStage stage = ClipStage::probe;
  std::uint64_t bytes = 0;  // written so far by this attempt, partial files included
  // Seconds of the section fetched and the section's length, from the
  // download on: `done` never falls within an attempt and never exceeds
  // `total`, and it equals `total` in the call's last figure when the clip
  // came.
  std::optional<double> done;
  std::optional<double> total;
  bool last = false;  // the call answers next: no figure of it follows
};

using ClipObserver = std::function<void(const ClipProgress&)>;

// Adds an observer of every clip download from now on, for the life of the
// process. It is called on a worker thread when a stage begins and about
// twice a second while a download runs, so it must be quick and thread-safe.
void observe_clip_progress(ClipObserver observer);

// Tells every observer. Used by the download.
void report_clip_progress(const ClipProgress& progress);

// Reads ffmpeg's position out of its standard error as it arrives: the
// latest "time=HH:MM:SS.cc" of its status lines, which end in a carriage
// return. Pieces may break anywhere; only complete fields count.
class FfmpegPosition {
 public:
  void feed(std::string_view piece);
  // Seconds written to the output so far; nothing before the first figure.
  std::optional<double> seconds() const { return seconds_; }
  // Whether ffmpeg has written its closing line: the output is complete.
  bool finished() const { return finished_; }

 private:
  void read_line(std::string_view line);
  std::string line_;
  std::optional<double> seconds_;
  bool finished_ = false;
};

}  // namespace vorn
