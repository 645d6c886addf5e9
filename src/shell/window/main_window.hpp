// The main window: a GTK window holding the web view that shows the
// service's clip page, with the navigation rule, download placement and the
// command bridge attached.
#pragma once

#include <webkit2/webkit2.h>

#include "app/handle.hpp"
#include "runtime/result.hpp"

namespace vorn::shell {

inline constexpr const char* main_window_label = "main";

// Builds and shows the main window of `application` and starts loading the
// start page; downloads of the context are placed from then on. The window
// joins the application before it is realised, so its X11 window carries the
// application's identifier and bus name (`application` may be null: a window
// of no application). What closing the window ends is the caller's to attach.
Result<GtkWindow*> build_main_window(const AppHandle& app, WebKitWebContext* context, GtkApplication* application);

// Where the main window shows its in-app notifications (see notice.hpp).
GtkWidget* notice_area_of(GtkWindow* window);

}  // namespace vorn::shell
