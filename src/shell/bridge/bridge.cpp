#include "shell/bridge/bridge.hpp"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>

#include "runtime/os_error.hpp"
#include "shell/bridge/access.hpp"
#include "shell/bridge/bridge_protocol.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/glib_handles.hpp"
#include "shell/bridge/invocation.hpp"

namespace vorn::shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace protocol = bridge_protocol;

using protocol::max_call_bytes;
using protocol::unreadable_call;

// A bridged view's window label and the application, for its calls.
struct ViewBridge {
  std::string window_label;
  AppHandle app;
};

// Bridged views by window label, for event delivery. UI thread only.
std::multimap<std::string, WebKitWebView*>& bridged_views() {
  static std::multimap<std::string, WebKitWebView*> views;
  return views;
}

void forget_view(gpointer, GObject* gone) {
  auto& views = bridged_views();
  for (auto it = views.begin(); it != views.end();) {
    it = it->second == reinterpret_cast<WebKitWebView*>(gone) ? views.erase(it) : std::next(it);
  }
}

// Replies to one call. UI thread only.
void send_answer(WebKitUserMessage* call, const Answer& answer) {
  const std::string text = to_json_text(answer.value);
  webkit_user_message_send_reply(
      call, webkit_user_message_new(protocol::answer_message,
                                    g_variant_new(protocol::answer_format, answer.fulfilled, text.c_str())));
}

// A call waiting for its command's answer. The answer may come from any
// thread; the message is touched (replied to, released) on the UI thread
// only. A reply to a page that has moved on reaches no promise there.
struct PendingCall {
  GRef<WebKitUserMessage> message;
};

struct AnswerDelivery {
  std::unique_ptr<PendingCall> pending;
  Answer answer;
};

gboolean deliver_answer(gpointer data) {
  auto* delivery = static_cast<AnswerDelivery*>(data);
  send_answer(delivery->pending->message.get(), delivery->answer);
  return G_SOURCE_REMOVE;
}

gboolean release_call(gpointer data) {
  delete static_cast<PendingCall*>(data);
  return G_SOURCE_REMOVE;
}

// The one-shot answer channel handed to a command task. If the task ends
// without answering (the runtime shut down), the call is still released on
// the UI thread.
class AnswerChannel {
 public:
  explicit AnswerChannel(std::unique_ptr<PendingCall> pending) : pending_(std::move(pending)) {}
  AnswerChannel(AnswerChannel&&) = default;
  ~AnswerChannel() {
    if (pending_) g_idle_add_full(G_PRIORITY_DEFAULT, release_call, pending_.release(), nullptr);
  }
  void send(Answer answer) {
    if (!pending_) return;
    auto* delivery = new AnswerDelivery{std::move(pending_), std::move(answer)};
    // Always queued for the main loop, never run here: once the loop has
    // stopped, a task thread could otherwise take the main context and touch
    // the view itself while the program shuts down.
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver_answer, delivery,
                    [](gpointer data) { delete static_cast<AnswerDelivery*>(data); });
  }

 private:
  std::unique_ptr<PendingCall> pending_;
};

// Sends an event to the pages of the views labelled `target_label`; the
// extension hands it to the documents there whose listen calls were accepted.
void deliver_event(const std::string& target_label, const std::string& event, const json& payload) {
  const std::string payload_text = to_json_text(payload);
  auto [first, last] = bridged_views().equal_range(target_label);
  for (auto it = first; it != last; ++it) {
    webkit_web_view_send_message_to_page(
        it->second,
        webkit_user_message_new(protocol::event_message,
                                g_variant_new(protocol::event_format, event.c_str(), payload_text.c_str())),
        nullptr, nullptr, nullptr);
  }
}

// The events whose current state a new listener hears first. UI thread only.
std::map<std::string, EventState>& event_states() {
  static std::map<std::string, EventState> states;
  return states;
}

// The answer to an accepted listen call: {"state": payload} when the event
// has a current state, which the page API hands to the new listener first.
json listen_answer(const std::string& event) {
  auto found = event_states().find(event);
  if (found == event_states().end()) return nullptr;
  std::optional<json> state = found->second();
  if (!state) return nullptr;
  return json{{"state", std::move(*state)}};
}

json payload_of(const InvokeArgs& args) {
  const json& object = std::get<json>(args);
  auto it = object.find("payload");
  return it == object.end() ? json(nullptr) : *it;
}

// The shell's own event commands, answered on the UI thread. Pages may emit
// to the windows' listeners; the program's own events go out through
// emit_program_event.
Answer run_event_command(const PageCall& call, const std::string& caller_label) {
  auto event = string_argument(call.args, call.command, "event");
  if (!event) return reject(event.error());
  if (call.command == "event.listen") return fulfil(listen_answer(*event));
  if (call.command == "event.unlisten") {
    auto id = number_argument(call.args, call.command, "id");
    if (!id) return reject(id.error());
    return fulfil(nullptr);
  }
  if (call.command == "event.emit") {
    deliver_event(caller_label, *event, payload_of(call.args));
    return fulfil(nullptr);
  }
  auto target = string_argument(call.args, call.command, "target");
  if (!target) return reject(target.error());
  deliver_event(*target, *event, payload_of(call.args));
  return fulfil(nullptr);
}

bool is_event_command(std::string_view name) {
  return name == "event.listen" || name == "event.unlisten" || name == "event.emit" || name == "event.emit_to";
}

// One call from a frame of the view. The origin is the one the extension
// read for the calling frame; the window is the view's own. The access
// decision comes first and reads only the command name: a caller that may
// not call is refused before any of its body is read, whatever its size.
void handle_call(WebKitUserMessage* message, const ViewBridge& bridge) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  const char* origin = nullptr;
  const char* command = nullptr;
  const char* body = nullptr;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::invoke_format))) {
    g_variant_get(parameters, "(&s&s&s)", &origin, &command, &body);
  }
  if (!command || !body) {
    send_answer(message, reject(unreadable_call));
    return;
  }

  auto caller = caller_from_origin(origin);
  if (!caller || !access_allowed(command, bridge.window_label, *caller)) {
    send_answer(message, reject(acl_refusal(command)));
    return;
  }

  // The body must be the call of the name that was decided on.
  std::optional<PageCall> call =
      std::string_view(body).size() <= max_call_bytes ? read_page_call(body) : std::nullopt;
  if (!call || call->command != command) {
    send_answer(message, reject(unreadable_call));
    return;
  }

  if (call->too_deep) {
    send_answer(message, reject(unreadable_call));
    return;
  }

  if (is_event_command(call->command)) {
    send_answer(message, run_event_command(*call, bridge.window_label));
    return;
  }

  auto channel = std::make_shared<AnswerChannel>(
      std::make_unique<PendingCall>(PendingCall{.message = GRef<WebKitUserMessage>::retain(message)}));
  Invocation invocation{.command = call->command,
                        .args = std::move(call->args),
                        .app = bridge.app,
                        .answer = [channel](Answer answer) { channel->send(std::move(answer)); }};
  if (!dispatch_command(invocation)) {
    channel->send(reject(not_found_message(call->command)));
  }
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (std::string_view(webkit_user_message_get_name(message)) != protocol::invoke_message) return FALSE;
  handle_call(message, *static_cast<const ViewBridge*>(data));
  return TRUE;
}

// The directory of the running program's executable.
std::optional<fs::path> executable_dir() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return exe.parent_path();
}

bool is_inside(const fs::path& path, const fs::path& dir) {
  auto [dir_end, path_at] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return dir_end == dir.end();
}

}  // namespace

void emit_program_event(const std::string& event, const json& payload) {
  std::string label;
  for (const auto& [view_label, view] : bridged_views()) {
    if (view_label == label) continue;  // one delivery per window label
    label = view_label;
    deliver_event(label, event, payload);
  }
}

void tell_listeners_on_arrival(const std::string& event, EventState current) {
  event_states()[event] = std::move(current);
}

std::string web_extension_dir() {
  // A program of the build tree uses the build tree's extension; any other,
  // the installed one. A copy of vorn never looks beside itself.
  const auto exe_dir = executable_dir();
  if (exe_dir && is_inside(*exe_dir, VORN_BUILD_TREE)) return VORN_BUILD_TREE_EXTENSION_DIR;
  return VORN_INSTALLED_EXTENSION_DIR;
}

Result<void> install_bridge(WebKitWebContext* context) {
  const std::string dir = web_extension_dir();
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
  const fs::path extension = fs::path(dir) / VORN_BRIDGE_EXTENSION_FILE;
  if (::access(extension.c_str(), R_OK) != 0) {
    return std::unexpected("vorn's bridge to the page is missing: " + extension.string() + " can't be read (" +
                           os_error_text(errno) + "). The page can't use vorn's commands.");
  }
  return ok();
}

void attach_bridge(WebKitWebView* view, const std::string& window_label, const AppHandle& app) {
  bridged_views().emplace(window_label, view);
  g_object_weak_ref(G_OBJECT(view), forget_view, nullptr);
  g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message),
                        new ViewBridge{.window_label = window_label, .app = app},
                        [](gpointer data, GClosure*) { delete static_cast<ViewBridge*>(data); }, GConnectFlags{});
}

}  // namespace vorn::shell
