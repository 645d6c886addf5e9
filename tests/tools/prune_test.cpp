/*
 * Checks prune_older_than, which takes an open directory descriptor and a cutoff time, against
 * real files in scratch directories. The tests create entries, stamp them with chosen modification
 * times through set_mtime, run the prune and then look at what is left on disk. The first test
 * uses a fixed cutoff, so its boundary cases don't depend on the clock; the others use the current
 * time and, where age matters, leave a day's margin.
 */
#include "tools/prune.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "runtime/unique_fd.hpp"
#include "tools_test_support.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Sets the entry's own modification time (a link's, not its target's).
void set_mtime(const fs::path& path, Clock::time_point when) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  // Rounding down rather than towards zero keeps the nanosecond part between 0 and 999,999,999 for
  // times before 1970 too, as utimensat requires: -10.5 s becomes -11 s plus 500,000,000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const struct timespec times[2] = {{seconds.count(), (since_epoch - seconds).count()},
                                    {seconds.count(), (since_epoch - seconds).count()}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

enum class Kind { file, directory, link_to_outside };

TEST(Prune, RemovesEntriesStrictlyOlderThanTheCutoffAsFiles) {
  test::ScratchDir scratch;
  const fs::path dir = scratch.path() / "windows";
  const fs::path outside = scratch.path() / "outside";
  fs::create_directory(dir);
  test::write_file(outside, "target");
  // Whole seconds plus a fraction, so that the nanoseconds count.
  const Clock::time_point cutoff = Clock::time_point(std::chrono::seconds(1'700'000'000)) + 500ms;
  // The target is older than the cutoff, so the young link survives only if the link's own time is
  // what is compared.
  set_mtime(outside, cutoff - 48h);

  struct Case {
    std::string name;
    Kind kind;
    Clock::time_point mtime;
    bool removed;
  };
  // With the cutoff at half past a second, one nanosecond either way stays within the same second,
  // so a comparison of whole seconds would get these cases wrong.
  const std::vector<Case> cases = {
      {"a day and a second old.mp4", Kind::file, cutoff - 1s, true},
      {"a nanosecond too old.json", Kind::file, cutoff - 1ns, true},
      {"exactly at the cutoff", Kind::file, cutoff, false},
      {"a nanosecond young", Kind::file, cutoff + 1ns, false},
      {"a day less a second old", Kind::file, cutoff + 1s, false},
      {"from the future", Kind::file, cutoff + 24h * 365, false},
      {"before 1970", Kind::file, Clock::time_point(-10s), true},
      {"old subdirectory", Kind::directory, cutoff - 48h, false},
      {"old link to a file kept outside", Kind::link_to_outside, cutoff - 1s, true},
      {"young link to an old file", Kind::link_to_outside, cutoff + 1s, false},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    switch (c.kind) {
      case Kind::file: test::write_file(path, c.name); break;
      case Kind::directory:
        fs::create_directory(path);
        test::write_file(path / "old file inside", "x");
        set_mtime(path / "old file inside", cutoff - 48h);
        break;
      case Kind::link_to_outside: fs::create_symlink(outside, path); break;
    }
    // This has to come after the switch: creating a file inside a directory updates the
    // directory's modification time.
    set_mtime(path, c.mtime);
  }

  const UniqueFd opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  prune_older_than(opened.get(), cutoff);

  for (const Case& c : cases) {
    // symlink_status looks at the entry itself, so a link's result doesn't depend on whether its
    // target exists.
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.name)), c.removed) << c.name;
  }
  EXPECT_TRUE(fs::exists(dir / "old subdirectory" / "old file inside")) << "only the directory's own entries";
  EXPECT_EQ(test::read_file(outside), "target") << "a link's target is never touched";
}

TEST(Prune, IgnoresADescriptorThatListsNothing) {
  test::ScratchDir scratch;
  // Neither call has a result to check; the test passes if both return normally.
  prune_older_than(-1, Clock::now());
  const UniqueFd empty(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  prune_older_than(empty.get(), Clock::now());
  SUCCEED();
}

// The caller's descriptor stays open and usable, and two walks over one
// descriptor see the same entries: the listing has a position of its own.
TEST(Prune, LeavesTheCallersDescriptorAsItWas) {
  test::ScratchDir scratch;
  test::write_file(scratch.path() / "old", "x");
  set_mtime(scratch.path() / "old", Clock::now() - 48h);
  const UniqueFd opened(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  prune_older_than(opened.get(), Clock::now() - 24h);
  EXPECT_FALSE(fs::exists(scratch.path() / "old"));
  // Added after the first walk: had that walk moved the descriptor's own offset to the end, the
  // second could miss this entry.
  test::write_file(scratch.path() / "older", "x");
  set_mtime(scratch.path() / "older", Clock::now() - 48h);
  prune_older_than(opened.get(), Clock::now() - 24h);
  EXPECT_FALSE(fs::exists(scratch.path() / "older"));
}

}  // namespace
}  // namespace vorn
