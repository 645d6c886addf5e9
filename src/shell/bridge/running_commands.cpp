/*
 * Keeps one process-wide list of long commands at work, each tagged with the number of the
 * document that was current when it began. A RunningMark adds its entry when made and removes one
 * when destroyed, then calls the watcher. A new document only raises the number: older entries
 * leave running_for_current_document but stay in running_anywhere until their marks end.
 */
#include "shell/bridge/running_commands.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace vorn::shell {
namespace {

// Marks end on task threads, questions are asked on the UI thread.
struct Registry {
  std::mutex mutex;
  std::uint64_t current_document = 0;
  struct Entry {
    LongCommand kind;
    std::uint64_t document;
  };
  std::vector<Entry> running;
  std::function<void()> changed;
};


Registry& registry() {
  static Registry instance;
  return instance;
}

void tell_watcher() {
  auto& all = registry();
  std::function<void()> changed;
  {
    std::lock_guard lock(all.mutex);
    // Copied under the lock and called after it, so the watcher can query the counts without
    // deadlocking on this mutex. A watcher being replaced at that moment may therefore still run
    // once.
    changed = all.changed;
  }
  if (changed) changed();
}

void count(RunningCommands& into, LongCommand kind) {
  (kind == LongCommand::clip_fetch ? into.fetches : into.uploads) += 1;
}

std::string clips(unsigned n) { return n == 1 ? "A clip is" : std::to_string(n) + " clips are"; }

}  // namespace

std::optional<LongCommand> long_command_of(std::string_view command) {
  if (command == "yt_window") return LongCommand::clip_fetch;
  if (command == "upload_window") return LongCommand::clip_upload;
  return std::nullopt;
}

RunningMark::RunningMark(LongCommand kind) : kind_(kind) {
  auto& all = registry();
  {
    std::lock_guard lock(all.mutex);
    // Remembered in the mark, since the current number may have moved on by the time the
    // destructor looks for the entry.
    document_ = all.current_document;
    all.running.push_back({kind, document_});
  }
  tell_watcher();
}

// The moved-from mark gives up its hold, so the entry is removed once and the count doesn't
// change.
RunningMark::RunningMark(RunningMark&& other) noexcept
    : held_(std::exchange(other.held_, false)), kind_(other.kind_), document_(other.document_) {}

RunningMark::~RunningMark() {
  if (!held_) return;
  auto& all = registry();
  {
    std::lock_guard lock(all.mutex);
    for (auto it = all.running.begin(); it != all.running.end(); ++it) {
      // Entries with equal kind and document are interchangeable, so removing the first match is
      // enough even if another mark added it.
      if (it->kind == kind_ && it->document == document_) {
        all.running.erase(it);
        break;
      }
    }
  }
  tell_watcher();
}

void watch_running_commands(std::function<void()> changed) {
  auto& all = registry();
  std::lock_guard lock(all.mutex);
  all.changed = std::move(changed);
}

void note_new_document() {
  auto& all = registry();
  std::lock_guard lock(all.mutex);
  ++all.current_document;
}

RunningCommands running_for_current_document() {
  auto& all = registry();
  std::lock_guard lock(all.mutex);
  RunningCommands found;
  for (const auto& entry : all.running) {
    // An upload begun under document 3 is no longer counted here once the number is 4.
    if (entry.document == all.current_document) count(found, entry.kind);
  }
  return found;
}

RunningCommands running_anywhere() {
  auto& all = registry();
  std::lock_guard lock(all.mutex);
  RunningCommands found;
  for (const auto& entry : all.running) count(found, entry.kind);
  return found;
}

std::string still_running_text(const RunningCommands& running) {
  // With both kinds running the numbers are left out; two fetches alone give "2 clips are still
  // being fetched."
  if (running.fetches && running.uploads) return "Clips are still being fetched and uploaded.";
  if (running.fetches) return clips(running.fetches) + " still being fetched.";
  if (running.uploads) return clips(running.uploads) + " still being uploaded.";
  return {};
}

}  // namespace vorn::shell
