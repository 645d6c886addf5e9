// Who may call which command: the grant table compiled in from config/ (the
// granted command names, the windows, and the caller contexts in order), and
// the decision for one call. The caller is named by its frame's own origin as
// the engine reports it, never by the top-level page's address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace vorn::shell {

// The scheme and origin of the application's own local pages.
inline constexpr std::string_view local_scheme = "vorn";
inline constexpr std::string_view local_origin = "vorn://localhost";

// The calling frame, identified by its origin.
struct Caller {
  bool local = false;  // the local origin
  Url url;             // a remote origin as a URL ("https://host/"), when not local
};

// Reads an Origin header strictly: the local origin, or an https origin with
// a host, the default port and no user info, serialised exactly as the
// engine does. A missing origin, "null" or anything else gives nullopt.
std::optional<Caller> caller_from_origin(std::string_view origin);

// Allowed when the command is granted, the window is one the grant names,
// and the caller matches one of the grant's contexts.
bool access_allowed(std::string_view command, std::string_view window_label, const Caller& caller);

// The page's message for a refused call.
std::string acl_refusal(std::string_view command);

}  // namespace vorn::shell
