// URL patterns: the access grant's patterns, refusals of syntax outside the
// supported subset, and the web-platform-tests cases that fit the subset.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "url/url_pattern.hpp"
#include "wpt_data.hpp"

namespace vorn {
namespace {

using nlohmann::json;

// Ties a component's name in the test data to the members that hold it in a compiled pattern, in a
// match result and in an init. The pointers to members let one loop treat the components alike.
struct ComponentAccess {
  const char* name;
  UrlPatternComponent UrlPattern::* pattern;
  UrlPatternComponentMatch UrlPatternMatch::* match;
  std::optional<std::string> UrlPatternInit::* init;
};

// The table is built on the first call and shared by the init conversion and both comparison
// loops, so a component left out here would be neither passed in nor checked.
const std::vector<ComponentAccess>& components() {
  static const std::vector<ComponentAccess> all = {
      {"protocol", &UrlPattern::protocol, &UrlPatternMatch::protocol, &UrlPatternInit::protocol},
      {"username", &UrlPattern::username, &UrlPatternMatch::username, &UrlPatternInit::username},
      {"password", &UrlPattern::password, &UrlPatternMatch::password, &UrlPatternInit::password},
      {"hostname", &UrlPattern::hostname, &UrlPatternMatch::hostname, &UrlPatternInit::hostname},
      {"port", &UrlPattern::port, &UrlPatternMatch::port, &UrlPatternInit::port},
      {"pathname", &UrlPattern::pathname, &UrlPatternMatch::pathname, &UrlPatternInit::pathname},
      {"search", &UrlPattern::search, &UrlPatternMatch::search, &UrlPatternInit::search},
      {"hash", &UrlPattern::hash, &UrlPatternMatch::hash, &UrlPatternInit::hash},
  };
  return all;
}

// A refusal's kind is carried only by the start of its message: this lead marks valid syntax
// outside the subset, anything else a pattern that is invalid.
bool is_unsupported(const std::string& message) { return message.starts_with(url_pattern_unsupported_lead); }

TEST(UrlPattern, MatchesTheAccessGrantPatterns) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  // The grant pattern names no port, so an explicit :443, the https default, still matches while
  // :8443 doesn't. Scheme and host must match in full: neither a subdomain nor a longer name that
  // begins with the host gets through.
  const std::vector<Case> cases = {
      {"https://vorn.example/*", "https://vorn.example/clip", true},
      {"https://vorn.example/*", "https://vorn.example/", true},
      {"https://vorn.example/*", "https://vorn.example", true},
      {"https://vorn.example/*", "https://vorn.example/a/b?c=d#e", true},
      {"https://vorn.example/*", "https://VORN.Example:443/clip", true},
      {"https://vorn.example/*", "https://user:pw@vorn.example/clip", true},
      {"https://vorn.example/*", "https://vorn.example:8443/clip", false},
      {"https://vorn.example/*", "http://vorn.example/clip", false},
      {"https://vorn.example/*", "wss://vorn.example/clip", false},
      {"https://vorn.example/*", "https://www.vorn.example/clip", false},
      {"https://vorn.example/*", "https://sub.vorn.example/clip", false},
      {"https://vorn.example/*", "https://vorn.example.other.example/clip", false},
      {"https://vorn.example/*", "https://vorn.examplex/clip", false},
      {"https://vorn.example/*", "vorn://localhost/index.html", false},
      {"https://www.vorn.example/*", "https://www.vorn.example/clip?x", true},
      {"https://www.vorn.example/*", "https://vorn.example/clip", false},
      // Literals and wildcards elsewhere.
      {"https://*.vorn.example/clip", "https://a.b.vorn.example/clip", true},
      {"https://*.vorn.example/clip", "https://vorn.example/clip", false},
      {"https://vorn.example/clip", "https://vorn.example/clip?x", true},
      {"https://vorn.example/clip", "https://vorn.example/clip/", false},
      {"https://vorn.example:8443/*", "https://vorn.example:8443/x", true},
      {"https://vorn.example:443/*", "https://vorn.example/x", true},
      {"https://vorn.example/*/edit", "https://vorn.example/a/b/edit", true},
      {"https://vorn.example/*/edit", "https://vorn.example/edit", false},
      {"*://vorn.example/*", "wss://vorn.example/", true},
      {"https://vorn.example/caf\xc3\xa9", "https://vorn.example/caf%C3%A9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " against " + c.url);
    const auto pattern = compile_url_pattern(c.pattern);
    // The message after << is evaluated only when the assertion fails, so error() is never called
    // on a pattern that compiled.
    ASSERT_TRUE(pattern.has_value()) << pattern.error();
    const auto url = parse_url(c.url);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(matches(*pattern, *url), c.matches);
  }
}

TEST(UrlPattern, ReportsWildcardGroupsLikeAGreedyExpression) {
  const auto pattern = compile_url_pattern("https://vorn.example/*/x/*");
  ASSERT_TRUE(pattern.has_value()) << pattern.error();
  const auto match = match_url_pattern(*pattern, *parse_url("https://vorn.example/a/x/b/x/c"));
  ASSERT_TRUE(match.has_value());
  // The input also splits as "a" and "b/x/c". Greedy matching gives the first wildcard the longest
  // text that still leaves a "/x/" after it, hence "a/x/b" and "c".
  EXPECT_EQ(match->pathname.groups, (std::vector<std::string>{"a/x/b", "c"}));

  // Many wildcards against a long input that almost matches: remembered
  // failures keep this from trying every way to split the input.
  const auto many = compile_url_pattern("https://vorn.example/*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(many.has_value()) << many.error();
  // Without a "b" at the end no split can succeed, so this is the costly case. With the "b" added,
  // the first wildcard can take 392 letters, the eight literal "a"s the rest, and the other
  // wildcards nothing.
  EXPECT_FALSE(matches(*many, *parse_url("https://vorn.example/" + std::string(400, 'a'))));
  EXPECT_TRUE(matches(*many, *parse_url("https://vorn.example/" + std::string(400, 'a') + "b")));
}

// Twenty wildcards against 12000 characters that almost match, in a child
// process that gets a minute: trying each way to split the input, or
// copying a group for each try, would take hours.
TEST(UrlPattern, ManyWildcardsAgainstALongInputEndInTime) {
  std::string pattern_text = "https://vorn.example/";
  for (int i = 0; i < 20; ++i) pattern_text += "*a";
  // Compiling and parsing happen before the fork, so a failure there is reported by the test
  // process itself and the child has only matching left to do.
  const auto many = compile_url_pattern(pattern_text + "*b");
  ASSERT_TRUE(many.has_value()) << many.error();
  const auto near_miss = parse_url("https://vorn.example/" + std::string(12000, 'a'));
  const auto hit = parse_url("https://vorn.example/" + std::string(12000, 'a') + "b");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status alone. It leaves by _exit, so it never returns into
  // the test runner and doesn't flush output buffers copied from the parent.
  if (child == 0) {
    const bool right = !matches(*many, *near_miss) && matches(*many, *hit);
    // With 12000 letters and twenty literal "a"s to satisfy, the first wildcard gets 11980 and the
    // later ones are empty.
    const auto groups = match_url_pattern(*many, *hit);
    // Greedy: the first wildcard takes all but the last twenty letters.
    ::_exit(right && groups && groups->pathname.groups.front().size() == 12000 - 20 ? 0 : 1);
  }
  int status = 0;
  bool ended = false;
  // 600 polls with 100 ms between them make the minute. WNOHANG returns 0 while the child still
  // runs, so the loop can give up, which a blocking wait couldn't.
  for (int i = 0; i < 600 && !ended; ++i) {
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // This has to come before the assertion below, which returns from the test on failure. The
  // second wait blocks until the killed child is reaped, so no zombie remains.
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "matching did not end within a minute";
  // The exit code means something only if the child exited by itself, so WIFEXITED is tested
  // first. A crash in the matcher ends the child by a signal and fails here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(UrlPattern, GrantPatternHasTheStandardComponents) {
  const auto pattern = compile_url_pattern("https://vorn.example/*");
  ASSERT_TRUE(pattern.has_value()) << pattern.error();
  EXPECT_EQ(pattern->protocol.pattern, "https");
  // The wildcards for username and password are why a URL with "user:pw@" matches the grant.
  EXPECT_EQ(pattern->username.pattern, "*");
  EXPECT_EQ(pattern->password.pattern, "*");
  EXPECT_EQ(pattern->hostname.pattern, "vorn.example");
  // An empty port pattern is not a wildcard: it matches only a URL whose port is absent or the
  // scheme's default.
  EXPECT_EQ(pattern->port.pattern, "");
  EXPECT_EQ(pattern->pathname.pattern, "/*");
  EXPECT_EQ(pattern->search.pattern, "*");
  EXPECT_EQ(pattern->hash.pattern, "*");
}

TEST(UrlPattern, RefusesWhatItCannotMatchFaithfully) {
  struct Case {
    const char* pattern;
    bool unsupported;  // false: not a URL pattern at all
  };
  const std::vector<Case> cases = {
      {"https://vorn.example/:id", true},
      {"https://vorn.example/(\\d+)", true},
      {"https://{www.}?vorn.example/*", true},
      {"https://vorn.example/*?", true},
      {"https://vorn.example/*+", true},
      {"https://vorn.example/**", true},
      {"http{s}://vorn.example/*", true},
      {"/clip/*", false},
      {"vorn.example/*", false},
      {"https://vorn example/*", false},
      {"https://vorn.example:99999/*", false},
      {"https://vorn.example/a+", false},
      {"https://vorn.example/clip\\", false},
      {"https://vorn.example/(?x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto pattern = compile_url_pattern(c.pattern);
    // Must stop the test when a pattern compiles, since error() below may be called only on a
    // refusal.
    ASSERT_FALSE(pattern.has_value());
    EXPECT_EQ(is_unsupported(pattern.error()), c.unsupported) << pattern.error();
    EXPECT_TRUE(pattern.error().ends_with(".")) << pattern.error();
  }
}

// ---- web-platform-tests ------------------------------------------------------

UrlPatternInit init_from_json(const json& object) {
  UrlPatternInit init;
  for (const auto& access : components()) {
    // A key that is absent leaves the field unset, which differs from a key holding an empty
    // string.
    if (object.contains(access.name)) init.*access.init = object[access.name].get<std::string>();
  }
  // The base URL is no component, so the table doesn't cover it.
  if (object.contains("baseURL")) init.base_url = object["baseURL"].get<std::string>();
  return init;
}

// What the WPT harness expects of a component pattern the case leaves out.
std::string expected_pattern(json& entry, const std::string& component) {
  // Indexing a non-const json with a missing key inserts null, and that is why entry isn't const:
  // on a const json the same access would be undefined behaviour.
  const json expected = entry["expected_obj"];
  // The sources are tried in a fixed order: the case's own expectation, the exactly empty list,
  // the text given in the init, the base URL, and last the wildcard.
  if (expected.is_object() && expected.contains(component)) return expected[component];
  if (entry.contains("exactly_empty_components")) {
    for (const auto& name : entry["exactly_empty_components"]) {
      if (name == component) return "";
    }
  }
  const json& args = entry["pattern"];
  std::optional<Url> base;
  if (!args.empty() && args[0].is_object()) {
    if (args[0].contains(component)) return args[0][component];
    // For each component, those that cut it off from the base URL when the init gives them. With
    // only pathname and baseURL given, protocol and hostname still come from the base, but search
    // and hash become "*".
    static const std::map<std::string, std::vector<std::string>> earlier = {
        {"protocol", {}},
        {"username", {}},
        {"password", {}},
        {"hostname", {"protocol"}},
        {"port", {"protocol", "hostname"}},
        {"pathname", {"protocol", "hostname", "port"}},
        {"search", {"protocol", "hostname", "port", "pathname"}},
        {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
    };
    for (const auto& name : earlier.at(component)) {
      if (args[0].contains(name)) return "*";
    }
    if (args[0].contains("baseURL")) base = parse_url(args[0]["baseURL"].get<std::string>());
  } else if (args.size() > 1 && args[1].is_string()) {
    base = parse_url(args[1].get<std::string>());
  }
  // Credentials are never inherited from a base URL, so both fall through to the wildcard.
  if (base && component != "username" && component != "password") {
    if (component == "protocol") return base->scheme;
    if (component == "hostname") return host_text(*base);
    if (component == "port") return port_text(*base);
    if (component == "pathname") return pathname(*base);
    if (component == "search") return base->query.value_or("");
    if (component == "hash") return base->fragment.value_or("");
  }
  return "*";
}

struct PatternRun {
  int compared = 0;  // cases whose pattern compiled (or was rightly refused) and were checked
  int refused_unsupported = 0;
  int not_expressible = 0;  // argument forms the API does not offer
};

// A failed ASSERT returns from this function only, so the caller goes on with the next case.
void check_match(json& entry, const UrlPattern& pattern, PatternRun& run) {
  const json& inputs = entry["inputs"];
  std::optional<UrlPatternMatch> result;
  // Null counts as empty as well, and such a case is matched against an init with nothing set.
  if (inputs.empty()) {
    result = match_url_pattern(pattern, UrlPatternInit{});
  } else if (inputs[0].is_object()) {
    if (inputs.size() > 1) {
      // The caller has already counted this case as compared, for its pattern, so it appears in
      // both counts.
      ++run.not_expressible;
      return;
    }
    result = match_url_pattern(pattern, init_from_json(inputs[0]));
  } else {
    std::optional<Url> base;
    if (inputs.size() > 1) base = parse_url(inputs[1].get<std::string>());
    // A base that doesn't parse makes the whole input invalid. The result then stays empty, which
    // is what a null expected_match asks for.
    const auto url = (inputs.size() > 1 && !base) ? std::nullopt
                                                   : parse_url(inputs[0].get<std::string>(), base ? &*base : nullptr);
    if (url) result = match_url_pattern(pattern, *url);
  }
  const json& expected = entry["expected_match"];
  if (expected.is_null()) {
    EXPECT_FALSE(result.has_value());
    return;
  }
  ASSERT_TRUE(result.has_value());
  for (const auto& access : components()) {
    const UrlPatternComponentMatch& got = (*result).*access.match;
    std::map<std::string, std::string> groups;
    // The test data keys unnamed groups by their position, "0", "1" and so on, so the list is
    // turned into a map of that form.
    for (std::size_t i = 0; i < got.groups.size(); ++i) groups[std::to_string(i)] = got.groups[i];
    std::string want_input;
    std::map<std::string, std::string> want_groups;
    if (expected.contains(access.name)) {
      want_input = expected[access.name]["input"];
      for (const auto& [name, value] : expected[access.name]["groups"].items()) {
        // The API reports groups as plain strings, so a group expected to be undefined gets a
        // marker that an empty string won't equal.
        want_groups[name] = value.is_null() ? "<undefined>" : value.get<std::string>();
      }
    } else {
      bool exactly_empty = false;
      if (entry.contains("exactly_empty_components")) {
        for (const auto& name : entry["exactly_empty_components"]) exactly_empty |= name == access.name;
      }
      // A component the case doesn't mention is taken as a "*" that matched nothing: empty input
      // and one empty group. An exactly empty pattern has no wildcard and so no group.
      if (!exactly_empty) want_groups["0"] = "";
    }
    EXPECT_EQ(got.input, want_input) << access.name;
    EXPECT_EQ(groups, want_groups) << access.name;
  }
}

TEST(UrlPattern, PassesTheWebPlatformTestsWithinTheSubset) {
  const json cases = test::load_wpt_json("urlpatterntestdata.json");
  PatternRun run;
  for (json entry : cases) {  // a copy, so that absent keys read as null
    const json args = entry["pattern"];
    SCOPED_TRACE("pattern " + args.dump() + " inputs " + entry["inputs"].dump());
    UrlPatternOptions options;
    std::expected<UrlPattern, std::string> pattern;
    if (args.empty()) {
      pattern = compile_url_pattern(UrlPatternInit{});
    } else {
      // The last argument may be an options object.
      std::size_t count = args.size();
      // A lone object is the init itself, even with ignoreCase in it, so an object counts as
      // options only after another argument or when the first is a string.
      if (args.back().is_object() && (count > 1 || args[0].is_string()) && args.back().contains("ignoreCase")) {
        options.ignore_case = args.back()["ignoreCase"].get<bool>();
        // Leaves only the pattern arguments for the check of forms: a string, a base string and
        // options count as 2.
        --count;
      }
      const bool string_pattern = args[0].is_string();
      const bool expressible = string_pattern ? (count == 1 || (count == 2 && args[1].is_string()))
                                              : count == 1;
      const bool options_in_middle = count < args.size() && count != args.size() - 1;
      if (!expressible || options_in_middle) {
        ++run.not_expressible;
        continue;
      }
      if (!string_pattern) {
        pattern = compile_url_pattern(init_from_json(args[0]), options);
      } else if (count == 2) {
        pattern = compile_url_pattern(args[0].get<std::string>(), args[1].get<std::string>(), options);
      } else {
        pattern = compile_url_pattern(args[0].get<std::string>(), options);
      }
    }
    if (!pattern) {
      // Unsupported syntax is skipped before the expectation is looked at. Any other refusal must
      // be one the case lists as an error.
      if (is_unsupported(pattern.error())) {
        ++run.refused_unsupported;
        continue;
      }
      EXPECT_EQ(entry["expected_obj"], "error") << pattern.error();
      ++run.compared;
      continue;
    }
    ++run.compared;
    if (entry["expected_obj"] == "error") {
      ADD_FAILURE() << "compiled although the pattern is invalid";
      continue;
    }
    for (const auto& access : components()) {
      EXPECT_EQ(((*pattern).*access.pattern).pattern, expected_pattern(entry, access.name)) << access.name;
    }
    // A case that expects matching itself to fail with an error has only its pattern checked.
    if (entry.contains("inputs") && entry["expected_match"] != "error") check_match(entry, *pattern, run);
  }
  // The counts are printed, not asserted, so a drop in coverage shows only in this output.
  std::cout << "urlpatterntestdata: " << run.compared << " cases compared, " << run.refused_unsupported
            << " skipped as syntax outside the subset, " << run.not_expressible
            << " skipped as argument forms the API does not offer\n";
}

}  // namespace
}  // namespace vorn
