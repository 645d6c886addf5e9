/*
 * Finds a process's windows on the X server and drives them from outside with clicks, keys, close
 * requests, resizes, state changes and screenshots. windows_of walks the window tree and filters
 * it by properties, and the ids it reports are what the other helpers take. Those helpers each use
 * a connection of their own and drop it on return, so nothing but the id passes between calls.
 * Input goes through XTest, while requests are client messages. WindowStateAnswerer plays the
 * window manager on its own thread and receives what request_window_state sends to the root
 * window.
 */
#include "x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vorn::test {
namespace {

// XCloseDisplay does a final XSync, so requests still queued reach the server before the
// connection goes.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The windows these helpers look at are vorn's, which may destroy them at any
// moment (a test asks again to close a window whose program is ending).
// Xlib's default handler ends the test program on the BadWindow that follows;
// here such a call fails instead, and every other error is the default's.
XErrorHandler default_error_handler = nullptr;

// Xlib ignores the value returned; what counts is returning at all. A call that was waiting for a
// reply then reports failure, and the helpers test for that. default_error_handler is set by then,
// because an error needs a connection and open_display assigns it before opening one.
int ignore_vanished_windows(Display* d, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) return 0;
  return default_error_handler(d, error);
}

Display* open_display() {
  static std::once_flag once;
  // The handler must be installed just once. A second XSetErrorHandler would return
  // ignore_vanished_windows itself as the previous handler, and any other error would then call it
  // without end.
  std::call_once(once, [] { default_error_handler = XSetErrorHandler(ignore_vanished_windows); });
  // A null name means the server given by DISPLAY. The result is null when it can't be reached.
  return XOpenDisplay(nullptr);
}

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};

// A window property as 32-bit items (longs) or bytes.
std::vector<unsigned long> long_property(Display* d, Window w, Atom name, Atom type) {
  Atom actual_type;
  int format;
  unsigned long count, after;
  unsigned char* raw = nullptr;
  // The length counts 32-bit units, so at most 4 MiB are read (1 << 20 times 4 bytes). A property
  // that isn't set still gives Success but leaves raw null, and one of another type gives a count
  // of zero; either way the result is empty.
  if (XGetWindowProperty(d, w, name, 0, 1 << 20, False, type, &actual_type, &format, &count, &after, &raw) != Success ||
      !raw)
    return {};
  std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  if (format != 32) return {};
  // Xlib hands over 32-bit items as C longs, which take 8 bytes each on 64-bit Linux, so stepping
  // through them as 32-bit integers would misread the array.
  auto* items = reinterpret_cast<unsigned long*>(raw);
  return std::vector<unsigned long>(items, items + count);
}

// The same read for text, with a limit of 256 KiB (1 << 16 units of 4 bytes). The length comes
// from count, not from a terminating zero.
std::string text_property(Display* d, Window w, Atom name, Atom type) {
  Atom actual_type;
  int format;
  unsigned long count, after;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1 << 16, False, type, &actual_type, &format, &count, &after, &raw) != Success ||
      !raw)
    return {};
  std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  return std::string(reinterpret_cast<char*>(raw), count);
}

// Depth first: a window goes into the list before its children, and siblings follow in stacking
// order, from the bottom up.
void collect(Display* d, Window w, std::vector<Window>& out) {
  out.push_back(w);
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  // A window that vanished in the meantime stays in the list without children. Its properties then
  // read as empty, so windows_of drops it.
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  std::unique_ptr<Window, XFreeDeleter> owned(children);
  for (unsigned int i = 0; i < n; ++i) collect(d, children[i], out);
}

}  // namespace

// With several matches this is the first in the order of collect, so the lower of two sibling
// windows and not the one in front.
std::optional<WindowFacts> find_window_of(int pid) {
  auto windows = windows_of(pid);
  if (windows.empty()) return std::nullopt;
  return windows.front();
}

std::vector<WindowFacts> windows_of(int pid) {
  std::vector<WindowFacts> found;
  DisplayPtr display(open_display());
  // An unreachable server looks the same to the caller as a process without windows: an empty
  // list.
  if (!display) return found;
  Display* d = display.get();
  const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom net_wm_icon = XInternAtom(d, "_NET_WM_ICON", False);
  const Atom gtk_application_id = XInternAtom(d, "_GTK_APPLICATION_ID", False);
  const Atom gtk_unique_bus_name = XInternAtom(d, "_GTK_UNIQUE_BUS_NAME", False);

  std::vector<Window> windows;
  // The whole tree is searched, not just the root's children, because a window manager may put a
  // program's window inside a frame of its own.
  collect(d, DefaultRootWindow(d), windows);
  for (Window w : windows) {
    auto owner = long_property(d, w, net_wm_pid, XA_CARDINAL);
    if (owner.empty() || static_cast<int>(owner[0]) != pid) continue;
    auto speaks = long_property(d, w, protocols, XA_ATOM);
    bool closable = false;
    for (auto atom : speaks) closable = closable || atom == delete_window;
    XWindowAttributes attributes;
    // The order matters: map_state may be read only after XGetWindowAttributes has succeeded.
    // IsViewable also requires every ancestor to be mapped, so a mapped window in a hidden parent
    // is left out.
    if (!closable || !XGetWindowAttributes(d, w, &attributes) || attributes.map_state != IsViewable) continue;

    WindowFacts facts;
    facts.id = w;
    facts.title = text_property(d, w, net_wm_name, utf8);
    facts.gtk_application_id = text_property(d, w, gtk_application_id, utf8);
    facts.gtk_unique_bus_name = text_property(d, w, gtk_unique_bus_name, utf8);
    facts.width = attributes.width;
    facts.height = attributes.height;
    // The struct is ours, but Xlib allocates the two strings separately, so each is copied and
    // then freed by itself.
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
      facts.wm_instance = hint.res_name ? hint.res_name : "";
      facts.wm_class = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    XSizeHints size{};
    long supplied = 0;
    // The minimum counts only if the program set PMinSize; otherwise both fields stay 0.
    if (XGetWMNormalHints(d, w, &size, &supplied) && (size.flags & PMinSize)) {
      facts.min_width = size.min_width;
      facts.min_height = size.min_height;
    }
    for (auto atom : long_property(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM)) {
      if (char* name = XGetAtomName(d, atom)) {
        facts.wm_state.emplace_back(name);
        XFree(name);
      }
    }
    auto icon = long_property(d, w, net_wm_icon, XA_CARDINAL);
    // Each image in the property is its width, its height and then one item per pixel, so a 64 by
    // 64 icon takes 2 + 4096 items. The first two items are therefore the first image's size.
    if (icon.size() >= 2) {
      facts.icon_width = static_cast<int>(icon[0]);
      facts.icon_height = static_cast<int>(icon[1]);
    }
    found.push_back(facts);
  }
  return found;
}

// The static is initialised by the first call alone, so further calls open nothing more. If that
// first attempt fails, the null is kept and later calls don't try again.
void keep_display_open() {
  // An owner that lives until the process ends: a bare pointer that is never
  // read may be optimised away, and the connection then counts as leaked.
  static const DisplayPtr kept(open_display());
}

namespace {

// A connection with the pointer moved to (x, y) inside `window`, ready for
// XTest input; null when the server has no XTest.
DisplayPtr pointer_in(unsigned long window, int x, int y) {
  DisplayPtr display(open_display());
  if (!display) return nullptr;
  Display* d = display.get();
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) return nullptr;
  int root_x = 0, root_y = 0;
  Window child;
  // XTest moves the pointer in root coordinates. For a window whose corner is at (100, 50), the
  // point (20, 20) becomes (120, 70). This fails if the window is gone.
  if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &root_x, &root_y, &child)) return nullptr;
  // Screen -1 is the one the pointer is on, and CurrentTime is 0, here a delay of no milliseconds.
  // The event is only queued; the caller's XSync makes sure it is handled.
  XTestFakeMotionEvent(d, -1, root_x, root_y, CurrentTime);
  return display;
}

}  // namespace

bool click_in_window(unsigned long window, int x, int y) {
  DisplayPtr display = pointer_in(window, x, y);
  if (!display) return false;
  Display* d = display.get();
  // Short pauses, so the page sees the pointer arrive before the press.
  XTestFakeButtonEvent(d, 1, True, 50);
  // The last argument is how many milliseconds the server waits before the event, so the button is
  // held for 50 ms.
  XTestFakeButtonEvent(d, 1, False, 50);
  // Returns once the server has handled the events. The program may not have reacted yet, so a
  // test still has to wait for the effect.
  XSync(d, False);
  return true;
}

bool press_key_in_window(unsigned long window, const std::string& key, const std::vector<std::string>& held) {
  // Without a window manager the keyboard follows the pointer.
  DisplayPtr display = pointer_in(window, 20, 20);
  if (!display) return false;
  Display* d = display.get();
  // The window must be viewable. Otherwise the server answers BadMatch, which
  // ignore_vanished_windows passes on to the default handler, and that ends the test program.
  XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
  // A keycode stands for a physical key, so "a" and "A" press the same one; for a capital, Shift_L
  // has to be in `held`.
  auto code = [d](const std::string& name) { return XKeysymToKeycode(d, XStringToKeysym(name.c_str())); };
  for (const auto& name : held) XTestFakeKeyEvent(d, code(name), True, 50);
  XTestFakeKeyEvent(d, code(key), True, 50);
  XTestFakeKeyEvent(d, code(key), False, 50);
  // Released in reverse, as fingers would: Control_L and Shift_L go down in that order and come up
  // Shift_L first. A key left down would stay down in the server and affect later input.
  for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(d, code(*it), False, 50);
  XSync(d, False);
  return true;
}

bool request_close(unsigned long window) {
  DisplayPtr display(open_display());
  if (!display) return false;
  Display* d = display.get();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window. Success means that the message was sent; the program may still decide to stay open.
  const bool sent = XSendEvent(d, window, False, NoEventMask, &event) != 0;
  XFlush(d);
  return sent;
}

// True means the server has handled the request, even if the window had vanished and the error was
// swallowed. The program's own redraw comes later.
bool resize_window(unsigned long window, int width, int height) {
  DisplayPtr display(open_display());
  if (!display) return false;
  XResizeWindow(display.get(), window, width, height);
  XSync(display.get(), False);
  return true;
}

bool request_window_state(unsigned long window, bool add, const std::string& first, const std::string& second) {
  DisplayPtr display(open_display());
  if (!display) return false;
  Display* d = display.get();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = add ? 1 : 0;
  event.xclient.data.l[1] = static_cast<long>(XInternAtom(d, first.c_str(), False));
  // One message carries up to two states, so maximising both ways can be a single request. A zero
  // atom means there is no second one.
  event.xclient.data.l[2] = second.empty() ? 0 : static_cast<long>(XInternAtom(d, second.c_str(), False));
  event.xclient.data.l[3] = 1;  // a normal program
  // State requests go to the root window, and data names the target in its window field. The mask
  // reaches a window manager as well as clients that select SubstructureNotifyMask there, as
  // WindowStateAnswerer does.
  const bool sent =
      XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
  XFlush(d);
  return sent;
}

// The connection and the map of windows belong to the thread alone, so stopping_ is all it shares
// with the object and no lock is needed. Without a server the thread ends at once.
WindowStateAnswerer::WindowStateAnswerer() {
  thread_ = std::thread([this] {
    DisplayPtr display(open_display());
    if (!display) return;
    Display* d = display.get();
    const Window root = DefaultRootWindow(d);
    const Atom state_atom = XInternAtom(d, "_NET_WM_STATE", False);
    const std::set<Atom> whole_screen{XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False),
                                      XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False),
                                      XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False)};
    // What is known of one window. A width of 0 means that no earlier geometry was saved, as when
    // the window already filled the screen at its first request; nothing is restored then.
    struct Kept {
      std::set<Atom> state;
      int x = 0, y = 0;
      unsigned width = 0, height = 0;  // the size before it took the whole screen
    };
    std::map<Window, Kept> windows;
    // The requests come as client messages to the root window, which every
    // client that listens for its children's changes receives.
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, False);
    while (!stopping_) {
      // XPending must come before poll: events that Xlib has already read into its queue no longer
      // make the socket readable. The 50 ms limit lets the loop notice stopping_ while nothing
      // arrives.
      if (XPending(d) == 0) {
        pollfd ready{ConnectionNumber(d), POLLIN, 0};
        ::poll(&ready, 1, 50);
        continue;
      }
      XEvent event;
      XNextEvent(d, &event);
      // A later client may get the same window id.
      if (event.type == DestroyNotify) windows.erase(event.xdestroywindow.window);
      if (event.type != ClientMessage || event.xclient.message_type != state_atom) continue;
      const Window w = event.xclient.window;
      // The property is read only at a window's first request. From then on the kept set is the
      // truth, and the property is rewritten from it.
      if (!windows.contains(w)) {  // what the program set before its window was shown
        for (auto atom : long_property(d, w, state_atom, XA_ATOM)) windows[w].state.insert(atom);
      }
      Kept& kept = windows[w];
      const bool was_whole = std::ranges::any_of(kept.state, [&](Atom a) { return whole_screen.contains(a); });
      for (int i = 1; i <= 2; ++i) {
        const Atom atom = static_cast<Atom>(event.xclient.data.l[i]);
        if (atom == None) continue;
        const long action = event.xclient.data.l[0];  // 0 remove, 1 add, 2 toggle
        // Toggling an absent state adds it; toggling a present one falls through to the removal.
        if (action == 1 || (action == 2 && !kept.state.contains(atom))) {
          kept.state.insert(atom);
        } else {
          kept.state.erase(atom);
        }
      }
      const bool is_whole = std::ranges::any_of(kept.state, [&](Atom a) { return whole_screen.contains(a); });
      // Geometry is saved only on the step from neither state to one of them. An 800 by 600 window
      // that is maximised and then made full screen keeps 800 by 600, and gets it back when the
      // last of these states goes.
      if (!was_whole && is_whole) {
        Window ignored_root;
        unsigned border, depth;
        XGetGeometry(d, w, &ignored_root, &kept.x, &kept.y, &kept.width, &kept.height, &border, &depth);
        XMoveResizeWindow(d, w, 0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
      } else if (was_whole && !is_whole && kept.width > 0) {
        XMoveResizeWindow(d, w, kept.x, kept.y, kept.width, kept.height);
      }
      // Xlib expects 32-bit property items as an array of longs, so the set is copied into one.
      // Removing the last state writes an empty list.
      const std::vector<long> atoms(kept.state.begin(), kept.state.end());
      XChangeProperty(d, w, state_atom, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      XFlush(d);
    }
  });
}

WindowStateAnswerer::~WindowStateAnswerer() {
  // The flag must be set before the join, or the loop would never end. An idle thread sees it
  // within about 50 ms.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

bool save_screenshot(unsigned long window, const std::string& png_path) {
  DisplayPtr display(open_display());
  if (!display) return false;
  XWindowAttributes attributes{};
  Window child = 0;
  int x = 0, y = 0;
  // The window's corner is translated to the root because the x and y in its attributes are
  // relative to its parent, which may be a frame.
  if (!XGetWindowAttributes(display.get(), window, &attributes) ||
      !XTranslateCoordinates(display.get(), window, DefaultRootWindow(display.get()), 0, 0, &x, &y, &child)) {
    return false;
  }
  // The same server that open_display uses. x11grab takes the offset after the display name, as in
  // ":0+120,70", and the grabbed area has to lie within the screen.
  const char* name = std::getenv("DISPLAY");
  const std::string command = "ffmpeg -y -loglevel error -f x11grab -draw_mouse 0 -video_size " + std::to_string(attributes.width) +
                              "x" + std::to_string(attributes.height) + " -i '" + std::string(name ? name : ":0") +
                              "+" + std::to_string(x) + "," + std::to_string(y) + "' -frames:v 1 '" + png_path + "'";
  return std::system(command.c_str()) == 0;
}

}  // namespace vorn::test
