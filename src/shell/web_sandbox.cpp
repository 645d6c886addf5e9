#include "shell/web_sandbox.hpp"

#include <unistd.h>

#include <cerrno>

#include "runtime/os_error.hpp"
#include "shell/glib_handles.hpp"

namespace vorn::shell {
namespace {

// Where WebKitGTK runs its sandbox from: fixed when the engine was built.
constexpr const char* bubblewrap = "/usr/bin/bwrap";
constexpr const char* dbus_proxy = "/usr/bin/xdg-dbus-proxy";

std::string without_sandbox(const std::string& reason) { return "The page runs without its sandbox: " + reason + "."; }

// Whether bubblewrap can make the namespaces that the engine asks for here
// (unprivileged, that takes user namespaces, which some systems forbid). A
// sandbox that can't start would end every web process at once, so this is
// found out before the engine tries.
Result<void> try_bubblewrap() {
  const char* argv[] = {bubblewrap, "--ro-bind", "/", "/", "--unshare-pid", "--unshare-uts", "--unshare-ipc",
                        "--unshare-net", "true", nullptr};
  char* raw_errors = nullptr;
  gint status = 0;
  GError* raw_error = nullptr;
  const gboolean ran = g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                                    nullptr, nullptr, &raw_errors, &status, &raw_error);
  GCharPtr errors(raw_errors);
  GErrorPtr error(raw_error);
  if (!ran) return std::unexpected(without_sandbox(std::string("bubblewrap can't be started (") + error->message + ")"));
  if (!g_spawn_check_wait_status(status, nullptr)) {
    std::string said = errors ? errors.get() : "";
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    return std::unexpected(
        without_sandbox("bubblewrap can't make one here" + (said.empty() ? std::string() : " (" + said + ")")));
  }
  return ok();
}

}  // namespace

Result<void> sandbox_web_processes(WebKitWebContext* context, const std::vector<std::string>& read_only) {
  // Without them the engine can't start a web process at all: the page
  // then runs unsandboxed rather than not at all.
  for (const char* program : {bubblewrap, dbus_proxy}) {
    if (::access(program, X_OK) != 0) {
      return std::unexpected(without_sandbox(std::string(program) + " can't be run (" + os_error_text(errno) + ")"));
    }
  }
  if (auto usable = try_bubblewrap(); !usable) return usable;
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  for (const std::string& path : read_only) webkit_web_context_add_path_to_sandbox(context, path.c_str(), TRUE);
  return ok();
}

}  // namespace vorn::shell
