// What the main window keeps about itself, in one record that the window
// owns (made with the window, freed with it). UI thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "shell/glib_handles.hpp"
#include "shell/window/remembered_window.hpp"

namespace vorn::shell {

// A question the window asks before an action that would throw running
// commands' answers away.
enum class Question { reload, quit };

struct MainWindowState {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  const char* label = nullptr;   // the bridge's name for the window
  GtkWidget* notice_area = nullptr;  // the overlay holding the view and the notification bar
  // The foreign main-document address handed to the launcher during the
  // current main-frame navigation: each is handed out once.
  std::optional<std::string> handed_out{};
  // A redirect of the main document into a foreign host, kept for the
  // failure that names only the first address.
  std::optional<std::string> redirect_target{};
  // The question showing in the notification, if any.
  std::optional<Question> question{};
  // The person chose "Quit anyway": the next close goes through.
  bool quit_confirmed = false;
  // Hides the words that say a question was withdrawn.
  SourceHandle withdrawn_timer{};
  // What the window keeps between runs, as last saved, and where (empty:
  // nothing is kept). The size is the one it has when neither maximised
  // nor full screen.
  RememberedWindow remembered{};
  std::filesystem::path remembered_file{};
  bool maximized = false, fullscreen = false, tiled = false;  // as the window manager last said
  guint save_source = 0;  // a save waiting for the changes to settle
};

// The record of a window made by build_main_window; null for any other.
MainWindowState* main_window_state(GtkWindow* window);

}  // namespace vorn::shell
