#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/window/navigation.hpp"

namespace vorn::shell {
namespace {

struct NavigationCase {
  const char* address;
  bool loads;
};

class NavigationRule : public testing::TestWithParam<NavigationCase> {};

TEST_P(NavigationRule, KeepsServiceAndPartnerHostsAndHandsOutTheRest) {
  const auto& c = GetParam();
  auto url = parse_url(c.address);
  ASSERT_TRUE(url) << c.address;
  EXPECT_EQ(judge_navigation(*url, "vorn.example", "partner.example") == NavigationVerdict::load, c.loads)
      << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, NavigationRule,
    testing::Values(
        // The service's two hosts, any path and query, either scheme, any port.
        NavigationCase{"https://vorn.example/clip?x=1#top", true},
        NavigationCase{"https://www.vorn.example/anything", true},
        NavigationCase{"http://vorn.example/clip", true},
        NavigationCase{"https://vorn.example:8443/", true},
        NavigationCase{"https://VORN.Example/", true},
        NavigationCase{"https://user:secret@vorn.example/", true},
        // Other subdomains and look-alikes go out.
        NavigationCase{"https://sub.vorn.example/", false},
        NavigationCase{"https://vorn.example./", false},
        NavigationCase{"https://www.www.vorn.example/", false},
        NavigationCase{"https://vorn.example.other.test/", false},
        NavigationCase{"https://other.example/", false},
        NavigationCase{"https://127.0.0.1/", false},
        NavigationCase{"http://[::1]/", false},
        // The partner domain and its subdomains at any depth.
        NavigationCase{"https://partner.example/", true},
        NavigationCase{"https://sub.partner.example/", true},
        NavigationCase{"http://a.b.c.partner.example:81/x", true},
        NavigationCase{"https://evilpartner.example/", false},
        NavigationCase{"https://partner.example.evil.test/", false},
        NavigationCase{"https://partner.example./", false},
        // Mail links go to the mail program; every other scheme stays.
        NavigationCase{"mailto:someone@vorn.example", false},
        NavigationCase{"MAILTO:someone@vorn.example", false},
        NavigationCase{"data:text/plain,hello", true},
        NavigationCase{"blob:https://other.example/0b5c8b6e-2d5e-4e7b-9d1e-7c1b0a3c7c61", true},
        NavigationCase{"vorn://localhost/index.html", true},
        NavigationCase{"about:blank", true},
        NavigationCase{"file:///etc/hosts", true},
        NavigationCase{"ftp://other.example/file", true}));

struct WindowLoadCase {
  const char* address;
  WindowLoadVerdict verdict;
};

void PrintTo(const WindowLoadCase& c, std::ostream* out) { *out << c.address; }

class WindowLoadRule : public testing::TestWithParam<WindowLoadCase> {};

// What the window loads on its own account (new-window requests, its own
// loads): kept web addresses only.
TEST_P(WindowLoadRule, LoadsKeptWebAddressesOnly) {
  const auto& c = GetParam();
  auto url = parse_url(c.address);
  ASSERT_TRUE(url) << c.address;
  EXPECT_EQ(judge_window_load(*url, "vorn.example", "partner.example"), c.verdict) << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, WindowLoadRule,
    testing::Values(WindowLoadCase{"https://vorn.example/clip", WindowLoadVerdict::load},
                    WindowLoadCase{"http://www.vorn.example/x", WindowLoadVerdict::load},
                    WindowLoadCase{"https://sub.partner.example/", WindowLoadVerdict::load},
                    WindowLoadCase{"https://other.example/", WindowLoadVerdict::open_externally},
                    WindowLoadCase{"https://sub.vorn.example/", WindowLoadVerdict::open_externally},
                    WindowLoadCase{"mailto:someone@vorn.example", WindowLoadVerdict::open_externally},
                    WindowLoadCase{"javascript:alert(1)", WindowLoadVerdict::drop},
                    WindowLoadCase{"JavaScript:alert(1)", WindowLoadVerdict::drop},
                    WindowLoadCase{"data:text/html,<script>1</script>", WindowLoadVerdict::drop},
                    WindowLoadCase{"blob:https://vorn.example/0b5c8b6e-2d5e-4e7b-9d1e-7c1b0a3c7c61",
                                   WindowLoadVerdict::drop},
                    WindowLoadCase{"file:///etc/hosts", WindowLoadVerdict::drop},
                    WindowLoadCase{"about:blank", WindowLoadVerdict::drop},
                    WindowLoadCase{"vorn://localhost/index.html", WindowLoadVerdict::drop},
                    WindowLoadCase{"vorn-ipc://localhost/invoke", WindowLoadVerdict::drop},
                    WindowLoadCase{"ftp://vorn.example/file", WindowLoadVerdict::drop},
                    WindowLoadCase{"web+unknown:anything", WindowLoadVerdict::drop}));

TEST(NavigationRule, HandsTheSerialisedAddressToTheLauncherOnlyWhenRefused) {
  std::vector<std::string> opened;
  auto launcher = [&](const std::string& address) { opened.push_back(address); };
  // The built-in hosts are the test hosts' defaults; use the two-argument
  // judgement's outcome so the test holds for other builds too.
  for (const char* address : {"https://OTHER.example/a b", "mailto:x@y.test", "https://vorn.example/clip"}) {
    auto url = parse_url(address);
    ASSERT_TRUE(url);
    const bool expected = judge_navigation(*url) == NavigationVerdict::load;
    opened.clear();
    EXPECT_EQ(allow_navigation(address, launcher), expected) << address;
    if (expected) {
      EXPECT_TRUE(opened.empty()) << address;
    } else {
      EXPECT_EQ(opened, std::vector<std::string>{href(*url)}) << address;
    }
  }
  opened.clear();
  EXPECT_FALSE(allow_navigation("not a url", launcher));
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace vorn::shell
