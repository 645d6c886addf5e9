// Looks at a program's top-level X11 window from outside, as a window
// manager would, clicks into it, and asks it to close.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

struct WindowFacts {
  unsigned long id = 0;
  std::string title;       // _NET_WM_NAME
  std::string wm_instance, wm_class;  // WM_CLASS
  std::string gtk_application_id, gtk_unique_bus_name;  // _GTK_APPLICATION_ID, _GTK_UNIQUE_BUS_NAME
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;  // WM_NORMAL_HINTS
  int icon_width = 0, icon_height = 0;  // first _NET_WM_ICON image
};

// The mapped top-level window of process `pid` that speaks WM_DELETE_WINDOW.
std::optional<WindowFacts> find_window_of(int pid);

// Moves the pointer to (x, y) inside `window` and clicks the first button
// there through XTest: real input events, as a person's click would be.
bool click_in_window(unsigned long window, int x, int y);

// Every such window of process `pid`.
std::vector<WindowFacts> windows_of(int pid);

// Keeps one connection to the X server open for the rest of the process.
// Without it the server resets whenever its last client leaves, and a
// program that connects at that moment is refused.
void keep_display_open();

// Moves the pointer into `window` and types one key with the given modifier
// keys held (X keysym names: "F5", "r", "Control_L"…) through XTest.
bool press_key_in_window(unsigned long window, const std::string& key, const std::vector<std::string>& held = {});

// Sends WM_DELETE_WINDOW, as a close button would.
bool request_close(unsigned long window);

// Saves what `window` shows now as a PNG file (grabbed from the screen
// with ffmpeg's x11grab), for the documentation's pictures.
bool save_screenshot(unsigned long window, const std::string& png_path);

}  // namespace vorn::test
