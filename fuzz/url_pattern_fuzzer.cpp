// Fuzzes the URL pattern compiler and matcher (src/url/url_pattern.cpp).
// Nothing may crash; matching a URL gives the same answer both ways, with
// one group per wildcard of each component, each a part of what it matched. (A compiled pattern's component
// strings are no input to check it against: by the standard, some don't
// compile again, e.g. the hostname "\[" of "http:\[" is written "[".)
// Input: a byte of switches (bit 0: ignore case; bit 1: the pattern is its
// components, tab-separated, in standard order, then a base URL), then the
// pattern, a line break, and the URL to match.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "url/url.hpp"
#include "url/url_pattern.hpp"

namespace {

using vorn::fuzz::check;

using Component = vorn::UrlPatternComponent vorn::UrlPattern::*;
using Init = std::optional<std::string> vorn::UrlPatternInit::*;
using Match = vorn::UrlPatternComponentMatch vorn::UrlPatternMatch::*;
struct Access {
  Component pattern;
  Init init;
  Match match;
};
const Access components[] = {
    {&vorn::UrlPattern::protocol, &vorn::UrlPatternInit::protocol, &vorn::UrlPatternMatch::protocol},
    {&vorn::UrlPattern::username, &vorn::UrlPatternInit::username, &vorn::UrlPatternMatch::username},
    {&vorn::UrlPattern::password, &vorn::UrlPatternInit::password, &vorn::UrlPatternMatch::password},
    {&vorn::UrlPattern::hostname, &vorn::UrlPatternInit::hostname, &vorn::UrlPatternMatch::hostname},
    {&vorn::UrlPattern::port, &vorn::UrlPatternInit::port, &vorn::UrlPatternMatch::port},
    {&vorn::UrlPattern::pathname, &vorn::UrlPatternInit::pathname, &vorn::UrlPatternMatch::pathname},
    {&vorn::UrlPattern::search, &vorn::UrlPatternInit::search, &vorn::UrlPatternMatch::search},
    {&vorn::UrlPattern::hash, &vorn::UrlPatternInit::hash, &vorn::UrlPatternMatch::hash},
};

vorn::UrlPatternInit init_from_fields(std::string_view text) {
  vorn::UrlPatternInit init;
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const auto tab = text.find('\t', start);
    fields.push_back(text.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  for (std::size_t i = 0; i < fields.size() && i < std::size(components); ++i) {
    if (!fields[i].empty()) init.*components[i].init = std::string(fields[i]);
  }
  if (fields.size() > std::size(components) && !fields[std::size(components)].empty()) {
    init.base_url = std::string(fields[std::size(components)]);
  }
  return init;
}

std::size_t wildcards(const vorn::UrlPatternComponent& component) {
  std::size_t count = 0;
  for (const auto& part : component.parts) count += part.kind == vorn::UrlPatternPart::Kind::wildcard;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const vorn::UrlPatternOptions options{.ignore_case = (data[0] & 1) != 0};
  const bool as_components = (data[0] & 2) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto line_break = input.find('\n');
  const std::string_view pattern_text = input.substr(0, line_break);
  const std::string_view url_text =
      line_break == std::string_view::npos ? std::string_view() : input.substr(line_break + 1);

  const auto pattern = as_components ? vorn::compile_url_pattern(init_from_fields(pattern_text), options)
                                     : vorn::compile_url_pattern(pattern_text, options);
  if (!pattern) return 0;

  const auto url = vorn::parse_url(url_text);
  if (!url) return 0;
  const bool matched = vorn::matches(*pattern, *url);
  const auto match = vorn::match_url_pattern(*pattern, *url);
  check(matched == match.has_value(), "matches and match_url_pattern disagree", input);
  if (match) {
    for (const auto& c : components) {
      check(((*match).*c.match).groups.size() == wildcards((*pattern).*c.pattern),
            "a match has not one group per wildcard", input, ((*pattern).*c.pattern).pattern);
      const auto& matched_component = (*match).*c.match;
      for (const auto& group : matched_component.groups) {
        check(matched_component.input.find(group) != std::string::npos, "a group isn't part of what it matched", input,
              matched_component.input, group);
      }
    }
  }
  return 0;
}
