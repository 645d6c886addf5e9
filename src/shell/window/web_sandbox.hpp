// The web process's sandbox: the engine's own bubblewrap sandbox, with
// nothing added to it but the read-only directories that the page's process
// needs (the bridge extension's). The engine adds what it needs itself.
#pragma once

#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "runtime/result.hpp"

namespace vorn::shell {

// A trial run of bubblewrap with the namespaces the engine asks for, started
// early so that it costs the start-up nothing: where bubblewrap can't make
// them (no user namespaces), a sandboxed web process could never start.
struct SandboxTrial {
  int pid = -1;           // the trial's bubblewrap, -1 when it couldn't start
  int errors_fd = -1;     // its standard error
  std::string start_error;
};
SandboxTrial start_sandbox_trial();

// Turns the sandbox on for the context's web processes, with `read_only`
// mounted in it, once `trial` showed that it can start. Once per context,
// before its first web view. When the sandbox can't start on this machine,
// it stays off and the error, for the person, says why.
Result<void> sandbox_web_processes(WebKitWebContext* context, const std::vector<std::string>& read_only,
                                   SandboxTrial trial);

}  // namespace vorn::shell
