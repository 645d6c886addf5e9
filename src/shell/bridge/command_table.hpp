// The program's command table: "yt_window", "yt_page" and "upload_window",
// matched byte for byte. A matched call runs as its own task on the
// application's runtime and answers once; the caller never waits for it.
#pragma once

#include "shell/bridge/invocation.hpp"

namespace vorn::shell {

// Starts the command's task and returns true, or returns false for a name
// the table doesn't know (the invocation is then left unanswered).
bool dispatch_command(Invocation& invocation);

// The refusal for a granted name that the table doesn't know.
std::string not_found_message(std::string_view command);

}  // namespace vorn::shell
