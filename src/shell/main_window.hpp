// The main window: a GTK window holding the web view that shows the
// service's clip page, with the navigation rule, download placement and the
// command bridge attached.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

#include "app/handle.hpp"
#include "runtime/result.hpp"

namespace vorn::shell {

inline constexpr const char* main_window_label = "main";

// "https://" + service host + "/clip".
std::string start_address();

// Builds and shows the main window and starts loading the start page;
// downloads of the context are placed from then on.
// Closing the window ends the GTK main loop.
Result<void> build_main_window(const AppHandle& app, WebKitWebContext* context);

}  // namespace vorn::shell
