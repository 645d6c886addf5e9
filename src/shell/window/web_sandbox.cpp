/*
 * Tries bubblewrap out in a child process, and turns the engine's sandbox on only when that child
 * succeeded and both helper programs can be run. The trial is started first and collected later,
 * which waits for its end, closes its pipe and reaps it, so each trial can be handed in just once.
 * Apart from that, a handler on the web context compares the mount tables that web processes
 * report with this process's own, and passes on each new finding.
 */
#include "shell/window/web_sandbox.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "runtime/os_error.hpp"
#include "shell/bridge/bridge_protocol.hpp"
#include "shell/glib_handles.hpp"

namespace vorn::shell {
namespace {

// Where WebKitGTK runs its sandbox from: fixed when the engine was built.
constexpr const char* bubblewrap = "/usr/bin/bwrap";
constexpr const char* dbus_proxy = "/usr/bin/xdg-dbus-proxy";

std::string without_sandbox(const std::string& reason) { return "The page runs without its sandbox: " + reason + "."; }

// Waits for the trial and reads what it said.
Result<void> trial_outcome(SandboxTrial trial) {
  // A trial that never started has no pipe to close and no child to wait for.
  if (trial.pid < 0) return std::unexpected(without_sandbox("bubblewrap can't be started (" + trial.start_error + ")"));
  std::string said;
  char buffer[512];
  // Reads to the end of the pipe before waiting: a child blocked on a full pipe would never exit.
  // A read broken off by a signal is tried again.
  for (ssize_t got; (got = ::read(trial.errors_fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR);) {
    if (got > 0) said.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(trial.errors_fd);
  int status = 0;
  while (::waitpid(trial.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status, so it counts as a failure too.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok();
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  return std::unexpected(
      without_sandbox("bubblewrap can't make one here" + (said.empty() ? std::string() : " (" + said + ")")));
}

// What the mount check needs between reports. UI thread only.
struct MountCheck {
  std::vector<ProtectedDir> dirs;
  std::function<void(const std::string&)> tell;
  // The messages already passed on, so that further web processes with the same finding stay
  // quiet.
  std::set<std::string> told;
};

// TRUE marks the message as handled, even when its content is refused; FALSE leaves messages of
// another name to other handlers.
gboolean on_context_message(WebKitWebContext*, WebKitUserMessage* message, gpointer data) {
  namespace protocol = bridge_protocol;
  if (std::string_view(webkit_user_message_get_name(message)) != protocol::mount_table_message) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  // g_variant_get needs a value of the matching type, so the type is checked before anything is
  // unpacked.
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::mount_table_format))) return TRUE;
  const char* text = nullptr;
  // "&s" borrows the string from the message: it is not freed here, and must not be kept beyond
  // this call.
  g_variant_get(parameters, "(&s)", &text);
  const std::string_view table(text);
  if (table.size() > protocol::max_mount_table_bytes) return TRUE;
  auto& check = *static_cast<MountCheck*>(data);
  // Read afresh for each report, so that mounts made since start-up are compared as well.
  std::ifstream own_file("/proc/self/mountinfo");
  std::stringstream own;
  own << own_file.rdbuf();
  const auto reached = writable_protected_dirs(table, own.str(), check.dirs);
  if (reached.empty()) return TRUE;
  const std::string said = open_sandbox_message(reached);
  if (check.told.insert(said).second) check.tell(said);
  return TRUE;
}

}  // namespace

SandboxTrial start_sandbox_trial() {
  // The namespaces the engine makes for a web process; unprivileged,
  // bubblewrap needs a user namespace for them.
  const char* argv[] = {bubblewrap, "--ro-bind", "/", "/", "--unshare-pid", "--unshare-uts", "--unshare-ipc",
                        "--unshare-net", "true", nullptr};
  SandboxTrial trial;
  GPid pid = 0;
  GError* raw_error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to the waitpid in trial_outcome, which could not
  // learn its exit status otherwise. Standard error is the only pipe asked for.
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                                &pid, nullptr, nullptr, &trial.errors_fd, &raw_error)) {
    GErrorPtr error(raw_error);
    // The pid stays at -1, which is how trial_outcome knows that there was no start.
    trial.start_error = error ? error->message : "unknown error";
    return trial;
  }
  trial.pid = pid;
  return trial;
}

Result<void> sandbox_web_processes(WebKitWebContext* context, const std::vector<std::string>& read_only,
                                   SandboxTrial trial) {
  // Without them the engine can't start a web process at all: the page
  // then runs unsandboxed rather than not at all.
  auto usable = trial_outcome(std::move(trial));
  // The trial doesn't run the D-Bus proxy, so that needs a test of its own. These errors come
  // before the trial's, as they name the program at fault; the trial has been collected by then,
  // so an early return leaves no child or pipe behind.
  for (const char* program : {bubblewrap, dbus_proxy}) {
    if (::access(program, X_OK) != 0) {
      return std::unexpected(without_sandbox(std::string(program) + " can't be run (" + os_error_text(errno) + ")"));
    }
  }
  if (!usable) return usable;
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // The last argument is the read-only flag: TRUE for these, FALSE for the extra paths below.
  for (const std::string& path : read_only) webkit_web_context_add_path_to_sandbox(context, path.c_str(), TRUE);
  for (const std::string& path : extra_writable_sandbox_paths()) {
    webkit_web_context_add_path_to_sandbox(context, path.c_str(), FALSE);
  }
  return ok();
}

void check_web_process_mounts(WebKitWebContext* context, std::vector<ProtectedDir> dirs,
                              std::function<void(const std::string&)> tell) {
  // The signal connection owns the MountCheck: the lambda deletes it when the handler is
  // disconnected, at the latest as the context goes.
  g_signal_connect_data(context, "user-message-received", G_CALLBACK(on_context_message),
                        new MountCheck{.dirs = std::move(dirs), .tell = std::move(tell)},
                        [](gpointer data, GClosure*) { delete static_cast<MountCheck*>(data); }, GConnectFlags{});
}

}  // namespace vorn::shell
