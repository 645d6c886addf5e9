// vorn's start-up path up to the first finished load of the start page, then
// exit: the environment step, GTK, the local origin, the bridge and the main
// window exactly as the program builds them. Exit status 0 after a load, 1
// when the load failed.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

#include "build_config.hpp"
#include "runtime/runtime.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/bridge/local_origin.hpp"
#include "shell/window/main_window.hpp"
#include "shell/shell.hpp"
#include "shell/window/web_sandbox.hpp"

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) ::_exit(0);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* address, GError* error, gpointer) {
  std::fprintf(stderr, "load of %s failed: %s\n", address, error->message);
  ::_exit(1);
}

}  // namespace

int main() {
  if (!vorn::shell::prepare_environment()) return 1;
  auto runtime = vorn::start_runtime(2);
  g_set_prgname(std::string(vorn::build::app_id).c_str());
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  vorn::AppHandle app{.executor = vorn::runtime_executor(*runtime),
                      .paths = std::make_shared<const vorn::PathResolver>(
                          vorn::PathResolver{.app_id = std::string(vorn::build::app_id)})};
  WebKitWebContext* context = webkit_web_context_get_default();
  vorn::shell::install_local_origin(context);
  if (!vorn::shell::install_bridge(context)) return 1;
  if (!vorn::shell::sandbox_web_processes(context, {vorn::shell::web_extension_dir()},
                                          vorn::shell::start_sandbox_trial())) {
    return 1;
  }
  auto window = vorn::shell::build_main_window(app, context, nullptr);  // a window of no application
  if (!window) return 1;
  g_signal_connect(*window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  // The main window is the only toplevel; the web view is the main child of
  // its notification overlay.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child && GTK_IS_OVERLAY(child)) child = gtk_bin_get_child(GTK_BIN(child));
    if (child && WEBKIT_IS_WEB_VIEW(child)) {
      g_signal_connect(child, "load-changed", G_CALLBACK(on_load_changed), nullptr);
      g_signal_connect(child, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    }
  }
  g_list_free(toplevels);
  gtk_main();
  return 1;
}
