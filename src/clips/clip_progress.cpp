#include "clips/clip_progress.hpp"

#include <charconv>

#include "runtime/observers.hpp"

namespace vorn {
namespace {

ObserverList<ClipProgress>& observers() {
  static auto* const all = new ObserverList<ClipProgress>();  // used by downloads until the process ends
  return *all;
}

// A partial line longer than any status line is not one: it is dropped.
constexpr std::size_t longest_line = 4096;

// "HH:MM:SS.cc" at the start of `text`, as seconds. ffmpeg writes "N/A"
// before it has a position, and a minus sign for a position before the
// section's start.
std::optional<double> clock_seconds(std::string_view text) {
  if (text.starts_with('-')) return 0.0;
  double parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    auto [end, error] = std::from_chars(first, last, parts[i]);
    if (error != std::errc() || parts[i] < 0) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - first));
    if (i < 2) {
      if (!text.starts_with(':')) return std::nullopt;
      text.remove_prefix(1);
    }
  }
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

}  // namespace

std::string_view clip_stage_name(ClipStage stage) {
  switch (stage) {
    case ClipStage::tools: return "tools";
    case ClipStage::probe: return "probe";
    case ClipStage::download: return "download";
    case ClipStage::finishing: return "finishing";
  }
  return "download";
}

void observe_clip_progress(ClipObserver observer) { observers().add(std::move(observer)); }

void report_clip_progress(const ClipProgress& progress) { observers().notify(progress); }

void FfmpegPosition::feed(std::string_view piece) {
  while (!piece.empty()) {
    const auto end = piece.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      if (line_.size() + piece.size() <= longest_line) {
        line_.append(piece);
      } else {
        line_.clear();
      }
      return;
    }
    if (line_.empty()) {
      read_line(piece.substr(0, end));
    } else {
      if (line_.size() + end <= longest_line) {
        line_.append(piece.substr(0, end));
        read_line(line_);
      }
      line_.clear();
    }
    piece.remove_prefix(end + 1);
  }
}

void FfmpegPosition::read_line(std::string_view line) {
  // ffmpeg's status line: "frame=  268 fps=107 … time=00:00:08.93 bitrate=…";
  // its last one has "Lsize=" where the others have "size=".
  if (line.starts_with("frame=") || line.starts_with("size=")) {
    if (const auto at = line.find("time="); at != std::string_view::npos) {
      if (auto value = clock_seconds(line.substr(at + 5))) seconds_ = value;
    }
    if (line.find("Lsize=") != std::string_view::npos) finished_ = true;
    return;
  }
  // yt-dlp's own lines once the section is in: it joins or fixes the parts.
  for (std::string_view mark : {"[Merger]", "[Fixup", "[VideoRemuxer]", "[download] Download completed"}) {
    if (line.starts_with(mark)) finished_ = true;
  }
}

}  // namespace vorn
