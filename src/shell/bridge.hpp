// The command bridge between the page and the program. Every frame of a
// bridged web view gets `window.vorn` (invoke, listen, emit, emitTo); a call
// travels as a fetch POST to the "vorn-ipc" scheme, where the engine itself
// sets the Origin header, so the check below sees the calling frame's real
// origin. Each allowed call runs as its own task; its answer finishes the
// request on the UI thread.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

#include "app/handle.hpp"

namespace vorn::shell {

inline constexpr const char* bridge_scheme = "vorn-ipc";

// Registers the bridge scheme on the context (secure, CORS-enabled). Once per context.
void install_bridge(WebKitWebContext* context, const AppHandle& app);

// Injects the page API into every frame of the view's pages and names the
// view's window for the access decision.
void attach_bridge(WebKitWebView* view, const std::string& window_label);

// The script injected at document start (exposed for tests).
const std::string& bridge_script();

}  // namespace vorn::shell
