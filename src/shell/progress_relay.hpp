// Long work made visible: installation passes show in the main window's
// notification ("Preparing video tools… 43 of 115 MB"), and both they and
// running clip downloads reach the page as events:
//   tools-progress  {tool, received, total|null}, at most about 5 a second,
//                   then {done: true} or {error: message}
//   clip-progress   {videoId, attempt, bytes}, about twice a second
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <gtk/gtk.h>

namespace vorn::shell {

// Starts relaying to `main_window` and its page. Once, before the first pass.
void relay_progress(GtkWindow* main_window);

// "Preparing video tools… 43 of 115 MB"; figures under 10 MB keep one
// decimal, and an unknown size leaves out "of …".
std::string tools_progress_text(std::uint64_t received, std::optional<std::uint64_t> total);

}  // namespace vorn::shell
