// The page side of the bridge: the script that builds `window.vorn` in a
// frame's page world, run by the extension as each new document's window
// object appears, before any of the page's own scripts.
#pragma once

namespace vorn::shell {

// A function expression. Called with the native `post(callId, command, body)`
// it defines `window.vorn` and returns { settle(callId, fulfilled, value),
// dispatch(event, payload) } for the extension to answer through. The native
// function stays inside the closure; the page never sees it.
extern const char* const page_api_script;

}  // namespace vorn::shell
