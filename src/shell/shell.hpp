// The shell room: vorn's own small application shell on GTK 3 and
// WebKitGTK. It offers the process start (the environment step and run),
// the main window with its navigation and download rules, the local origin
// with the offline page, and the command bridge with its access decision.
#pragma once

#include "runtime/result.hpp"

namespace vorn::shell {

// Sets WEBKIT_DISABLE_DMABUF_RENDERER to "1" unless it is present (with any
// value, the empty one included). Must run while the process has one thread.
// The error names the variable, the value and the OS error.
Result<void> prepare_environment();

// Starts the runtime and GTK, builds the main window, starts the start-up
// maintenance and runs the main loop. When the main window is closed the
// process exits with status 0 from inside run, abandoning running tasks.
// Fatal start-up failures print their message and end the process
// themselves. Returns only with a failure of the shell itself.
Result<void> run();

}  // namespace vorn::shell
