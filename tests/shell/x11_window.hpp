// Looks at a program's top-level X11 window from outside, as a window
// manager would, clicks into it, and asks it to close.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>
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
  std::vector<std::string> wm_state;    // _NET_WM_STATE, the atoms' names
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

// Resizes `window` as a person's drag of its edge through a window manager
// would.
bool resize_window(unsigned long window, int width, int height);

// Asks for a change of `window`'s state (_NET_WM_STATE_…: add or remove
// one or two of them) as its program or a window manager's button would.
bool request_window_state(unsigned long window, bool add, const std::string& first, const std::string& second = "");

// Xvfb runs without a window manager, so nobody answers a program's request
// to make its window full screen or maximised (_NET_WM_STATE client
// messages to the root window). While it lives, this answers them as a
// window manager would, as far as the tests need: it sets the window's
// _NET_WM_STATE, gives the window the whole screen, and its earlier size
// back once it is neither full screen nor maximised.
class WindowStateAnswerer {
 public:
  WindowStateAnswerer();
  ~WindowStateAnswerer();
  WindowStateAnswerer(const WindowStateAnswerer&) = delete;
  WindowStateAnswerer& operator=(const WindowStateAnswerer&) = delete;

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Saves what `window` shows now as a PNG file (grabbed from the screen
// with ffmpeg's x11grab), for the documentation's pictures.
bool save_screenshot(unsigned long window, const std::string& png_path);

}  // namespace vorn::test
