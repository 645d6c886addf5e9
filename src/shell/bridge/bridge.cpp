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

// One document of a bridged view: the frame that shows it and the serial
// the extension gave it.
struct DocumentKey {
  WebKitWebView* view = nullptr;
  guint64 frame = 0;
  guint64 serial = 0;
  auto operator<=>(const DocumentKey&) const = default;
};

// A command still at work, and the document that called it.
struct CallerRecord {
  DocumentKey document;
  std::string window_label;
};

// What the bridge knows of the documents and their calls. UI thread only.
struct DocumentRecords {
  // Accepted listen calls less unlisten calls, by document and event.
  std::map<DocumentKey, std::map<std::string, int>> listens;
  std::map<std::uint64_t, CallerRecord> calls;  // from the call until its answer goes
  std::uint64_t next_call = 1;
  std::map<std::string, CallState> call_states;  // events whose state is told per call
};

DocumentRecords& records() {
  static auto* const instance = new DocumentRecords();  // used by idle sources until the process ends
  return *instance;
}

bool listens_to(const DocumentKey& document, const std::string& event) {
  auto found = records().listens.find(document);
  if (found == records().listens.end()) return false;
  auto count = found->second.find(event);
  return count != found->second.end() && count->second > 0;
}

void forget_documents_of(WebKitWebView* view) {
  auto& listens = records().listens;
  for (auto it = listens.begin(); it != listens.end();) {
    it = it->first.view == view ? listens.erase(it) : std::next(it);
  }
}

void forget_view(gpointer, GObject* gone) {
  auto& views = bridged_views();
  for (auto it = views.begin(); it != views.end();) {
    it = it->second == reinterpret_cast<WebKitWebView*>(gone) ? views.erase(it) : std::next(it);
  }
  forget_documents_of(reinterpret_cast<WebKitWebView*>(gone));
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
  std::uint64_t call_id = 0;
  ~PendingCall() { records().calls.erase(call_id); }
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
// has a current state, or {"states": [payload, …]} with the current state of
// each call of the listening document, which the page API hands to the new
// listener first.
json listen_answer(const std::string& event, const DocumentKey& document) {
  if (auto per_call = records().call_states.find(event); per_call != records().call_states.end()) {
    json states = json::array();
    for (const auto& [id, caller] : records().calls) {
      if (caller.document != document) continue;
      if (auto state = per_call->second(id)) states.push_back(std::move(*state));
    }
    return states.empty() ? json(nullptr) : json{{"states", std::move(states)}};
  }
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
Answer run_event_command(const PageCall& call, const std::string& caller_label, const DocumentKey& document) {
  auto event = string_argument(call.args, call.command, "event");
  if (!event) return reject(event.error());
  if (call.command == "event.listen") {
    records().listens[document][*event] += 1;
    return fulfil(listen_answer(*event, document));
  }
  if (call.command == "event.unlisten") {
    auto id = number_argument(call.args, call.command, "id");
    if (!id) return reject(id.error());
    if (auto found = records().listens.find(document); found != records().listens.end()) {
      if (auto count = found->second.find(*event); count != found->second.end() && --count->second <= 0) {
        found->second.erase(count);
      }
    }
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
void handle_call(WebKitWebView* view, WebKitUserMessage* message, const ViewBridge& bridge) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  const char* origin = nullptr;
  const char* command = nullptr;
  const char* body = nullptr;
  DocumentKey document{.view = view};
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::invoke_format))) {
    g_variant_get(parameters, "(&s&s&stt)", &origin, &command, &body, &document.frame, &document.serial);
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
    send_answer(message, run_event_command(*call, bridge.window_label, document));
    return;
  }

  const std::uint64_t call_id = records().next_call++;
  records().calls[call_id] = CallerRecord{.document = document, .window_label = bridge.window_label};
  auto pending = std::make_unique<PendingCall>();
  pending->message = GRef<WebKitUserMessage>::retain(message);
  pending->call_id = call_id;
  auto channel = std::make_shared<AnswerChannel>(std::move(pending));
  Invocation invocation{.command = call->command,
                        .args = std::move(call->args),
                        .app = bridge.app,
                        .answer = [channel](Answer answer) { channel->send(std::move(answer)); },
                        .call_id = call_id};
  if (!dispatch_command(invocation)) {
    channel->send(reject(not_found_message(call->command)));
  }
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  const std::string_view name = webkit_user_message_get_name(message);
  if (name == protocol::document_gone_message) {
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::document_gone_format))) {
      DocumentKey document{.view = view};
      g_variant_get(parameters, "(tt)", &document.frame, &document.serial);
      records().listens.erase(document);
    }
    return TRUE;
  }
  if (name != protocol::invoke_message) return FALSE;
  handle_call(view, message, *static_cast<const ViewBridge*>(data));
  return TRUE;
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

void tell_callers_on_arrival(const std::string& event, CallState current) {
  records().call_states[event] = std::move(current);
}

bool emit_to_caller(std::uint64_t call_id, const std::string& event, const json& payload) {
  auto found = records().calls.find(call_id);
  if (found == records().calls.end()) return false;
  const DocumentKey& document = found->second.document;
  if (!listens_to(document, event)) return false;
  bool bridged = false;
  for (const auto& [label, view] : bridged_views()) bridged = bridged || view == document.view;
  if (!bridged) return false;
  const std::string payload_text = to_json_text(payload);
  webkit_web_view_send_message_to_page(
      document.view,
      webkit_user_message_new(protocol::document_event_message,
                              g_variant_new(protocol::document_event_format, static_cast<guint64>(document.frame),
                                            static_cast<guint64>(document.serial), event.c_str(),
                                            payload_text.c_str())),
      nullptr, nullptr, nullptr);
  return true;
}

std::optional<std::string> caller_window(std::uint64_t call_id) {
  auto found = records().calls.find(call_id);
  if (found == records().calls.end()) return std::nullopt;
  return found->second.window_label;
}

bool window_listens(const std::string& window_label, const std::string& event) {
  auto [first, last] = bridged_views().equal_range(window_label);
  for (const auto& [document, events] : records().listens) {
    bool in_window = false;
    for (auto it = first; it != last; ++it) in_window = in_window || it->second == document.view;
    if (!in_window) continue;
    auto count = events.find(event);
    if (count != events.end() && count->second > 0) return true;
  }
  return false;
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
  // A web process that ended took its documents, and their listeners, along.
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* gone, WebKitWebProcessTerminationReason, gpointer) {
                     forget_documents_of(gone);
                   }),
                   nullptr);
  g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message),
                        new ViewBridge{.window_label = window_label, .app = app},
                        [](gpointer data, GClosure*) { delete static_cast<ViewBridge*>(data); }, GConnectFlags{});
}

}  // namespace vorn::shell
