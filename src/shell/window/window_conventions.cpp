#include "shell/window/window_conventions.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/runtime.hpp"
#include "shell/window/remembered_window.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;

// Changes that come in a burst (a drag of the window's edge) make one
// save, this long after the first. The size is taken then, not from each
// change: a window manager may resize a window before or after it says
// that the window is maximised, and a size taken in between would be the
// screen's.
constexpr guint save_delay_ms = 500;
// The last save, as the window goes, holds its end up at most this long (a
// home on a hung mount).
constexpr auto last_save_wait = std::chrono::seconds(1);

// Saves run on the blocking pool, one at a time, and one that a newer one
// has overtaken is dropped. Process-wide: the file is the application's.
struct SaveQueue {
  std::mutex writing;
  std::atomic<std::uint64_t> newest{0};
};

SaveQueue& save_queue() {
  static SaveQueue queue;
  return queue;
}

std::shared_future<void> save_in_background(fs::path file, RememberedWindow kept) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  const std::uint64_t mine = ++save_queue().newest;
  asio::post(blocking_executor(), [file = std::move(file), kept, mine, done] {
    {
      std::lock_guard lock(save_queue().writing);
      // A file that can't be written means the defaults next time; the
      // window has nothing to tell the person about it.
      if (save_queue().newest.load() == mine) (void)write_remembered_window(file, kept);
    }
    done->set_value();
  });
  return finished;
}

// The window as it is now, in the terms that are kept.
RememberedWindow current(const MainWindowState& state) {
  RememberedWindow now = state.remembered;
  if (!state.maximized && !state.fullscreen && !state.tiled) {
    gtk_window_get_size(state.window, &now.width, &now.height);
  }
  if (!state.fullscreen) now.maximized = state.maximized;
  now.zoom = webkit_web_view_get_zoom_level(state.view);
  return clamped(now);
}

bool same(const RememberedWindow& a, const RememberedWindow& b) {
  return a.width == b.width && a.height == b.height && a.maximized == b.maximized && a.zoom == b.zoom;
}

std::optional<std::shared_future<void>> save_if_changed(MainWindowState& state) {
  if (state.remembered_file.empty()) return std::nullopt;
  const RememberedWindow now = current(state);
  if (same(now, state.remembered)) return std::nullopt;
  state.remembered = now;
  return save_in_background(state.remembered_file, now);
}

gboolean on_save_due(gpointer data) {
  auto& state = *static_cast<MainWindowState*>(data);
  state.save_source = 0;
  save_if_changed(state);
  return G_SOURCE_REMOVE;
}

void save_soon(MainWindowState& state) {
  if (state.remembered_file.empty() || state.save_source != 0) return;
  state.save_source = g_timeout_add(save_delay_ms, on_save_due, &state);
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  save_soon(*static_cast<MainWindowState*>(data));
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& state = *static_cast<MainWindowState*>(data);
  const GdkWindowState now = event->new_window_state;
  state.maximized = (now & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  state.fullscreen = (now & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  state.tiled = (now & (GDK_WINDOW_STATE_TILED | GDK_WINDOW_STATE_TOP_TILED | GDK_WINDOW_STATE_BOTTOM_TILED |
                        GDK_WINDOW_STATE_LEFT_TILED | GDK_WINDOW_STATE_RIGHT_TILED)) != 0;
  save_soon(state);
  return FALSE;
}

void on_zoom_changed(GObject*, GParamSpec*, gpointer window) {
  if (MainWindowState* state = main_window_state(GTK_WINDOW(window))) save_soon(*state);
}

// The window goes (closed, or vorn ending with it): the last changes are
// saved now, with a bounded wait.
void on_destroy(GtkWidget*, gpointer data) {
  auto& state = *static_cast<MainWindowState*>(data);
  if (state.save_source != 0) {
    g_source_remove(state.save_source);
    state.save_source = 0;
  }
  if (auto saving = save_if_changed(state)) saving->wait_for(last_save_wait);
  state.remembered_file.clear();  // nothing more after this
}

void zoom_to(WebKitWebView* view, double level) {
  webkit_web_view_set_zoom_level(view, std::clamp(level, min_zoom, max_zoom));
}

}  // namespace

void keep_window_state(MainWindowState& state, fs::path file) {
  state.remembered = file.empty() ? RememberedWindow{} : read_remembered_window(file);
  state.remembered_file = std::move(file);
  const RememberedWindow& kept = state.remembered;
  gtk_window_set_default_size(state.window, kept.width, kept.height);
  if (kept.maximized) gtk_window_maximize(state.window);
  state.maximized = kept.maximized;
  if (kept.zoom != webkit_web_view_get_zoom_level(state.view)) zoom_to(state.view, kept.zoom);
  g_signal_connect(state.window, "configure-event", G_CALLBACK(on_configure), &state);
  g_signal_connect(state.window, "window-state-event", G_CALLBACK(on_window_state), &state);
  g_signal_connect(state.window, "destroy", G_CALLBACK(on_destroy), &state);
  g_signal_connect_object(state.view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), state.window,
                          GConnectFlags{});
}

bool handle_window_key(MainWindowState& state, guint keyval, guint modifiers) {
  const guint key = gdk_keyval_to_lower(keyval);
  const bool control = modifiers == GDK_CONTROL_MASK;
  // Shift may be needed to type "+" at all.
  const bool control_maybe_shift = (modifiers & ~GDK_SHIFT_MASK) == GDK_CONTROL_MASK;
  if (control && key == GDK_KEY_w) {
    gtk_window_close(state.window);  // as the close button: asks first while a clip runs
    return true;
  }
  if (modifiers == 0 && key == GDK_KEY_F11) {
    if (state.fullscreen) {
      gtk_window_unfullscreen(state.window);
    } else {
      gtk_window_fullscreen(state.window);
    }
    return true;
  }
  const double zoom = webkit_web_view_get_zoom_level(state.view);
  if ((control_maybe_shift && (key == GDK_KEY_plus || key == GDK_KEY_KP_Add)) || (control && key == GDK_KEY_equal)) {
    zoom_to(state.view, zoom_in_step(zoom));
    return true;
  }
  if (control_maybe_shift && (key == GDK_KEY_minus || key == GDK_KEY_KP_Subtract)) {
    zoom_to(state.view, zoom_out_step(zoom));
    return true;
  }
  if (control && (key == GDK_KEY_0 || key == GDK_KEY_KP_0)) {
    zoom_to(state.view, 1.0);
    return true;
  }
  return false;
}

}  // namespace vorn::shell
