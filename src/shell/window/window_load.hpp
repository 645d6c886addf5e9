// The loads that the program itself starts in a view: the start address,
// and the one checked way of loading any address.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace vorn::shell {

// "https://" + service host + "/clip".
std::string start_address();

// The one way the program itself loads an address into a view: only an
// http(s) address that the navigation rule keeps is loaded; anything else
// (javascript:, file:, data:, the local origin, a foreign host…) is not.
// Returns whether it loaded. Every window-side load goes through here,
// because the engine applies no checks of its own to it.
bool load_in_window(WebKitWebView* view, std::string_view address);

}  // namespace vorn::shell
