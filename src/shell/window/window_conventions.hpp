// The desktop's conventions for the main window: Ctrl+W closes it, F11
// toggles full screen, Ctrl+plus/minus/0 zoom the page, and its size,
// maximised state and zoom are kept between runs. UI thread only.
#pragma once

#include <filesystem>

#include <gtk/gtk.h>

#include "shell/window/window_state.hpp"

namespace vorn::shell {

// Before the window is first shown: gives it the size, maximised state and
// zoom kept in `file` (the defaults when there is none, or none usable),
// and from then on keeps them there as they change, the last time when the
// window goes. An empty `file` keeps nothing.
void keep_window_state(MainWindowState& state, std::filesystem::path file);

// Acts on the window's own keys; false for any other key. `modifiers` are
// the event's, already masked to the accelerator modifiers.
bool handle_window_key(MainWindowState& state, guint keyval, guint modifiers);

}  // namespace vorn::shell
