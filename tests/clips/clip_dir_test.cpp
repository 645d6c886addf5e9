// The clip directory as each command finds it: made private, a link in its
// place removed and never followed, anything else refused.
#include "clips/clip_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "clips_fixture.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link reports itself and not its target. The result keeps the file type bits
// next to the permissions, and it is zero if lstat fails, which no type check accepts.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

TEST(ClipDir, IsAPrivateDirectoryOfItsOwnWhateverIsInItsPlace) {
  test::TempDir root;
  const AppHandle app = test::make_app(root.path);
  const fs::path clips = test::clip_dir_of(root.path);
  const fs::path elsewhere = root.path / "elsewhere";
  // The target for the link cases. Its single file shows afterwards whether anything was changed
  // or added through a link.
  fs::create_directories(elsewhere);
  test::write_file(elsewhere / ".bashrc", "the person's own");

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::optional<std::string> message;  // nullopt: a private directory
  };
  const Case cases[] = {
      {"missing, parents too", [&] { fs::remove_all(root.path / "cache"); }, std::nullopt},
      {"made with the umask's bits", [&] { fs::create_directories(clips); fs::permissions(clips, fs::perms(0755)); },
       std::nullopt},
      {"open to everyone", [&] { fs::create_directories(clips); fs::permissions(clips, fs::perms(0777)); }, std::nullopt},
      {"a link to a directory elsewhere", [&] { fs::create_directory_symlink(elsewhere, clips); }, std::nullopt},
      {"a dangling link", [&] { fs::create_symlink(root.path / "nothing", clips); }, std::nullopt},
      {"a link to a file", [&] { fs::create_symlink(elsewhere / ".bashrc", clips); }, std::nullopt},
      {"a file", [&] { test::write_file(clips, "a file"); },
       "vorn's clip directory " + clips.string() + " isn't a directory."},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(clips.c_str(), 0600), 0); },
       "vorn's clip directory " + clips.string() + " isn't a directory."},
      {"another user's", [&] {
         // Changing a directory's owner takes root rights on Linux. A failed ASSERT here leaves
         // only the lambda, not the test.
         fs::create_directories(clips);
         ASSERT_EQ(::chown(clips.c_str(), 64999, 64999), 0);
       }, "vorn's clip directory " + clips.string() + " belongs to another user."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with the parent present and nothing at the clip path. The parent is made
    // again because a case may have removed it, and creating a link or FIFO needs it.
    fs::create_directories(clips.parent_path());
    // remove_all deletes a link itself without following it, so `elsewhere` survives from case to
    // case.
    fs::remove_all(clips);
    c.prepare();
    auto dir = clip_dir(app);
    if (c.message) {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error(), *c.message);
      // clip_dir left the obstacle where it was, so opening the same path must fail as well.
      EXPECT_FALSE(open_clip_dir(clips).has_value());
      continue;
    }
    ASSERT_TRUE(dir.has_value()) << dir.error();
    // The answer is the clip path itself, even where a link stood, not the place the link led to.
    EXPECT_EQ(*dir, clips);
    EXPECT_TRUE(S_ISDIR(mode_of(clips)));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 0755 and 0777
    // must both have become exactly 0700.
    EXPECT_EQ(mode_of(clips) & 07777, 0700u);
    EXPECT_TRUE(open_clip_dir(clips).has_value());
    // What a link led to is never touched.
    EXPECT_EQ(test::read_file(elsewhere / ".bashrc"), "the person's own");
    // One entry, the .bashrc, means nothing was created through the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  }
}

// Between a command's clip_dir and its use of the directory, a link put in
// its place is never followed.
TEST(ClipDir, OpeningNeverFollowsALinkInItsPlace) {
  test::TempDir root;
  const fs::path elsewhere = root.path / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path clips = root.path / "windows";
  // The link leads to a real directory, so an open that followed it would succeed. clip_dir isn't
  // called first, since it would replace the link.
  fs::create_directory_symlink(elsewhere, clips);
  auto opened = open_clip_dir(clips);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "vorn's clip directory " + clips.string() + " isn't a directory.");
}

}  // namespace
}  // namespace vorn
