// Which long commands hold a reload or a quit up, and how the question
// names them.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "shell/bridge/running_commands.hpp"

namespace vorn::shell {
namespace {

TEST(RunningCommands, OnlyClipFetchesAndUploadsCount) {
  EXPECT_EQ(long_command_of("yt_window"), LongCommand::clip_fetch);
  EXPECT_EQ(long_command_of("upload_window"), LongCommand::clip_upload);
  EXPECT_EQ(long_command_of("yt_page"), std::nullopt);
  EXPECT_EQ(long_command_of("YT_WINDOW"), std::nullopt);
}

TEST(RunningCommands, ANewDocumentLeavesEarlierCallsRunningButNotAwaited) {
  note_new_document();
  std::optional<RunningMark> fetch_before(std::in_place, LongCommand::clip_fetch);
  EXPECT_EQ(running_for_current_document().fetches, 1u);
  note_new_document();
  RunningMark upload_after(LongCommand::clip_upload);
  EXPECT_EQ(running_for_current_document().fetches, 0u);
  EXPECT_EQ(running_for_current_document().uploads, 1u);
  EXPECT_EQ(running_anywhere().fetches, 1u);
  EXPECT_EQ(running_anywhere().uploads, 1u);
  RunningMark moved(std::move(*fetch_before));
  fetch_before.reset();  // a moved-from mark counts nothing
  EXPECT_EQ(running_anywhere().fetches, 1u);
  {
    const RunningMark ends = std::move(moved);
  }
  EXPECT_FALSE(running_anywhere().fetches);
}

TEST(RunningCommands, TheQuestionNamesWhatRuns) {
  struct Case {
    RunningCommands running;
    std::string text;
  };
  const Case cases[] = {
      {{.fetches = 1}, "A clip is still being fetched."},
      {{.fetches = 3}, "3 clips are still being fetched."},
      {{.uploads = 1}, "A clip is still being uploaded."},
      {{.uploads = 2}, "2 clips are still being uploaded."},
      {{.fetches = 1, .uploads = 1}, "Clips are still being fetched and uploaded."},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(still_running_text(c.running), c.text);
}

}  // namespace
}  // namespace vorn::shell
