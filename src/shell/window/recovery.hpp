// How the main window recovers on its own: a web process that ends is
// replaced by reloading the page once (a second end within 30 s asks the
// person instead), and a main-frame load that fails is retried with a
// growing pause, at once when the network comes back, with a notification
// that says so until a load succeeds. Meanwhile the window shows vorn's own
// unreachable view. A first load that has shown nothing after 2 s says
// that it is connecting.
#pragma once

#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vorn::shell {

// Watches `view`, whose notifications show in `notice_area`.
void attach_recovery(WebKitWebView* view, GtkWidget* notice_area);

// Whether a failed main-frame load is one to recover from: any failure but
// a load that was cancelled or that the window's own rules stopped.
bool is_recoverable_load_failure(const GError* error);

// The main frame's load failed, for whatever reason: the end of that load
// is no success, so it keeps the notification and the pause as they are.
void note_load_failure(WebKitWebView* view);

// The main frame's load of `address` failed for a reason the window didn't
// choose itself (the engine's `reason`): shows the unreachable view in its
// place, says so and schedules the retry.
void recover_from_load_failure(WebKitWebView* view, std::string_view address, std::string_view reason);

// Loads the page again: its current address when the navigation rule keeps
// it, the start page otherwise.
void reload_page(WebKitWebView* view);

// "Retrying in 2 s…" waits, in seconds, after the n-th failure in a row (n ≥ 1).
unsigned retry_pause_seconds(unsigned failures_in_a_row);

}  // namespace vorn::shell
