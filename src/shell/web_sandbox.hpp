// The web process's sandbox: the engine's own bubblewrap sandbox, with
// nothing added to it but the read-only directories that the page's process
// needs (the bridge extension's). The engine adds what it needs itself.
#pragma once

#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "runtime/result.hpp"

namespace vorn::shell {

// Turns the sandbox on for the context's web processes, with `read_only`
// mounted in it. Once per context, before its first web view. When the
// sandbox can't start on this machine, it stays off and the error, for the
// person, says why.
Result<void> sandbox_web_processes(WebKitWebContext* context, const std::vector<std::string>& read_only);

}  // namespace vorn::shell
