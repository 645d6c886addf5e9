#include "shell/shell.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "build_config.hpp"
#include "app/handle.hpp"
#include "clips/startup_maintenance.hpp"
#include "runtime/os_error.hpp"
#include "runtime/own_dir.hpp"
#include "runtime/process.hpp"
#include "runtime/quick_exit.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unique_fd.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/glib_handles.hpp"
#include "shell/bridge/local_origin.hpp"
#include "shell/window/main_window.hpp"
#include "shell/window/notice.hpp"
#include "shell/progress_relay.hpp"
#include "shell/window/web_sandbox.hpp"
#include "shell/window/window_icon.hpp"
#include "tools/tool_set.hpp"

namespace vorn::shell {
namespace {

constexpr const char* dmabuf_variable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// The engine's development switches that an environment must never hand to
// vorn: another injected bundle in place of the engine's own, remote
// inspector servers (a loopback port whose page lists the service's page),
// and the one that runs web processes without their sandbox, silently.
constexpr const char* engine_switches[] = {"WEBKIT_INJECTED_BUNDLE_PATH", "WEBKIT_INSPECTOR_SERVER",
                                           "WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_PIPE",
                                           "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"};

// The engine binds the directory of this file read-write into every web
// process, and the whole user cache directory when it is unset.
constexpr const char* registry_variable = "GST_REGISTRY";

constexpr int termination_signals[] = {SIGINT, SIGTERM, SIGHUP};

// A termination signal that came before run handled the signals itself.
volatile sig_atomic_t early_termination = 0;

void note_termination(int) { early_termination = 1; }

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  end_started_children();
  std::_Exit(EXIT_FAILURE);
}

// Abandons the tasks that still run: destroying the runtime destroys their
// frames, which drops the child processes they own. Work on the blocking
// threads isn't waited for. Whatever they started still runs is killed
// here, on this thread, whatever state its launcher is in; then the
// process ends.
[[noreturn]] void end_process(std::unique_ptr<Runtime, void (*)(Runtime*)>& runtime, int status) {
  runtime.reset();
  end_started_children();
  std::fflush(stdout);
  std::fflush(stderr);
  exit_at_once(status);
}

// The setup step: the main window first, then the start-up maintenance.
Result<GtkWindow*> setup(const AppHandle& app, WebKitWebContext* context, GtkApplication* application) {
  auto window = build_main_window(app, context, application);
  if (!window) return window;
  relay_progress(*window, app);
  // Nothing waits for it and its outcome is never reported.
  spawn_detached(app.executor, startup_maintenance(app));
  return window;
}

// The running instance: its application handle, and its main window once
// the first activation built it.
struct Instance {
  AppHandle app;
  SandboxTrial sandbox_trial;
  GtkWindow* window = nullptr;
  bool setting_up = false;
  std::vector<std::string> start_problems{};  // told in the window's start notification
};

// Tells the window's start problems in one notification, once it exists.
void show_start_problems(const Instance& instance) {
  if (!instance.window || instance.start_problems.empty()) return;
  std::string text;
  for (const auto& problem : instance.start_problems) text += (text.empty() ? "" : " ") + problem;
  show_notice(notice_area_of(instance.window), Notice{.source = NoticeSource::start, .text = text, .closable = true});
}

// The directories that no web process may write to, as built and
// canonical: the clip directory, the tools and the tools' private home.
std::vector<ProtectedDir> protected_dirs(const PathResolver& paths) {
  std::vector<Result<std::filesystem::path>> built;
  if (auto cache = app_cache_dir(paths)) {
    built.push_back(*cache / "windows");  // what clip_dir makes
  }
  built.push_back(tools_dir(paths));
  built.push_back(tool_home_dir(paths));
  std::vector<ProtectedDir> dirs;
  for (const auto& dir : built) {
    if (!dir) continue;
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(*dir, error);
    ProtectedDir entry{.shown = *dir, .names = {*dir}};
    if (!error && canonical != *dir) entry.names.push_back(canonical);
    dirs.push_back(std::move(entry));
  }
  return dirs;
}

// The first activation sets the instance up; every later one (a second
// launch in the same session, forwarded over the bus) brings its window to
// the front. Building the window runs the main loop while the navigation
// rules compile, so a launch forwarded in that moment arrives before the
// window exists; the window that is being built shows on its own.
void on_activate(GtkApplication* application, gpointer data) {
  auto& instance = *static_cast<Instance*>(data);
  if (instance.window) {
    gtk_window_present(instance.window);
    return;
  }
  if (instance.setting_up) return;
  instance.setting_up = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  install_local_origin(context);
  // Without its bridge or its sandbox the page still shows, but never
  // silently so.
  std::vector<std::string>& start_problems = instance.start_problems;
  if (auto bridge = install_bridge(context); !bridge) start_problems.push_back(bridge.error());
  // Bound only when it exists as the first web process starts.
  if (auto registry = web_process_registry(*instance.app.paths)) {
    if (auto made = make_web_process_registry_dir(*registry); !made) std::fprintf(stderr, "%s\n", made.error().c_str());
  }
  if (auto sandbox = sandbox_web_processes(context, {web_extension_dir()}, std::move(instance.sandbox_trial));
      !sandbox) {
    start_problems.push_back(sandbox.error());
  } else {
    // Told like a missing sandbox, also when the first web process reports
    // while the window is still being built.
    check_web_process_mounts(context, protected_dirs(*instance.app.paths), [&instance](const std::string& problem) {
      std::fprintf(stderr, "%s\n", problem.c_str());
      instance.start_problems.push_back(problem);
      show_start_problems(instance);
    });
  }
  for (const auto& problem : start_problems) std::fprintf(stderr, "%s\n", problem.c_str());
  auto window = setup(instance.app, context, application);
  if (!window) fatal("Failed to setup app: error encountered during setup hook: " + window.error());
  instance.window = *window;
  show_start_problems(instance);
}

gboolean quit_on_signal(gpointer application) {
  g_application_quit(G_APPLICATION(application));
  return G_SOURCE_CONTINUE;
}

bool begins_with_digit(std::string_view element) { return !element.empty() && element.front() >= '0' && element.front() <= '9'; }

}  // namespace

void note_termination_requests() {
  struct sigaction action{};
  action.sa_handler = note_termination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : termination_signals) ::sigaction(signal_number, &action, nullptr);
}

Result<std::filesystem::path> web_process_registry(const PathResolver& paths) {
  auto app_cache = app_cache_dir(paths);
  if (!app_cache) return app_cache;
  return *app_cache / "gstreamer-1.0" / "registry.bin";
}

Result<void> make_web_process_registry_dir(const std::filesystem::path& registry) {
  const std::filesystem::path dir = registry.parent_path();
  const std::filesystem::path app_cache = dir.parent_path();
  auto failed = [&](const std::string& reason) -> Result<void> {
    return std::unexpected("vorn: couldn't make " + dir.string() + ": " + reason);
  };
  std::error_code error;
  std::filesystem::create_directories(app_cache.parent_path(), error);
  if (error) return failed(os_error_text(error));
  UniqueFd cache(::open(app_cache.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cache) return failed(os_error_text(errno));
  auto app = open_own_dir(cache.get(), app_cache.filename().c_str());
  if (!app) return failed(os_error_text(app.error()));
  auto own = open_own_dir(app->get(), dir.filename().c_str());
  if (!own) return failed(os_error_text(own.error()));
  struct stat status {};
  if (::fstat(own->get(), &status) != 0) return failed(os_error_text(errno));
  if ((status.st_mode & 077) != 0 && ::fchmod(own->get(), 0700) != 0) return failed(os_error_text(errno));
  return ok();
}

Result<void> prepare_environment() {
  for (const char* name : engine_switches) {
    if (::unsetenv(name) != 0) {
      return std::unexpected(std::string("Failed to remove the environment variable ") + name + ": " +
                             os_error_text(errno));
    }
  }
  // The web processes' own media registry (see web_process_registry),
  // whatever the environment named: the directory of another would be bound
  // writable into the page's process.
  auto registry = web_process_registry(PathResolver{.app_id = std::string(build::app_id)});
  if (!registry) {
    // No cache directory of vorn's: nothing of vorn's is in the engine's fallback.
    if (::unsetenv(registry_variable) != 0) {
      return std::unexpected(std::string("Failed to remove the environment variable ") + registry_variable + ": " +
                             os_error_text(errno));
    }
  } else if (::setenv(registry_variable, registry->c_str(), 1) != 0) {
    return std::unexpected(std::string("Failed to set the environment variable ") + registry_variable + " to \"" +
                           registry->string() + "\": " + os_error_text(errno));
  }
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
  // identifier, which is what the desktop entry's StartupWMClass names. On
  // Wayland GTK takes the toplevel's app_id from the program name, so it is
  // the desktop entry's name too; GtkApplication keeps a name already set.
  const std::string app_id(build::app_id);
  g_set_prgname(app_id.c_str());
  g_set_application_name(std::string(build::product_name).c_str());
  // Runs while GTK starts; the first activation reads its outcome.
  SandboxTrial sandbox_trial = start_sandbox_trial();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    fatal("Failed to initialize GTK: cannot open display " + std::string(display ? display : "(DISPLAY is not set)"));
  }
  gdk_set_program_class(app_id.c_str());  // after GTK's own start-up, which sets a capitalised one
  if (auto icon = window_icon()) gtk_window_set_default_icon(icon.get());

  Instance instance{.app = AppHandle{.executor = runtime_executor(*runtime),
                                     .paths = std::make_shared<const PathResolver>(PathResolver{.app_id = app_id})},
                    .sandbox_trial = std::move(sandbox_trial)};
  // Unique on the session bus under its bus name; without a bus, or without
  // a valid name, GApplication runs this launch on its own.
  const std::string bus_id = bus_application_id(app_id);
  auto application = GRef<GtkApplication>::adopt(gtk_application_new(
      bus_id.empty() ? nullptr : bus_id.c_str(), bus_id.empty() ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect(application.get(), "activate", G_CALLBACK(on_activate), &instance);

  // A termination request ends the loop like closing the window, so the
  // shutdown below still runs. One that came before these handlers ends
  // the start here.
  for (int signal_number : termination_signals) g_unix_signal_add(signal_number, quit_on_signal, application.get());
  if (early_termination) end_process(runtime, 0);

  // A second launch returns from here at once, once the first instance got
  // its activation.
  const int status = g_application_run(G_APPLICATION(application.get()), 0, nullptr);

  end_process(runtime, status);
}

std::string bus_application_id(std::string_view app_id) {
  std::string name;
  for (std::size_t start = 0;;) {
    const std::size_t dot = app_id.find('.', start);
    const std::string_view element = app_id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (begins_with_digit(element)) name += '_';
    name += element;
    if (dot == std::string_view::npos) break;
    name += '.';
    start = dot + 1;
  }
  return g_application_id_is_valid(name.c_str()) ? name : std::string();
}

}  // namespace vorn::shell
