#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include "build_config.hpp"
#include "app/handle.hpp"
#include "clips/startup_maintenance.hpp"
#include "runtime/os_error.hpp"
#include "runtime/runtime.hpp"
#include "shell/bridge.hpp"
#include "shell/local_origin.hpp"
#include "shell/main_window.hpp"
#include "shell/window_icon.hpp"

namespace vorn::shell {
namespace {

constexpr const char* dmabuf_variable = "WEBKIT_DISABLE_DMABUF_RENDERER";

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

// The setup step: the main window first, then the start-up maintenance.
Result<void> setup(const AppHandle& app, WebKitWebContext* context) {
  if (auto window = build_main_window(app, context); !window) return window;
  // Nothing waits for it and its outcome is never reported.
  spawn_detached(app.executor, startup_maintenance(app));
  return ok();
}

gboolean quit_on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

Result<void> prepare_environment() {
  if (std::getenv(dmabuf_variable) != nullptr) return ok();
  if (::setenv(dmabuf_variable, "1", 0) != 0) {
    return std::unexpected(std::string("Failed to set the environment variable ") + dmabuf_variable + " to \"1\": " +
                           os_error_text(errno));
  }
  return ok();
}

Result<void> run() {
  std::unique_ptr<Runtime, void (*)(Runtime*)> runtime(nullptr, nullptr);
  try {
    runtime = start_runtime(std::max(2u, std::thread::hardware_concurrency()));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }

  // The window's class (WM_CLASS name and class alike) is the application
  // identifier, which is what the desktop entry's StartupWMClass names.
  const std::string app_id(build::app_id);
  g_set_prgname(app_id.c_str());
  g_set_application_name(std::string(build::product_name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    fatal("Failed to initialize GTK: cannot open display " + std::string(display ? display : "(DISPLAY is not set)"));
  }
  gdk_set_program_class(app_id.c_str());  // after GTK's own start-up, which sets a capitalised one
  if (auto icon = window_icon()) gtk_window_set_default_icon(icon.get());

  AppHandle app{.executor = runtime_executor(*runtime),
                .paths = std::make_shared<const PathResolver>(PathResolver{.app_id = app_id})};
  WebKitWebContext* context = webkit_web_context_get_default();
  install_local_origin(context);
  install_bridge(context);

  if (auto setup_result = setup(app, context); !setup_result) {
    fatal("Failed to setup app: error encountered during setup hook: " + setup_result.error());
  }

  // A termination request ends the loop like closing the window, so the
  // shutdown below still runs.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal_number, quit_on_signal, nullptr);

  gtk_main();

  // Abandon the tasks that still run: destroying the runtime destroys their
  // frames, which kills the child processes they own. Work on the blocking
  // threads isn't waited for; the process ends now.
  runtime.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace vorn::shell
