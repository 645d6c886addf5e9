// vorn's own small application shell on GTK 3 and WebKitGTK, in two rooms:
// the command bridge (shell/bridge/: access decision, command table, local
// origin, the web-process extension) and the window (shell/window/: main
// window, navigation, downloads, recovery, notice, sandbox). Here, on both:
// the process start (the environment step and run).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/paths.hpp"
#include "runtime/result.hpp"

namespace vorn::shell {

// Notes SIGINT, SIGTERM and SIGHUP from here on, so that a termination
// request that comes before run can take it (while the runtime, GTK and
// the application start) ends vorn with status 0 as soon as run handles
// the signals itself, before the window is built. The first call of main.
void note_termination_requests();

// Removes the engine's development switches (WEBKIT_INJECTED_BUNDLE_PATH,
// WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER, WEBKIT_INSPECTOR_PIPE,
// WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS), sets GST_REGISTRY to
// web_process_registry whatever it was (removes it when there is no
// application cache directory), then sets WEBKIT_DISABLE_DMABUF_RENDERER to
// "1" unless it is present (with any value, the empty one included). Must run
// while the process has one thread. The error names the variable, the value
// and the OS error.
Result<void> prepare_environment();

// <application cache directory>/gstreamer-1.0/registry.bin: the media
// registry of the page's processes. The engine binds the directory of
// GST_REGISTRY read-write into every web process, and the whole user cache
// directory when it is unset; this one holds nothing else, and no other
// program reads it (never the person's shared registry, by which other
// programs load their plugins).
Result<std::filesystem::path> web_process_registry(const PathResolver& paths);

// Makes the registry's directory (0700) and its parents, before the first
// web process: the engine binds it only when it exists. A link in its place
// or in the application cache directory's is removed, never followed, and a
// directory made. The error, for standard error, names the directory.
Result<void> make_web_process_registry_dir(const std::filesystem::path& registry);

// Starts the runtime and GTK, and runs vorn as the one instance of the
// session: the first launch builds the main window, starts the start-up
// maintenance and runs the main loop; a later launch, while the first one
// runs, only presents the first one's window and exits with status 0.
// Without a session bus every launch runs on its own. When the main window
// is closed the process exits with status 0 from inside run, abandoning
// running tasks. Fatal start-up failures print their message and end the
// process themselves. Returns only with a failure of the shell itself.
Result<void> run();

// The name under which the instance is unique on the session bus: the
// application identifier, with "_" put before every element that begins
// with a digit, which D-Bus names may not ("io.9clips.desktop" becomes
// "io._9clips.desktop"). The directories and the window class keep the
// identifier itself. Empty when no valid name can be made from it.
std::string bus_application_id(std::string_view app_id);

}  // namespace vorn::shell
