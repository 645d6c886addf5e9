// URL patterns after the WHATWG URL Pattern Standard, for the subset that
// access grants use: literal text and "*" wildcards in any of the eight
// components ("https://vorn.example/*"). Named groups, regular-expression
// groups, "{}" groups and modifiers are refused when the pattern is compiled,
// so nothing is ever matched by a rule that was only half understood.
//
// Results are std::expected<T, std::string>, the same type as vorn::Result,
// spelled out so this header stays free of the runtime room.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.hpp"

namespace vorn {

// A refusal of syntax outside the subset starts with this text; any other
// refusal means the pattern is not a valid URL pattern at all.
inline constexpr std::string_view url_pattern_unsupported_lead = "URL pattern syntax that vorn does not support";

struct UrlPatternPart {
  enum class Kind { fixed, wildcard };
  Kind kind = Kind::fixed;
  std::string text;  // the literal, or the text that must come before the wildcard ("/" or "")
};

struct UrlPatternComponent {
  std::string pattern;  // normalised pattern string of the component
  std::vector<UrlPatternPart> parts;
};

struct UrlPattern {
  UrlPatternComponent protocol, username, password, hostname, port, pathname, search, hash;
  bool ignore_case = false;
};

// The component-wise form of a pattern or of an input; absent members are
// not given. `base_url` fills in what is absent, as the standard describes.
struct UrlPatternInit {
  std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash;
  std::optional<std::string> base_url;
};

struct UrlPatternOptions {
  bool ignore_case = false;  // ASCII letters only
};

std::expected<UrlPattern, std::string> compile_url_pattern(std::string_view pattern,
                                                           UrlPatternOptions options = {});
std::expected<UrlPattern, std::string> compile_url_pattern(std::string_view pattern, std::string_view base_url,
                                                           UrlPatternOptions options = {});
std::expected<UrlPattern, std::string> compile_url_pattern(const UrlPatternInit& init,
                                                           UrlPatternOptions options = {});

struct UrlPatternComponentMatch {
  std::string input;
  std::vector<std::string> groups;  // one per wildcard, named "0", "1", … in the standard
};

struct UrlPatternMatch {
  UrlPatternComponentMatch protocol, username, password, hostname, port, pathname, search, hash;
};

bool matches(const UrlPattern& pattern, const Url& url);
std::optional<UrlPatternMatch> match_url_pattern(const UrlPattern& pattern, const Url& url);
// nullopt also when the input's components cannot form a URL.
std::optional<UrlPatternMatch> match_url_pattern(const UrlPattern& pattern, const UrlPatternInit& input);

}  // namespace vorn
