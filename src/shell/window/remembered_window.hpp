// What the main window keeps between runs (its size, whether it was
// maximised, the page's zoom), in a small file of the user's state
// directory, and the zoom steps of the zoom keys.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace vorn::shell {

inline constexpr int default_window_width = 1280, default_window_height = 840;
inline constexpr int min_window_width = 900, min_window_height = 600;
// Far beyond any screen, and inside what X11 can describe.
inline constexpr int max_window_side = 16384;
inline constexpr double min_zoom = 0.3, max_zoom = 3.0;

struct RememberedWindow {
  int width = default_window_width;  // the size when not maximised or full screen
  int height = default_window_height;
  bool maximized = false;
  double zoom = 1.0;  // the web view's zoom level
};

// The name of the file in the application's state directory.
inline constexpr const char* remembered_window_file_name = "window-state";

// Values brought inside their bounds.
RememberedWindow clamped(RememberedWindow state);

// The file's text: "key=value" lines. A text that isn't one (a damaged
// file) gives the defaults; values out of bounds are clamped; a key
// missing keeps its default.
RememberedWindow parse_remembered_window(std::string_view text);
std::string remembered_window_text(const RememberedWindow& state);

// The defaults when the file is missing, unreadable, damaged, too long, or
// not a regular file (a link is not followed).
RememberedWindow read_remembered_window(const std::filesystem::path& file);

// Writes the whole file anew: its text into a ".part" sibling made afresh
// (0600, never through a link), then renamed over it. Missing directories
// are made, 0700. The error names what failed.
Result<void> write_remembered_window(const std::filesystem::path& file, const RememberedWindow& state);

// The zoom keys' steps, from 30 % to 300 %: the next one above or below
// `zoom` (which needn't be a step), bounded at the ends.
double zoom_in_step(double zoom);
double zoom_out_step(double zoom);

}  // namespace vorn::shell
