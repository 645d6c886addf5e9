// Which of the page's long commands are running now, so that a reload or a
// quit that would throw their answers away can ask first. A clip download
// (yt_window, up to 15 minutes) and an upload (upload_window) count;
// yt_page answers within its watch-page fetch, and its warm-up carries on
// whatever the window does, so it never holds anything up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::shell {

enum class LongCommand { clip_fetch, clip_upload };

// The long command a command name stands for, if it is one.
std::optional<LongCommand> long_command_of(std::string_view command);

struct RunningCommands {
  unsigned fetches = 0;
  unsigned uploads = 0;
  bool any() const { return fetches + uploads > 0; }
};

// Counts one command as running from its call until the mark goes (the
// task's end, answered or abandoned). Made on the UI thread; may end on any.
class RunningMark {
 public:
  explicit RunningMark(LongCommand kind);
  RunningMark(RunningMark&& other) noexcept;
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  RunningMark& operator=(RunningMark&&) = delete;
  ~RunningMark();

 private:
  bool held_ = true;
  LongCommand kind_;
  std::uint64_t document_;
};

// The window shows a new document: the commands called before it can
// answer no promise there any more.
void note_new_document();

// The commands whose answers the current document still awaits.
RunningCommands running_for_current_document();
// Every command still at work, whichever document called it.
RunningCommands running_anywhere();

// `changed` runs whenever a command starts or ends being counted, on the
// thread where that happened (a task's end: any thread), outside the
// count's lock. One watcher; a later call replaces it.
void watch_running_commands(std::function<void()> changed);

// "A clip is still being fetched." and its kin, for a question that ends
// with "Reload anyway?" or "Quit anyway?". Empty when nothing runs.
std::string still_running_text(const RunningCommands& running);

}  // namespace vorn::shell
