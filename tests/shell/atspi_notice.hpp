// Reads vorn's in-app notification from outside, as assistive technologies
// (and so a person with a screen reader) get it: through the accessibility
// tree on the AT-SPI bus of the session.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

struct NoticeSeen {
  std::string name, description;     // the notification's own accessible name and description
  std::string text;                  // the message
  std::string detail;                // the smaller line under it, when one shows
  std::vector<std::string> buttons;  // the labels of the buttons that show
  std::optional<double> progress;    // the bar's value (0 to 1), when a bar shows
  bool focusable = false;            // whether any part of it could take the keyboard focus
  std::vector<std::string> focusable_buttons;  // the labels of the buttons that can take it
  std::string focused;               // the label of the button that has it; empty: none
};

// The notification that the program with process id `pid` shows now;
// nullopt when none shows (or the program isn't on the bus yet).
std::optional<NoticeSeen> read_notice(int pid);

// Presses the notification's button with this label; false when there is none.
bool press_notice_button(int pid, const std::string& label);

// The web document that the window of program `pid` shows, as assistive
// technologies read it: its title (the document's accessible name) and the
// text of everything in it, one piece per line. nullopt while there is none.
struct DocumentSeen {
  std::string title;
  std::string text;
};
std::optional<DocumentSeen> read_document(int pid);

// What a screen reader is told about notifications of program `pid`: the
// accessible name of each notification as it starts showing (as a screen
// reader reads a notification out then), from the moment the log is made.
// Reading the tree in between (read_notice) is fine; the log pumps this
// thread's main context whenever it is asked.
class AnnouncementLog {
 public:
  explicit AnnouncementLog(int pid);
  AnnouncementLog(const AnnouncementLog&) = delete;
  AnnouncementLog& operator=(const AnnouncementLog&) = delete;
  ~AnnouncementLog();
  std::vector<std::string> heard();

 struct State;

 private:
  State* state_;
};

// Where something shows on the screen, in screen pixels.
struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where the notification shows, and where its button with this label does;
// nullopt when it (or that button) doesn't show.
std::optional<ScreenArea> notice_area_on_screen(int pid);
std::optional<ScreenArea> notice_button_on_screen(int pid, const std::string& label);

}  // namespace vorn::test
