// The web-process half of the command bridge, loaded by the engine into each
// web process. It gives every frame's page world `window.vorn` with a native
// function behind it, and sends each call to the program as a user message.
// Nothing here is a network request, so no Content-Security-Policy of the
// page applies.
//
// Who called is the engine's own idea of the calling frame's origin, read in
// a script world private to this extension: page script can replace what its
// own world sees (window.origin, self, getters on prototypes), never what
// another world reads. A call is tied to the document that made it: once
// its frame shows another document, the old document's functions post
// nothing and its answers are dropped. The program alone decides whether
// the origin may call.
#include <fcntl.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shell/bridge/bridge_protocol.hpp"
#include "shell/glib_handles.hpp"
#include "shell/bridge/web_extension/page_api.hpp"

namespace vorn::shell {
namespace {

namespace protocol = bridge_protocol;

// The document currently shown in one frame, as far as the bridge knows it.
struct FrameDocument {
  WebKitFrame* frame = nullptr;  // not owned; the entry goes when the frame does
  guint64 page_id = 0;
  std::uint64_t serial = 0;   // which installation of the page API this is
  GRef<JSCContext> context;   // the document's page-world global
  GRef<JSCValue> settle;      // answers one call
  GRef<JSCValue> dispatch;    // hands an event to the page's listeners
  bool receives_events = false;  // a listen call of this document was accepted
};

// The extension's state; web process main thread only.
struct ExtensionState {
  WebKitWebExtension* extension = nullptr;
  GRef<WebKitScriptWorld> origin_world;  // private: no page script runs in it
  std::unordered_map<guint64, FrameDocument> documents;  // by frame id
  std::uint64_t next_serial = 1;
};

ExtensionState& state() {
  static ExtensionState instance;
  return instance;
}

// What a page-API function knows about where it was made.
struct PostSite {
  guint64 frame_id;
  std::uint64_t serial;
};

// A call on its way to the program.
struct SentCall {
  guint64 frame_id;
  std::uint64_t serial;
  double call_id;
  bool is_listen;
};

// Tells the program that a document is gone, so that it stops counting
// its listeners and sending it events.
void tell_document_gone(const FrameDocument& document, guint64 frame_id) {
  if (document.serial == 0) return;
  WebKitWebPage* page = webkit_web_extension_get_page(state().extension, document.page_id);
  if (!page) return;
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new(protocol::document_gone_message,
                              g_variant_new(protocol::document_gone_format, static_cast<guint64>(frame_id),
                                            static_cast<guint64>(document.serial))),
      nullptr, nullptr, nullptr);
}

void forget_frame(gpointer frame_id_data, GObject*) {
  const auto frame_id = static_cast<guint64>(reinterpret_cast<std::uintptr_t>(frame_id_data));
  auto found = state().documents.find(frame_id);
  if (found == state().documents.end()) return;
  tell_document_gone(found->second, frame_id);
  state().documents.erase(found);
}

// The document that a page-API function belongs to, if it is still the one
// its frame shows: same installation and the frame's page world is still
// the global the function was made in.
FrameDocument* current_document(guint64 frame_id, std::uint64_t serial) {
  auto found = state().documents.find(frame_id);
  if (found == state().documents.end() || found->second.serial != serial) return nullptr;
  FrameDocument& document = found->second;
  auto context = GRef<JSCContext>::adopt(webkit_frame_get_js_context(document.frame));
  return context.get() == document.context.get() ? &document : nullptr;
}

// The frame's origin, serialised by the engine, read where page script has
// no reach. "null" for an opaque origin, and when it can't be read.
std::string origin_of(WebKitFrame* frame) {
  auto context = GRef<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, state().origin_world.get()));
  if (!context) return "null";
  auto value = GRef<JSCValue>::adopt(jsc_context_evaluate(context.get(), "self.origin", -1));
  jsc_context_clear_exception(context.get());
  if (!value || !jsc_value_is_string(value.get())) return "null";
  GCharPtr text(jsc_value_to_string(value.get()));
  return text ? text.get() : "null";
}

// Answers one call in the page. Whatever the page's promise reactions throw
// stays in the page's world.
void settle_call(FrameDocument& document, double call_id, bool fulfilled, JSCValue* value) {
  GRef<JSCContext> context = document.context;  // the page may navigate the frame meanwhile
  auto result = GRef<JSCValue>::adopt(jsc_value_function_call(document.settle.get(), G_TYPE_DOUBLE, call_id,
                                                              G_TYPE_BOOLEAN, fulfilled, JSC_TYPE_VALUE, value,
                                                              G_TYPE_NONE));
  jsc_context_clear_exception(context.get());
}

void settle_with_text(FrameDocument& document, double call_id, bool fulfilled, const char* text) {
  auto value = GRef<JSCValue>::adopt(jsc_value_new_string(document.context.get(), text));
  settle_call(document, call_id, fulfilled, value.get());
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SentCall> call(static_cast<SentCall*>(data));
  GError* raw_error = nullptr;
  auto reply = GRef<WebKitUserMessage>::adopt(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &raw_error));
  GErrorPtr error(raw_error);
  // A document that is gone gets nothing: its answer reaches no promise.
  FrameDocument* document = current_document(call->frame_id, call->serial);
  if (!document) return;
  if (!reply) {
    settle_with_text(*document, call->call_id, false, error ? error->message : "The call got no answer.");
    return;
  }
  GVariant* parameters = webkit_user_message_get_parameters(reply.get());
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::answer_format))) {
    settle_with_text(*document, call->call_id, false, "The answer from vorn could not be read.");
    return;
  }
  gboolean fulfilled = FALSE;
  const char* json = nullptr;
  g_variant_get(parameters, "(b&s)", &fulfilled, &json);
  auto value = GRef<JSCValue>::adopt(jsc_value_new_from_json(document->context.get(), json));
  jsc_context_clear_exception(document->context.get());
  if (!value) {
    settle_with_text(*document, call->call_id, false, "The answer from vorn could not be read.");
    return;
  }
  if (call->is_listen && fulfilled) document->receives_events = true;
  settle_call(*document, call->call_id, fulfilled, value.get());
}

// The native function behind window.vorn: post(callId, command, body).
void on_post(double call_id, const char* command, const char* body, gpointer data) {
  const auto& site = *static_cast<const PostSite*>(data);
  FrameDocument* document = current_document(site.frame_id, site.serial);
  if (!document || !command || !body) return;  // a document its frame no longer shows
  WebKitWebPage* page = webkit_web_extension_get_page(state().extension, document->page_id);
  if (!page) return;
  // Too big to travel: refused here, so the program never gets it at all.
  if (std::string_view(body).size() > protocol::max_call_bytes) {
    settle_with_text(*document, call_id, false, protocol::unreadable_call);
    return;
  }
  const std::string origin = origin_of(document->frame);
  WebKitUserMessage* message = webkit_user_message_new(
      protocol::invoke_message, g_variant_new(protocol::invoke_format, origin.c_str(), command, body,
                                              static_cast<guint64>(site.frame_id), static_cast<guint64>(site.serial)));
  auto* sent = new SentCall{.frame_id = site.frame_id,
                            .serial = site.serial,
                            .call_id = call_id,
                            .is_listen = std::string_view(command) == "event.listen"};
  webkit_web_page_send_message_to_view(page, message, nullptr, on_answer, sent);  // takes the floating message
}

// A new global object in a frame's page world: a new document (or the same
// one again, which keeps what it has).
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (world != webkit_script_world_get_default()) return;
  auto context = GRef<JSCContext>::adopt(webkit_frame_get_js_context(frame));
  if (!context) return;
  const guint64 frame_id = webkit_frame_get_id(frame);
  auto& documents = state().documents;
  auto known = documents.find(frame_id);
  if (known != documents.end() && known->second.context.get() == context.get()) return;
  if (known == documents.end()) {
    g_object_weak_ref(G_OBJECT(frame), forget_frame, reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(frame_id)));
  }
  // Whatever the frame showed before is gone: its answers are dropped.
  FrameDocument& document = documents[frame_id];
  tell_document_gone(document, frame_id);
  document = FrameDocument{};
  document.frame = frame;
  document.page_id = webkit_web_page_get_id(page);
  document.serial = state().next_serial++;

  auto installer = GRef<JSCValue>::adopt(
      jsc_context_evaluate_with_source_uri(context.get(), page_api_script, -1, "vorn:bridge", 1));
  auto* site = new PostSite{.frame_id = frame_id, .serial = document.serial};
  auto post = GRef<JSCValue>::adopt(jsc_value_new_function(
      context.get(), "post", G_CALLBACK(on_post), site, [](gpointer data) { delete static_cast<PostSite*>(data); },
      G_TYPE_NONE, 3, G_TYPE_DOUBLE, G_TYPE_STRING, G_TYPE_STRING));
  GRef<JSCValue> exports;
  if (installer && jsc_value_is_function(installer.get())) {
    exports = GRef<JSCValue>::adopt(jsc_value_function_call(installer.get(), JSC_TYPE_VALUE, post.get(), G_TYPE_NONE));
  }
  jsc_context_clear_exception(context.get());
  if (!exports || !jsc_value_is_object(exports.get())) {
    document.serial = 0;        // no call of it ever reached the program
    documents.erase(frame_id);  // the weak reference finds nothing to erase later
    return;
  }
  document.context = std::move(context);
  document.settle = GRef<JSCValue>::adopt(jsc_value_object_get_property(exports.get(), "settle"));
  document.dispatch = GRef<JSCValue>::adopt(jsc_value_object_get_property(exports.get(), "dispatch"));
}

// Hands an event to one document's listeners. Whatever the page's handlers
// throw stays in the page's world.
void dispatch_to(const FrameDocument& document, const char* event, const char* payload) {
  GRef<JSCContext> context = document.context;  // kept while the page's handlers run
  GRef<JSCValue> dispatch = document.dispatch;
  auto value = GRef<JSCValue>::adopt(jsc_value_new_from_json(context.get(), payload));
  jsc_context_clear_exception(context.get());
  if (!value) return;
  auto result = GRef<JSCValue>::adopt(
      jsc_value_function_call(dispatch.get(), G_TYPE_STRING, event, JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
  jsc_context_clear_exception(context.get());
}

// An event from the program, for the documents of this page whose listen
// calls the program accepted, or for one of them only.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const std::string_view name = webkit_user_message_get_name(message);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  const guint64 page_id = webkit_web_page_get_id(page);
  if (name == protocol::document_event_message) {
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::document_event_format))) return TRUE;
    guint64 frame_id = 0, serial = 0;
    const char* event = nullptr;
    const char* payload = nullptr;
    g_variant_get(parameters, "(tt&s&s)", &frame_id, &serial, &event, &payload);
    FrameDocument* document = current_document(frame_id, serial);
    if (document && document->page_id == page_id && document->receives_events) dispatch_to(*document, event, payload);
    return TRUE;
  }
  if (name != protocol::event_message) return FALSE;
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::event_format))) return TRUE;
  const char* event = nullptr;
  const char* payload = nullptr;
  g_variant_get(parameters, "(&s&s)", &event, &payload);
  // Collected first: a handler may navigate a frame and change the table.
  std::vector<std::pair<guint64, std::uint64_t>> targets;
  for (const auto& [frame_id, document] : state().documents) {
    if (document.page_id == page_id && document.receives_events) targets.emplace_back(frame_id, document.serial);
  }
  for (const auto& [frame_id, serial] : targets) {
    FrameDocument* document = current_document(frame_id, serial);
    if (document) dispatch_to(*document, event, payload);
  }
  return TRUE;
}

// Tells the program what this process's sandbox holds, once: its own mount
// table, which the program checks for writable binds over its directories.
void report_mount_table(WebKitWebExtension* extension) {
  std::string table;
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[8192];
  for (ssize_t got; table.size() <= protocol::max_mount_table_bytes &&
                    ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR));) {
    if (got > 0) table.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (table.size() > protocol::max_mount_table_bytes) return;
  webkit_web_extension_send_message_to_context(
      extension,
      webkit_user_message_new(protocol::mount_table_message, g_variant_new(protocol::mount_table_format, table.c_str())),
      nullptr, nullptr, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace
}  // namespace vorn::shell

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  using namespace vorn::shell;
  state().extension = extension;
  state().origin_world = GRef<WebKitScriptWorld>::adopt(webkit_script_world_new_with_name("vorn-bridge-origin"));
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  report_mount_table(extension);
}
