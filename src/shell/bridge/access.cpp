/*
 * Decides whether one bridge call may run, using the compiled-in grant table. caller_from_origin
 * turns the frame's origin into a Caller or nothing, and access_allowed then requires the command,
 * the window and one context to match. Remote patterns are compiled by the first decision that
 * gets as far as the contexts, then kept for the life of the process.
 */
#include "shell/bridge/access.hpp"

#include <algorithm>
#include <vector>

#include "url/url_pattern.hpp"

namespace vorn::shell {
namespace {

struct GrantContext {
  bool local;
  std::string_view remote_pattern;
};

#include "shell/grant_table.inc"

// The remote contexts' patterns, compiled once; entry i belongs to
// granted_contexts[i] (empty for the local context).
const std::vector<std::optional<UrlPattern>>& compiled_contexts() {
  // Each context adds exactly one entry, an empty one if local, because access_allowed pairs the
  // two lists by index.
  static const auto patterns = [] {
    std::vector<std::optional<UrlPattern>> compiled;
    for (const auto& context : granted_contexts) {
      if (context.local) {
        compiled.emplace_back();
        continue;
      }
      auto pattern = compile_url_pattern(context.remote_pattern);
      // A built-in pattern that doesn't compile matches nothing (fail closed).
      compiled.push_back(pattern ? std::optional<UrlPattern>(std::move(*pattern)) : std::nullopt);
    }
    return compiled;
  }();
  return patterns;
}

template <class Range>
bool contains(const Range& range, std::string_view value) {
  return std::find(std::begin(range), std::end(range), value) != std::end(range);
}

}  // namespace

std::optional<Caller> caller_from_origin(std::string_view origin_text) {
  if (origin_text == local_origin) return Caller{.local = true, .url = {}};
  auto url = parse_url(origin_text);
  if (!url || url->scheme != "https" || !url->host || url->host->empty() || url->port || !url->username.empty() ||
      !url->password.empty() || origin(*url) != origin_text) {
    return std::nullopt;
  }
  return Caller{.local = false, .url = std::move(*url)};
}

bool access_allowed(std::string_view command, std::string_view window_label, const Caller& caller) {
  if (!contains(granted_commands, command)) return false;
  if (!contains(granted_windows, window_label)) return false;
  const auto& patterns = compiled_contexts();
  for (std::size_t i = 0; i < std::size(granted_contexts); ++i) {
    // A local caller carries an empty url, so it is matched by the flag alone and never held
    // against a pattern.
    if (granted_contexts[i].local) {
      if (caller.local) return true;
    } else if (!caller.local && patterns[i] && matches(*patterns[i], caller.url)) {
      return true;
    }
  }
  return false;
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace vorn::shell
