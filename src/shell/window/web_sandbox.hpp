// The web process's sandbox: the engine's own bubblewrap sandbox, with
// nothing added to it but the read-only directories that the page's process
// needs (the bridge extension's). The engine adds what it needs itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "runtime/result.hpp"
#include "shell/window/mount_check.hpp"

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

// Checks the mount table of each of the context's web processes, as the
// bridge extension reports it when the process starts, against vorn's own
// (writable_protected_dirs): when a read-write bind reaches one of `dirs`,
// `tell` gets the message for the person, once for each different message.
// Once per context, before its first web view, and only with the sandbox
// on. A compromised web process can report what it likes: this catches an
// engine that binds more than it did, not a process that lies.
void check_web_process_mounts(WebKitWebContext* context, std::vector<ProtectedDir> dirs,
                              std::function<void(const std::string&)> tell);

// Read-write paths added to the sandbox beyond the engine's own. The
// shipped program adds none; a test build of the program links its own
// (tests/shell/), to show what check_web_process_mounts says.
std::vector<std::string> extra_writable_sandbox_paths();

}  // namespace vorn::shell
