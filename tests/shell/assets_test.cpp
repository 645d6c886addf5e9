#include <gtest/gtest.h>

#include <cstdlib>

#include "build_config.hpp"
#include "shell/bridge/local_origin.hpp"
#include "shell/shell.hpp"

namespace vorn::shell {
namespace {

TEST(OfflinePage, DecodesToTheStaticPage) {
  auto page = local_asset("/index.html");
  ASSERT_TRUE(page);
  const std::string host(build::service_host);
  for (const std::string& part : {std::string("<title>vorn</title>"), std::string("<h1>vorn</h1>"),
                                  "Connecting to <a href=\"https://" + host + "/clip\">" + host + "</a>\xE2\x80\xA6",
                                  std::string("#0b0b0f"), std::string("#f4f4f5"), std::string("#a78bfa"),
                                  std::string("name=\"viewport\""), std::string("system-ui"), std::string("16px/1.5")}) {
    EXPECT_NE(page->find(part), std::string::npos) << part;
  }
  EXPECT_EQ(page->find("<script"), std::string::npos);
  EXPECT_EQ(page->find('@'), std::string::npos);  // every placeholder filled
  for (const char* path : {"/", "/index.htm", "/other", "/index.html/", ""}) EXPECT_FALSE(local_asset(path)) << path;
}

struct EnvironmentCase {
  const char* before;  // nullptr: absent
  const char* after;
};

class EnvironmentStep : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(EnvironmentStep, SetsTheRendererSwitchOnlyWhenAbsent) {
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
  const char* names[] = {"WEBKIT_INJECTED_BUNDLE_PATH", "WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER",
                         "WEBKIT_INSPECTOR_PIPE"};
  for (const char* name : names) ::setenv(name, "127.0.0.1:9222", 1);
  ASSERT_TRUE(prepare_environment());
  for (const char* name : names) EXPECT_EQ(std::getenv(name), nullptr) << name;
}

INSTANTIATE_TEST_SUITE_P(Values, EnvironmentStep,
                         testing::Values(EnvironmentCase{nullptr, "1"}, EnvironmentCase{"0", "0"},
                                         EnvironmentCase{"", ""}, EnvironmentCase{"1", "1"}));

}  // namespace
}  // namespace vorn::shell
