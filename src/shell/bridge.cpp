/*
 * Carries calls from web pages to the program's commands over a custom URI scheme, and events back
 * into pages as JavaScript. Each POST body is parsed and checked against the window's label and
 * the page's origin; then it is answered on the spot, or dispatched with a channel that brings the
 * answer back to the UI thread. attach_bridge puts the label on a view and records the view in a
 * shared map. The label serves both access checks and event delivery, so calls from a view that
 * was never attached are refused.
 */
#include "shell/bridge.hpp"

#include <libsoup/soup.h>

#include <map>
#include <memory>
#include <string_view>

#include "shell/access.hpp"
#include "shell/command_table.hpp"
#include "shell/glib_handles.hpp"
#include "shell/invocation.hpp"

namespace vorn::shell {
namespace {

using nlohmann::json;

struct UserScriptDeleter {
  void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptDeleter>;

// Names the GObject data slot that attach_bridge fills and handle_bridge_request reads.
constexpr const char* label_key = "vorn-window-label";
constexpr std::size_t max_request_bytes = 64u << 20;  // far above any real call

// Bridged views by window label, for event delivery. UI thread only.
std::multimap<std::string, WebKitWebView*>& bridged_views() {
  static std::multimap<std::string, WebKitWebView*> views;
  return views;
}

// Runs as a weak-reference callback while the view is going away, so the pointer is only compared,
// never used as a view. The label isn't known here, hence the walk over the whole map; erase gives
// the next iterator, which keeps the loop valid.
void forget_view(gpointer, GObject* gone) {
  auto& views = bridged_views();
  for (auto it = views.begin(); it != views.end();) {
    it = it->second == reinterpret_cast<WebKitWebView*>(gone) ? views.erase(it) : std::next(it);
  }
}

// Finishes a bridge request with a JSON answer. UI thread only.
void finish_request(WebKitURISchemeRequest* request, const std::string& allow_origin, int status,
                    const std::string& body) {
  // g_bytes_new copies the body, so the stream doesn't depend on the caller's string once this
  // function has returned.
  GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = GRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page's origin is echoed back because a cross-origin fetch can't read the response without
  // this header. A request that carried no origin gets none.
  if (!allow_origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The outcome travels as the HTTP status, and the value is the JSON body in both cases.
void finish_with_answer(WebKitURISchemeRequest* request, const std::string& allow_origin, const Answer& answer) {
  finish_request(request, allow_origin, answer.fulfilled ? 200 : 400, to_json_text(answer.value));
}

// A request waiting for its command's answer. The answer may come from any
// thread; the request is touched (finished, released) on the UI thread only.
struct PendingRequest {
  GRef<WebKitURISchemeRequest> request;
  std::string allow_origin;
};

// Owned by the main loop callback that send schedules; its destroy notify deletes it, and the
// request reference goes with it.
struct AnswerDelivery {
  std::unique_ptr<PendingRequest> pending;
  Answer answer;
};

// Runs once and doesn't delete its data: the notify given in send does that.
gboolean deliver_answer(gpointer data) {
  auto* delivery = static_cast<AnswerDelivery*>(data);
  finish_with_answer(delivery->pending->request.get(), delivery->pending->allow_origin, delivery->answer);
  return G_SOURCE_REMOVE;
}

// Deletes its data itself, since g_main_context_invoke takes no destroy notify.
gboolean release_request(gpointer data) {
  delete static_cast<PendingRequest*>(data);
  return G_SOURCE_REMOVE;
}

// The one-shot answer channel handed to a command task. If the task ends
// without answering (the runtime shut down), the request is still released
// on the UI thread.
class AnswerChannel {
 public:
  explicit AnswerChannel(std::unique_ptr<PendingRequest> pending) : pending_(std::move(pending)) {}
  AnswerChannel(AnswerChannel&&) = default;
  ~AnswerChannel() {
    // pending_ is null after a send or a move, so the request is released here only if no answer
    // was sent. The null context means the default one, which the UI thread runs.
    if (pending_) g_main_context_invoke(nullptr, release_request, pending_.release());
  }
  void send(Answer answer) {
    if (!pending_) return;
    // Moving pending_ out makes a later send return early and leaves the destructor nothing to
    // release.
    auto* delivery = new AnswerDelivery{std::move(pending_), std::move(answer)};
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_answer, delivery,
                               [](gpointer data) { delete static_cast<AnswerDelivery*>(data); });
  }

 private:
  std::unique_ptr<PendingRequest> pending_;
};

// The request body, read whole (the engine hands it over in memory).
Result<std::string> read_body(WebKitURISchemeRequest* request) {
  auto stream = GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  // A request without a body reads as empty text, which parse_call then turns down as invalid
  // JSON.
  if (!stream) return std::string();
  std::string body;
  char chunk[16384];
  for (;;) {
    GError* raw_error = nullptr;
    const gssize got = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, &raw_error);
    // Takes ownership at once, so that the error is freed on every way out of the loop.
    GErrorPtr error(raw_error);
    if (got < 0) return std::unexpected(std::string(error ? error->message : "read failed"));
    if (got == 0) return body;
    body.append(chunk, static_cast<std::size_t>(got));
    // Checked after the append, so the text can pass the limit of 67108864 bytes by at most one
    // chunk before the request is turned down.
    if (body.size() > max_request_bytes) return std::unexpected(std::string("request too large"));
  }
}

struct Call {
  std::string command;
  InvokeArgs args;
};

// The envelope the injected script sends: {"cmd": name, "args": value} or
// {"cmd": name, "bytes": base64}.
std::optional<Call> parse_call(const std::string& body) {
  // The false turns exceptions off: malformed text comes back as a discarded value.
  json envelope = json::parse(body, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) return std::nullopt;
  auto cmd = envelope.find("cmd");
  if (cmd == envelope.end() || !cmd->is_string()) return std::nullopt;
  // The arguments stay JSON null when the envelope has neither "bytes" nor "args"; when it has
  // both, "bytes" wins.
  Call call{.command = cmd->get<std::string>(), .args = json()};
  if (auto bytes = envelope.find("bytes"); bytes != envelope.end()) {
    if (!bytes->is_string()) return std::nullopt;
    gsize length = 0;
    GCharPtr raw(reinterpret_cast<char*>(g_base64_decode(bytes->get_ref<const std::string&>().c_str(), &length)));
    // The length is passed on because the data may hold zero bytes: "AAEC" decodes to 0, 1, 2,
    // which would read as an empty C string.
    call.args = RawBytes{std::string(raw.get(), length)};
  } else if (auto args = envelope.find("args"); args != envelope.end()) {
    call.args = std::move(*args);
  }
  return call;
}

void deliver_event(const std::string& target_label, const std::string& event, const json& payload) {
  // The name and the payload are inserted as JSON text, which the script reads as literals. The
  // test in front makes the call do nothing in a page that has no such function.
  const std::string script = "window.__vornDeliver && window.__vornDeliver(" + to_json_text(json(event)) + ", " +
                             to_json_text(payload) + ");";
  // Several views may share a label and each gets the event; a label without views gives an empty
  // range, and the event is dropped without an error.
  auto [first, last] = bridged_views().equal_range(target_label);
  for (auto it = first; it != last; ++it) {
    webkit_web_view_evaluate_javascript(it->second, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

json payload_of(const InvokeArgs& args) {
  // Needs JSON arguments, as std::get throws when they are raw bytes; run_event_command reads its
  // string arguments first. A missing payload is delivered as null.
  const json& object = std::get<json>(args);
  auto it = object.find("payload");
  return it == object.end() ? json(nullptr) : *it;
}

// The shell's own event commands, answered on the UI thread. The program
// emits no events; pages may emit to the windows' listeners.
Answer run_event_command(const Call& call, const std::string& caller_label) {
  auto event = string_argument(call.args, call.command, "event");
  if (!event) return reject(event.error());
  // Listening leaves no record here: deliver_event goes by window label alone, so these two
  // commands only check their arguments.
  if (call.command == "event.listen") return fulfil(nullptr);
  if (call.command == "event.unlisten") {
    auto id = number_argument(call.args, call.command, "id");
    if (!id) return reject(id.error());
    return fulfil(nullptr);
  }
  if (call.command == "event.emit") {
    deliver_event(caller_label, *event, payload_of(call.args));
    return fulfil(nullptr);
  }
  // What is left is event.emit_to, as is_event_command admits no other name. It differs from
  // event.emit in that the call names the target window.
  auto target = string_argument(call.args, call.command, "target");
  if (!target) return reject(target.error());
  deliver_event(*target, *event, payload_of(call.args));
  return fulfil(nullptr);
}

bool is_event_command(std::string_view name) {
  // Keep this list in step with run_event_command, which treats a name it doesn't test for as
  // event.emit_to.
  return name == "event.listen" || name == "event.unlisten" || name == "event.emit" || name == "event.emit_to";
}

void handle_bridge_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const AppHandle& app = *static_cast<const AppHandle*>(user_data);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const std::string origin = origin_header ? origin_header : "";

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") {
    finish_request(request, origin, 405, to_json_text(json("The bridge takes POST requests only.")));
    return;
  }
  auto body = read_body(request);
  // A body that couldn't be read and one that isn't a valid envelope end alike, in the 400 below.
  std::optional<Call> call = body ? parse_call(*body) : std::nullopt;
  if (!call) {
    finish_request(request, origin, 400, to_json_text(json("The call couldn't be read.")));
    return;
  }

  // The window, from the view that sent the request; the caller, from the
  // origin the engine put on it. Either one missing means no access.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* label = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), label_key)) : nullptr;
  auto caller = origin_header ? caller_from_origin(origin) : std::nullopt;
  // The order matters: label and caller are tested before access_allowed uses them. Event commands
  // pass through this check too, since they are only picked out afterwards.
  if (!label || !caller || !access_allowed(call->command, label, *caller)) {
    finish_with_answer(request, origin, reject(acl_refusal(call->command)));
    return;
  }

  if (is_event_command(call->command)) {
    finish_with_answer(request, origin, run_event_command(*call, label));
    return;
  }

  // Shared because the channel can't be copied, yet both the answer callback and the fallback
  // below need it. Once the last holder lets go unanswered, the destructor releases the request.
  auto channel = std::make_shared<AnswerChannel>(std::make_unique<PendingRequest>(
      PendingRequest{.request = GRef<WebKitURISchemeRequest>::retain(request), .allow_origin = origin}));
  Invocation invocation{.command = call->command,
                        .args = std::move(call->args),
                        .app = app,
                        .answer = [channel](Answer answer) { channel->send(std::move(answer)); }};
  // False means that no command took the call, so the answer is sent from here. The command name
  // was copied into the invocation, not moved, because this message still needs it.
  if (!dispatch_command(invocation)) {
    channel->send(reject(not_found_message(call->command)));
  }
}

}  // namespace

void install_bridge(WebKitWebContext* context, const AppHandle& app) {
  // The registration owns this copy of the handle and deletes it through the notify; the handler
  // borrows it on each request.
  webkit_web_context_register_uri_scheme(context, bridge_scheme, handle_bridge_request, new AppHandle(app),
                                         [](gpointer data) { delete static_cast<AppHandle*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, or an HTTPS page's fetch is blocked as mixed content; CORS-enabled
  // so a page may fetch it at all.
  webkit_security_manager_register_uri_scheme_as_secure(security, bridge_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, bridge_scheme);
}

void attach_bridge(WebKitWebView* view, const std::string& window_label) {
  // The view owns the duplicated label and frees it with g_free. Attach a view only once: a second
  // call would add another map entry, and its events would arrive twice.
  g_object_set_data_full(G_OBJECT(view), label_key, g_strdup(window_label.c_str()), g_free);
  bridged_views().emplace(window_label, view);
  // The map holds no reference to the view, so this callback has to remove the entry before the
  // pointer goes stale.
  g_object_weak_ref(G_OBJECT(view), forget_view, nullptr);

  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  // Injected at document start so that it runs before the page's own scripts, in subframes as
  // well; the two null lists leave it unrestricted by address.
  UserScriptPtr script(webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

}  // namespace vorn::shell
