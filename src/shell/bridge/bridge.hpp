// The command bridge between the page and the program. A web-process
// extension (src/shell/bridge/web_extension/) gives every frame `window.vorn`
// (invoke, listen, emit, emitTo) and sends each call here as a user message
// carrying the calling frame's origin, read where page script can't reach.
// Each allowed call runs as its own task; its answer is the message's reply,
// sent on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "app/handle.hpp"
#include "runtime/result.hpp"

namespace vorn::shell {

// Where the engine loads the bridge's web-process extension from: the build
// tree's for a program run from the build tree, else the absolute directory
// that an installation puts it in, fixed at build time. Nothing else.
std::string web_extension_dir();

// Points the context at the bridge's extension. Once per context, before
// its first web view. The error, for the person, names the extension that
// can't be read: the page would run without vorn's commands.
Result<void> install_bridge(WebKitWebContext* context);

// Answers the calls of the view's frames, which belong to the window
// `window_label`, and delivers events for that window to them.
void attach_bridge(WebKitWebView* view, const std::string& window_label, const AppHandle& app);

// Sends an event of the program's own to the listeners of the bridged
// windows' pages (window.vorn.listen). Like every event, it reaches only the
// documents whose listen call the access decision allowed: never a partner's
// or a foreign page, nor a frame of another origin. UI thread only.
void emit_program_event(const std::string& event, const nlohmann::json& payload);

// The current state of one of the program's own events, or nothing when
// there is none to tell. UI thread only.
using EventState = std::function<std::optional<nlohmann::json>()>;

// From now on, a document whose listen call for `event` the access decision
// allowed hears `current`'s state first, as that event's payload, before
// anything sent after. UI thread only.
void tell_listeners_on_arrival(const std::string& event, EventState current);

// The current state of one of the program's own events for one running call
// (by the number its Invocation carried), or nothing. UI thread only.
using CallState = std::function<std::optional<nlohmann::json>(std::uint64_t call)>;

// For an event told per call: from now on, a document whose listen call for
// `event` the access decision allowed hears first the state of each of its
// own running calls, in the order of the calls. UI thread only.
void tell_callers_on_arrival(const std::string& event, CallState current);

// Sends an event to the one document that made the call, if it still shows
// in its frame and has a listen call for `event` accepted and not undone.
// Whether it was sent. UI thread only.
bool emit_to_caller(std::uint64_t call, const std::string& event, const nlohmann::json& payload);

// The window whose page made the call, while the call runs. UI thread only.
std::optional<std::string> caller_window(std::uint64_t call);

// Whether a document of the window has a listen call for `event` accepted
// and not undone. UI thread only.
bool window_listens(const std::string& window_label, const std::string& event);

}  // namespace vorn::shell
