/*
 * Checks how the app's data, cache, state and download directories follow from environment
 * variables. A resolver built over a plain map stands in for the process environment, so the cases
 * never depend on the real one, and results are flattened to text so that paths and errors compare
 * alike. The parameterised suites cover the XDG base directories and the parsing of user-dirs text
 * without touching the disk. The last test writes real user-dirs.dirs files into a temporary home,
 * because download_dir has to find and read them itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "app/paths.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

PathResolver resolver_with(std::map<std::string, std::string> env) {
  // The lambda holds its own copy of the map, so the resolver stays usable after this function's
  // parameter is gone. An absent name gives nullopt while a variable set to "" gives an empty
  // string, which lets the cases tell unset from empty.
  return PathResolver{.app_id = "example.vorn.desktop",
                      .env = [env](const std::string& name) -> std::optional<std::string> {
                        auto it = env.find(name);
                        // The value is wrapped explicitly because nullopt and a plain std::string
                        // have no common type for the conditional operator.
                        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
                      }};
}

// Folds both outcomes into one string, so a single EXPECT_EQ covers success and failure and a
// mismatch prints the error text.
std::string outcome(const Result<fs::path>& result) { return result ? result->string() : "error: " + result.error(); }

// The three expected values are texts as outcome() gives them: a path, or "error: " and the
// message.
struct BaseCase {
  std::map<std::string, std::string> env;
  std::string data;
  std::string cache;
  std::string state;
};

class BaseDirectories : public testing::TestWithParam<BaseCase> {};

TEST_P(BaseDirectories, UseAbsoluteXdgValuesElseHomeFallbacks) {
  auto paths = resolver_with(GetParam().env);
  EXPECT_EQ(outcome(app_data_dir(paths)), GetParam().data);
  EXPECT_EQ(outcome(app_cache_dir(paths)), GetParam().cache);
  EXPECT_EQ(outcome(app_state_dir(paths)), GetParam().state);
}

// Expected for all three directories when HOME is unset and also when it is empty, as long as no
// absolute XDG value replaces it.
const std::string no_home = "error: Couldn't find your home directory (HOME is not set).";
INSTANTIATE_TEST_SUITE_P(
    Environments, BaseDirectories,
    testing::Values(
        BaseCase{{{"HOME", "/home/u"}}, "/home/u/.local/share/example.vorn.desktop", "/home/u/.cache/example.vorn.desktop",
                 "/home/u/.local/state/example.vorn.desktop"},
        BaseCase{{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}, {"XDG_CACHE_HOME", "/cache"}, {"XDG_STATE_HOME", "/state"}},
                 "/data/example.vorn.desktop", "/cache/example.vorn.desktop", "/state/example.vorn.desktop"},
        // Relative or empty values are ignored, as the XDG rules say.
        BaseCase{{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "./cache"}, {"XDG_STATE_HOME", "state"}},
                 "/home/u/.local/share/example.vorn.desktop", "/home/u/.cache/example.vorn.desktop",
                 "/home/u/.local/state/example.vorn.desktop"},
        BaseCase{{{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}, {"XDG_STATE_HOME", ""}},
                 "/home/u/.local/share/example.vorn.desktop", "/home/u/.cache/example.vorn.desktop",
                 "/home/u/.local/state/example.vorn.desktop"},
        // Absolute values need no home directory.
        BaseCase{{{"XDG_DATA_HOME", "/data"}, {"XDG_CACHE_HOME", "/cache"}, {"XDG_STATE_HOME", "/state"}},
                 "/data/example.vorn.desktop", "/cache/example.vorn.desktop", "/state/example.vorn.desktop"},
        BaseCase{{}, no_home, no_home, no_home},
        BaseCase{{{"HOME", ""}}, no_home, no_home, no_home}));

// A `download` of nullopt means that the text holds no usable entry.
struct UserDirsCase {
  std::string text;
  std::optional<std::string> download;
};

class UserDirsFile : public testing::TestWithParam<UserDirsCase> {};

TEST_P(UserDirsFile, GivesTheDownloadEntry) {
  auto found = parse_user_dirs_entry(GetParam().text, "DOWNLOAD", "/home/u");
  EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, GetParam().download) << GetParam().text;
}

// Spaces around the name, "=" and value are dropped, the last entry wins, and backslash escapes
// are undone, so \$x ends as a literal $x. A value must be quoted, closed, and either absolute or
// led by $HOME as a whole word: "$HOME" alone gives /home/u, but "$HOMEdir" gives nothing.
// XDG_DOWNLOAD_DIRS shows that a longer name is no match.
INSTANTIATE_TEST_SUITE_P(
    Texts, UserDirsFile,
    testing::Values(
        UserDirsCase{"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
                     "/home/u/Downloads"},
        UserDirsCase{"XDG_DOWNLOAD_DIR=\"/srv/downloads\"", "/srv/downloads"},
        UserDirsCase{"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/u"},
        UserDirsCase{"  XDG_DOWNLOAD_DIR = \"$HOME/Down loads\"  \n", "/home/u/Down loads"},
        UserDirsCase{"XDG_DOWNLOAD_DIR=\"$HOME/say \\\"hi\\\" \\\\ \\$x\"\n", "/home/u/say \"hi\" \\ $x"},
        UserDirsCase{"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/u/b"},
        UserDirsCase{"#XDG_DOWNLOAD_DIR=\"$HOME/commented\"\n", std::nullopt},
        UserDirsCase{"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", std::nullopt},
        UserDirsCase{"XDG_DOWNLOAD_DIR=\"relative/dir\"\n", std::nullopt},
        UserDirsCase{"XDG_DOWNLOAD_DIR=\"$HOMEdir\"\n", std::nullopt},
        UserDirsCase{"XDG_DOWNLOAD_DIR=\"$HOME/unclosed\n", std::nullopt},
        UserDirsCase{"XDG_DOWNLOAD_DIRS=\"$HOME/x\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", std::nullopt},
        UserDirsCase{"", std::nullopt}));

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer that outlives the call.
    std::string pattern = (fs::temp_directory_path() / "vorn-paths-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

TEST(DownloadDirectory, ReadsUserDirsFromTheConfigDirectory) {
  TempDir home;
  fs::create_directories(home.path / ".config");
  fs::create_directories(home.path / "elsewhere");
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // download_dir reads it.
  std::ofstream(home.path / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  // An absolute path outside the home makes it plain which of the two files was read.
  std::ofstream(home.path / "elsewhere/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/from/elsewhere\"\n";
  const std::string h = home.path.string();

  EXPECT_EQ(outcome(download_dir(resolver_with({{"HOME", h}}))), h + "/Fetched");
  EXPECT_EQ(outcome(download_dir(resolver_with({{"HOME", h}, {"XDG_CONFIG_HOME", h + "/elsewhere"}}))),
            "/from/elsewhere");
  // A relative XDG_CONFIG_HOME is ignored.
  EXPECT_EQ(outcome(download_dir(resolver_with({{"HOME", h}, {"XDG_CONFIG_HOME", "elsewhere"}}))), h + "/Fetched");
  // No file, or no entry in it: no download directory.
  EXPECT_FALSE(download_dir(resolver_with({{"HOME", h}, {"XDG_CONFIG_HOME", h + "/missing"}})));
  // Truncating replaces the earlier download entry, so the file is still found but no longer names
  // a download directory.
  std::ofstream(home.path / ".config/user-dirs.dirs", std::ios::trunc) << "XDG_MUSIC_DIR=\"$HOME/Music\"\n";
  EXPECT_FALSE(download_dir(resolver_with({{"HOME", h}})));
  // With neither HOME nor XDG_CONFIG_HOME there is nowhere to look for the file.
  EXPECT_FALSE(download_dir(resolver_with({})));
}

}  // namespace
}  // namespace vorn
