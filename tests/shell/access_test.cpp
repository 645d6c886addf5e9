/*
 * Runs a table of calls through the two steps that decide whether a page may use a shell command.
 * The origin string goes through caller_from_origin first, and access_allowed judges command and
 * window only for a caller that this step yields, so a refusal can come from either step. One more
 * test pins the wording of a refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include "build_config.hpp"
#include "shell/bridge/access.hpp"

namespace vorn::shell {
namespace {

// Held as a std::string so that the rows can join a scheme before it and a port or path after it
// with +.
const std::string service(build::service_host);

struct AccessCase {
  std::string command;
  std::string window;
  std::string origin;  // as the engine puts it on the request
  bool allowed;
};

class AccessDecision : public testing::TestWithParam<AccessCase> {};

TEST_P(AccessDecision, NeedsGrantedCommandMainWindowAndServiceOrigin) {
  const auto& c = GetParam();
  // An origin that yields no caller counts as refused: the && stops before *caller is read from an
  // empty result.
  auto caller = caller_from_origin(c.origin);
  const bool allowed = caller && access_allowed(c.command, c.window, *caller);
  // The message carries the row's values because gtest names the cases by index.
  EXPECT_EQ(allowed, c.allowed) << c.command << " from " << c.origin << " in " << c.window;
}

// Each refused row keeps two values of the first row and changes the third, so a failure points at
// the check that let it through. Even the default HTTPS port, written out as :443, has to be
// refused.
INSTANTIATE_TEST_SUITE_P(
    Calls, AccessDecision,
    testing::Values(
        // The seven granted commands from the service's two HTTPS origins and the local origin.
        AccessCase{"yt_window", "main", "https://" + service, true},
        AccessCase{"yt_page", "main", "https://www." + service, true},
        AccessCase{"upload_window", "main", "vorn://localhost", true},
        AccessCase{"event.listen", "main", "https://" + service, true},
        AccessCase{"event.unlisten", "main", "https://" + service, true},
        AccessCase{"event.emit", "main", "https://" + service, true},
        AccessCase{"event.emit_to", "main", "https://" + service, true},
        // Names that aren't granted, exactly.
        AccessCase{"nope", "main", "https://" + service, false},
        AccessCase{"YT_WINDOW", "main", "https://" + service, false},
        AccessCase{"yt_window ", "main", "https://" + service, false},
        AccessCase{"window.set_title", "main", "https://" + service, false},
        AccessCase{"open_url", "main", "https://" + service, false},
        AccessCase{"", "main", "https://" + service, false},
        // Another window.
        AccessCase{"yt_window", "other", "https://" + service, false},
        AccessCase{"yt_window", "", "https://" + service, false},
        // Other origins, and origins not written the way the engine writes them.
        AccessCase{"yt_window", "main", "http://" + service, false},
        AccessCase{"yt_window", "main", "https://" + service + ":8443", false},
        AccessCase{"yt_window", "main", "https://" + service + ":443", false},
        AccessCase{"yt_window", "main", "https://sub." + service, false},
        AccessCase{"yt_window", "main", "https://www.www." + service, false},
        AccessCase{"yt_window", "main", "https://" + std::string(build::partner_domain), false},
        AccessCase{"yt_window", "main", "https://other.example", false},
        AccessCase{"yt_window", "main", "https://" + service + "/", false},
        AccessCase{"yt_window", "main", "https://" + service + "/clip", false},
        AccessCase{"yt_window", "main", "https://user@" + service, false},
        AccessCase{"yt_window", "main", "https://" + service + ".", false},
        AccessCase{"yt_window", "main", "wss://" + service, false},
        AccessCase{"yt_window", "main", "vorn://localhost/", false},
        AccessCase{"yt_window", "main", "vorn://other", false},
        AccessCase{"yt_window", "main", "null", false},
        AccessCase{"yt_window", "main", "", false}));

// A plain TEST can share this name because the table's suite is registered as
// Calls/AccessDecision.
TEST(AccessDecision, RefusalNamesTheCommand) {
  EXPECT_EQ(acl_refusal("nope"), "Command nope not allowed by ACL");
}

}  // namespace
}  // namespace vorn::shell
