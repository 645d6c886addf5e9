#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "build_config.hpp"
#include "shell/bridge/local_origin.hpp"
#include "shell/shell.hpp"

namespace vorn::shell {
namespace {

TEST(OfflinePage, DecodesToTheStaticPage) {
  auto page = local_asset("/index.html");
  ASSERT_TRUE(page);
  const std::string host(build::service_host);
  // The escaped bytes at the end of the link fragment are the UTF-8 form of the ellipsis
  // character.
  for (const std::string& part : {std::string("<title>vorn</title>"), std::string("<h1>vorn</h1>"),
                                  "Connecting to <a href=\"https://" + host + "/clip\">" + host + "</a>\xE2\x80\xA6",
                                  std::string("#0b0b0f"), std::string("#f4f4f5"), std::string("#a78bfa"),
                                  std::string("name=\"viewport\""), std::string("system-ui"), std::string("16px/1.5")}) {
    EXPECT_NE(page->find(part), std::string::npos) << part;
  }
  EXPECT_EQ(page->find("<script"), std::string::npos);
  EXPECT_EQ(page->find('@'), std::string::npos);  // every placeholder filled
  // Only the exact path has an asset; not even the root falls back to the page.
  for (const char* path : {"/", "/index.htm", "/other", "/index.html/", ""}) EXPECT_FALSE(local_asset(path)) << path;
}

namespace fs = std::filesystem;

// A fresh home and cache directory for the environment step, which makes
// directories there.
struct TempHome {
  TempHome() {
    char name[] = "/tmp/vorn-env-XXXXXX";
    root = ::mkdtemp(name);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  }
  ~TempHome() { fs::remove_all(root); }
  fs::path app_cache() const { return root / "cache" / std::string(build::app_id); }
  fs::path root;
};

struct EnvironmentCase {
  const char* before;  // nullptr: absent
  const char* after;
};

class EnvironmentStep : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(EnvironmentStep, SetsTheRendererSwitchOnlyWhenAbsent) {
  TempHome home;
  constexpr const char* name = "WEBKIT_DISABLE_DMABUF_RENDERER";
  if (GetParam().before) {
    ::setenv(name, GetParam().before, 1);
  } else {
    ::unsetenv(name);
  }
  ASSERT_TRUE(prepare_environment());
  const char* value = std::getenv(name);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, GetParam().after);
}

TEST(EnvironmentStep, RemovesTheEnginesDevelopmentSwitches) {
  TempHome home;
  const char* names[] = {"WEBKIT_INJECTED_BUNDLE_PATH", "WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER",
                         "WEBKIT_INSPECTOR_PIPE", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"};
  for (const char* name : names) ::setenv(name, "1", 1);
  ASSERT_TRUE(prepare_environment());
  for (const char* name : names) EXPECT_EQ(std::getenv(name), nullptr) << name;
}

// The engine binds the registry's directory writable into the page's
// process: it is always vorn's own, never the person's shared one (other
// programs load plugins by it) nor one the environment chose.
TEST(EnvironmentStep, PointsTheMediaRegistryAtADirectoryOfVornsOwn) {
  TempHome home;
  const fs::path own = home.app_cache() / "gstreamer-1.0" / "registry.bin";
  const std::string shared = (home.root / "cache/gstreamer-1.0/registry.x86_64.bin").string();
  for (const char* before : {static_cast<const char*>(nullptr), "", shared.c_str(), "/tmp/vorn-env-other/registry.bin"}) {
    if (before) {
      ::setenv("GST_REGISTRY", before, 1);
    } else {
      ::unsetenv("GST_REGISTRY");
    }
    ASSERT_TRUE(prepare_environment());
    ASSERT_NE(std::getenv("GST_REGISTRY"), nullptr);
    EXPECT_EQ(fs::path(std::getenv("GST_REGISTRY")), own) << (before ? before : "(unset)");
  }
  EXPECT_EQ(web_process_registry(PathResolver{.app_id = std::string(build::app_id)}), own);
  // With no cache directory of vorn's, none: the engine's fallback then
  // holds nothing of vorn's, and never the directory the environment named.
  ::setenv("GST_REGISTRY", "/tmp/vorn-env-other/registry.bin", 1);
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  ASSERT_TRUE(prepare_environment());
  EXPECT_EQ(std::getenv("GST_REGISTRY"), nullptr);
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

// Made private, and never through a link in its place (one that a web
// process of an earlier vorn, which could write the whole cache directory,
// may have left): the link goes, its target stays as it was.
TEST(EnvironmentStep, MakesTheRegistrysDirectoryPrivateWithoutFollowingLinks) {
  TempHome home;
  const fs::path registry = home.app_cache() / "gstreamer-1.0" / "registry.bin";
  const fs::path dir = registry.parent_path();
  const fs::path elsewhere = home.root / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "kept") << "kept";

  ASSERT_TRUE(make_web_process_registry_dir(registry));  // parents made too
  EXPECT_TRUE(S_ISDIR(mode_of(dir)));
  EXPECT_EQ(mode_of(dir) & 07777, 0700u);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(make_web_process_registry_dir(registry));
  EXPECT_EQ(mode_of(dir) & 07777, 0700u);

  for (const fs::path& place : {dir, home.app_cache()}) {
    fs::remove_all(dir);
    if (place == home.app_cache()) fs::remove_all(place);
    fs::create_directory_symlink(elsewhere, place);
    ASSERT_TRUE(make_web_process_registry_dir(registry)) << place;
    EXPECT_TRUE(S_ISDIR(mode_of(place))) << place;
    EXPECT_TRUE(S_ISDIR(mode_of(dir))) << place;
    EXPECT_EQ(fs::directory_iterator(elsewhere)->path().filename(), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  }

  // Something else in its place stays, and is named.
  fs::remove_all(dir);
  std::ofstream(dir) << "not a directory";
  const auto made = make_web_process_registry_dir(registry);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find(dir.string()), std::string::npos) << made.error();
  EXPECT_TRUE(S_ISREG(mode_of(dir)));
}

// A preset "0" survives, so presence decides, not the value.
INSTANTIATE_TEST_SUITE_P(Values, EnvironmentStep,
                         testing::Values(EnvironmentCase{nullptr, "1"}, EnvironmentCase{"0", "0"},
                                         EnvironmentCase{"", ""}, EnvironmentCase{"1", "1"}));

}  // namespace
}  // namespace vorn::shell
