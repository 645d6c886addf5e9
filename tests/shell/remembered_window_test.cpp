#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/window/remembered_window.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;

bool same(const RememberedWindow& a, const RememberedWindow& b) {
  return a.width == b.width && a.height == b.height && a.maximized == b.maximized &&
         std::abs(a.zoom - b.zoom) < 1e-9;
}

std::string describe(const RememberedWindow& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height) + (s.maximized ? " maximised" : "") + " zoom " +
         std::to_string(s.zoom);
}

TEST(RememberedWindowText, ParsesClampsAndFallsBackToTheDefaults) {
  const RememberedWindow defaults;
  struct Case {
    std::string text;
    RememberedWindow expected;
  };
  const std::vector<Case> cases = {
      {"width=1500\nheight=1000\nmaximized=1\nzoom=1.5\n", {1500, 1000, true, 1.5}},
      {"# a comment\n\nzoom=0.8", {1280, 840, false, 0.8}},  // missing keys keep their defaults
      {"width=1500\ncolour=blue\n", {1500, 840, false, 1.0}},  // a later version's key
      // Out of bounds: clamped, the minimum kept.
      {"width=100\nheight=99999\nzoom=10\n", {900, 16384, false, 3.0}},
      {"width=-5\nheight=0\nzoom=0.01\n", {900, 600, false, 0.3}},
      // Damaged: the defaults, whatever else the file says.
      {"width=1500\nthis is no setting\n", defaults},
      {"width=15o0\n", defaults},
      {"width=\n", defaults},
      {"width=99999999999999999999\n", defaults},
      {"maximized=yes\n", defaults},
      {"zoom=nan\n", defaults},
      {"zoom=inf\n", defaults},
      {"zoom=1e400\n", defaults},
      {std::string("width=1500\n\0zoom=2\n", 19), defaults},
      {"width=1500\n" + std::string(5000, '#'), defaults},
  };
  for (const auto& c : cases) {
    const RememberedWindow got = parse_remembered_window(c.text);
    EXPECT_TRUE(same(got, c.expected)) << c.text.substr(0, 60) << " gave " << describe(got);
  }
}

class RememberedWindowFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-window-state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  static void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path root;
};

TEST_F(RememberedWindowFile, WrittenWholeAndReadBack) {
  const fs::path file = root / "state" / "example.vorn.desktop" / remembered_window_file_name;
  const RememberedWindow state{1437, 911, true, 1.33};
  ASSERT_TRUE(write_remembered_window(file, state));
  EXPECT_TRUE(same(read_remembered_window(file), state)) << describe(read_remembered_window(file));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  for (const fs::path& dir : {file.parent_path(), file.parent_path().parent_path()}) {
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
  }
  EXPECT_FALSE(fs::exists(file.string() + ".part"));
  // Written again: the whole file anew.
  ASSERT_TRUE(write_remembered_window(file, RememberedWindow{}));
  EXPECT_TRUE(same(read_remembered_window(file), RememberedWindow{}));
}

// A link at the file or at its ".part" sibling: neither is written through,
// nor read through.
TEST_F(RememberedWindowFile, NeverFollowsALink) {
  const fs::path file = root / remembered_window_file_name, victim = root / "victim";
  put(victim, "width=1500\n");
  fs::create_symlink(victim, file.string() + ".part");
  fs::create_symlink(victim, file);
  EXPECT_TRUE(same(read_remembered_window(file), RememberedWindow{})) << "read through a link";
  ASSERT_TRUE(write_remembered_window(file, RememberedWindow{1000, 700, false, 2.0}));
  EXPECT_EQ(text_of(victim), "width=1500\n");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_TRUE(same(read_remembered_window(file), RememberedWindow{1000, 700, false, 2.0}));
}

// Missing, not a regular file, or not writable: the defaults when read, an
// error when written, and nothing else happens.
TEST_F(RememberedWindowFile, WhatCantBeUsedIsHarmless) {
  EXPECT_TRUE(same(read_remembered_window(root / "missing"), RememberedWindow{}));
  fs::create_directory(root / "a-directory");
  EXPECT_TRUE(same(read_remembered_window(root / "a-directory"), RememberedWindow{}));
  ASSERT_EQ(::mkfifo((root / "a-pipe").c_str(), 0600), 0);
  EXPECT_TRUE(same(read_remembered_window(root / "a-pipe"), RememberedWindow{}));  // and no wait for a writer

  put(root / "a-file", "");
  auto written = write_remembered_window(root / "a-file" / "app" / remembered_window_file_name, RememberedWindow{});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("a-file"), std::string::npos) << written.error();
  // The file's place taken by a directory: the rename fails, and the part
  // is not left behind.
  fs::create_directories(root / "taken" / remembered_window_file_name / "inside");
  written = write_remembered_window(root / "taken" / remembered_window_file_name, RememberedWindow{});
  ASSERT_FALSE(written);
  EXPECT_FALSE(fs::exists(root / "taken" / (std::string(remembered_window_file_name) + ".part")));
}

TEST(ZoomSteps, StepThroughTheLevelsWithinTheBounds) {
  struct Case {
    double from, in, out;
  };
  const std::vector<Case> cases = {
      {1.0, 1.1, 0.9},  {1.1, 1.2, 1.0},   {0.3, 0.5, 0.3}, {3.0, 3.0, 2.4},
      {1.05, 1.1, 1.0},  // between steps
      {1.0999999, 1.2, 1.0},  // a step read back with a rounding error
      {0.1, 0.3, 0.3},  {5.0, 3.0, 3.0},  // outside the bounds
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(zoom_in_step(c.from), c.in) << c.from;
    EXPECT_DOUBLE_EQ(zoom_out_step(c.from), c.out) << c.from;
  }
}

}  // namespace
}  // namespace vorn::shell
