/*
 * Checks how a download gets its path on disk: a file name is chosen from a proposal or a URL, a
 * directory from a known location or the environment, and a counter is added when the name is
 * taken. The naming, UTF-8 repair, directory and collision rules are first tested alone, mostly
 * through tables of cases, and the last test runs them together through place_download. Tests that
 * need real files make their own temporary directory, so they share no state on disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "shell/window/downloads.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs this writable string, not a literal.
    std::string pattern = (fs::temp_directory_path() / "vorn-downloads-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // The temporary stream closes at the end of the statement, so the file is on disk when touch
  // returns.
  void touch(const std::string& name) const { std::ofstream(path / name) << "x"; }
};

struct NameCase {
  const char* proposed;
  const char* source_url;
  const char* expected;
};

class DownloadName : public testing::TestWithParam<NameCase> {};

TEST_P(DownloadName, ComesFromProposalThenUrlThenDefault) {
  const auto& c = GetParam();
  EXPECT_EQ(download_file_name(c.proposed, c.source_url), c.expected)
      << "proposed '" << c.proposed << "', url '" << c.source_url << "'";
}

// A proposal ending in a slash, "." or ".." yields no usable name, so the URL's last path segment
// is tried: "/files/a%20b.mp4?x=1" loses its query but keeps %20. In the \xff row the literal is
// split because a hex escape would otherwise swallow the following "b".
INSTANTIATE_TEST_SUITE_P(
    Sources, DownloadName,
    testing::Values(
        NameCase{"/home/u/Downloads/clip.mp4", "https://vorn.example/x/other.mp4", "clip.mp4"},
        NameCase{"/home/u/Downloads/", "https://vorn.example/files/a%20b.mp4?x=1", "a%20b.mp4"},
        NameCase{"", "https://vorn.example/files/a%20b.mp4", "a%20b.mp4"},
        NameCase{"/home/u/Downloads/.", "https://vorn.example/v.webm", "v.webm"},
        NameCase{"/home/u/Downloads/..", "https://vorn.example/v.webm", "v.webm"},
        NameCase{"..", "https://vorn.example/", "vorn-clip.mp4"},
        NameCase{"", "https://vorn.example/dir/", "vorn-clip.mp4"},
        NameCase{"", "https://vorn.example", "vorn-clip.mp4"},
        NameCase{"", "blob:https://vorn.example/0b5c8b6e-2d5e-4e7b-9d1e-7c1b0a3c7c61", "vorn-clip.mp4"},
        NameCase{"", "data:video/mp4;base64,AAAA", "vorn-clip.mp4"},
        NameCase{"", "not a url", "vorn-clip.mp4"},
        NameCase{"/d/a\xff" "b.mp4", "https://vorn.example/x.mp4", "a\xEF\xBF\xBD" "b.mp4"},
        NameCase{"/d/plain;base64,AAAA", "data:text/plain;base64,AAAA", "plain;base64,AAAA"}));

struct Utf8Case {
  std::string bytes;
  std::string text;
};

class LossyUtf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(lossy_utf8(GetParam().bytes), GetParam().text);
}

const std::string fffd = "\xEF\xBF\xBD";
// One replacement stands for the longest prefix that could still have begun a valid sequence. E2
// 82 is such a prefix, so it gives one; after ED a second byte of A0 can't fit, so ED, A0 and 80
// are replaced separately.
INSTANTIATE_TEST_SUITE_P(Sequences, LossyUtf8,
                         testing::Values(Utf8Case{"plain.mp4", "plain.mp4"},
                                         Utf8Case{"caf\xC3\xA9", "caf\xC3\xA9"},
                                         Utf8Case{"\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC"},
                                         Utf8Case{"a\xFF" "b", "a" + fffd + "b"},
                                         Utf8Case{"\xE2\x82", fffd},           // cut short
                                         Utf8Case{"\xE2\x82x", fffd + "x"},    // lead and fitting byte: one
                                         Utf8Case{"\xC0\x80", fffd + fffd},    // overlong
                                         Utf8Case{"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
                                         Utf8Case{"\xF0\x80\x80", fffd + fffd + fffd}));

// An empty TMPDIR counts as set and gives an empty path; only an absent one leads to /tmp.
TEST(DownloadDirectory, FallsBackToTmpdirWhateverItsValueThenTmp) {
  const Result<fs::path> known = fs::path("/home/u/Downloads");
  const Result<fs::path> unknown = std::unexpected(std::string("no download directory"));
  auto env_with = [](std::map<std::string, std::string> values) -> EnvLookup {
    // The map is captured by value because the returned lookup outlives env_with's parameter.
    return [values](const std::string& name) -> std::optional<std::string> {
      auto it = values.find(name);
      return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  EXPECT_EQ(download_directory(known, env_with({{"TMPDIR", "/var/tmp"}})), "/home/u/Downloads");
  EXPECT_EQ(download_directory(unknown, env_with({{"TMPDIR", "/var/tmp"}})), "/var/tmp");
  EXPECT_EQ(download_directory(unknown, env_with({{"TMPDIR", ""}})), "");
  EXPECT_EQ(download_directory(unknown, env_with({{"TMPDIR", "relative"}})), "relative");
  EXPECT_EQ(download_directory(unknown, env_with({})), "/tmp");
  // With an empty TMPDIR the name stands alone (relative to the working
  // directory); the URL's segment stays percent-encoded as the reader wrote it.
  EXPECT_EQ(place_download(unknown, env_with({{"TMPDIR", ""}}), "", "https://vorn.example/x/\xF0\x9F\x8E\xAC.mp4"),
            fs::path("%F0%9F%8E%AC.mp4"));
}

struct CollisionCase {
  std::vector<std::string> existing;
  std::string name;
  std::string expected;
};

class FreeName : public testing::TestWithParam<CollisionCase> {};

TEST_P(FreeName, CountsUpUntilNothingIsThere) {
  TempDir dir;
  for (const auto& name : GetParam().existing) dir.touch(name);
  EXPECT_EQ(first_free_path(dir.path, GetParam().name), dir.path / GetParam().expected);
}

// The counter goes before the last dot, so "a.tar.gz" becomes "a.tar (1).gz", and ".mp4" counts as
// all extension. The lowest free number wins: with (1) and (3) taken, the result is (2).
INSTANTIATE_TEST_SUITE_P(
    Collisions, FreeName,
    testing::Values(CollisionCase{{}, "clip.mp4", "clip.mp4"},
                    CollisionCase{{"clip.mp4"}, "clip.mp4", "clip (1).mp4"},
                    CollisionCase{{"clip.mp4", "clip (1).mp4"}, "clip.mp4", "clip (2).mp4"},
                    CollisionCase{{"clip.mp4", "clip (1).mp4", "clip (3).mp4"}, "clip.mp4", "clip (2).mp4"},
                    CollisionCase{{".mp4"}, ".mp4", " (1).mp4"},
                    CollisionCase{{"README"}, "README", "README (1)"},
                    CollisionCase{{"a.tar.gz"}, "a.tar.gz", "a.tar (1).gz"},
                    CollisionCase{{"vorn-clip.mp4"}, "vorn-clip.mp4", "vorn-clip (1).mp4"},
                    CollisionCase{{"vorn-clip.mp4", "vorn-clip (1).mp4"}, "vorn-clip.mp4", "vorn-clip (2).mp4"}));

TEST(FreeName, TakesAnythingThereAndWhatRunningDownloadsWereGiven) {
  TempDir dir;
  dir.touch("target.mp4");
  fs::create_symlink(dir.path / "target.mp4", dir.path / "linked.mp4");
  // The link's target is never created, so a check that follows links would wrongly find this name
  // free.
  fs::create_symlink(dir.path / "missing.mp4", dir.path / "dangling.mp4");
  fs::create_directory(dir.path / "folder.mp4");
  EXPECT_EQ(first_free_path(dir.path, "linked.mp4"), dir.path / "linked (1).mp4");
  EXPECT_EQ(first_free_path(dir.path, "dangling.mp4"), dir.path / "dangling (1).mp4");  // a broken link is there
  EXPECT_EQ(first_free_path(dir.path, "folder.mp4"), dir.path / "folder (1).mp4");
  // Neither twin file exists on disk; the reservations alone push the result to (2).
  const ReservedPaths running = {dir.path / "twin.mp4", dir.path / "twin (1).mp4"};
  EXPECT_EQ(first_free_path(dir.path, "twin.mp4", running), dir.path / "twin (2).mp4");
}

TEST(PlaceDownload, PutsTheNameIntoTheDownloadDirectory) {
  TempDir dir;
  dir.touch("vorn-clip.mp4");
  const Result<fs::path> downloads = dir.path;
  auto no_env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  // Appending "" leaves a trailing slash and thus no proposed name, and the blob URL offers none,
  // so the default is used and collides with the touched file.
  EXPECT_EQ(place_download(downloads, no_env, dir.path / "", "blob:https://vorn.example/abc"),
            dir.path / "vorn-clip (1).mp4");
  // Only the proposal's last component counts; its directories, ".." included, are dropped.
  EXPECT_EQ(place_download(downloads, no_env, "/elsewhere/../../x/clip.mp4", "https://vorn.example/a"),
            dir.path / "clip.mp4");
}

}  // namespace
}  // namespace vorn::shell
