// The in-app notification: one slim, non-modal bar drawn with GTK over the
// bottom edge of the window's content. It never changes the content's size.
// Its buttons take the keyboard focus (F6 from the page, or at once for a
// question); Tab keeps to them, F6 goes back to the page. One notification shows at a time: the newest
// replaces the older one, which waits and comes back when the newer goes.
// The bar is dark in every theme; its text and buttons are drawn light on
// it, whatever the theme draws elsewhere.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>

namespace vorn::shell {

// Who showed a notification, so that each source takes back only its own:
// the page's recovery, the tools, the window's own start (a missing bridge,
// a sandbox that can't start), and a question (reload or quit anyway?), a
// source of its own so that the countdown and the figures go on behind it,
// and the running clip downloads.
enum class NoticeSource { page, tools, start, question, clips };

struct NoticeButton {
  std::string label;
  std::function<void()> pressed;
  bool destructive = false;  // drawn as the risky choice
};

struct Notice {
  NoticeSource source = NoticeSource::page;
  std::string text;
  bool progress = false;           // shows a bar: determinate when `fraction` is set
  std::optional<double> fraction{};  // 0 to 1
  std::optional<NoticeButton> button{};
  bool closable = false;           // a close button that hides it
  std::string close_label{};       // the close button's label; empty: "Close"
  std::string detail{};            // a second, smaller line under `text`: the particulars, in full
  std::function<void()> closed{};  // runs when the person closes it
  // The bar's accessible name, what a screen reader says (then the detail)
  // when this state first shows; empty: the text. Said once for each
  // `topic` (empty: the text), so the ticks of one countdown and the
  // figures of one download are said once.
  std::string spoken{};
  std::string topic{};
  std::string progress_name{};  // the progress bar's accessible name
  bool takes_focus = false;     // a question: its close button gets the focus at once
};

// Puts `content` into an overlay that can show notifications over it and
// gives the overlay, which takes the content's place in the window.
GtkWidget* make_notice_area(GtkWidget* content);

// Shows `notice` in the area, replacing whatever showed there. When
// `notice`'s source already has one waiting behind another source's, or a
// question shows, it replaces only what waits, which shows when that goes.
void show_notice(GtkWidget* area, Notice notice);

// Takes back `source`'s notification, shown or waiting.
void hide_notice(GtkWidget* area, NoticeSource source);

// The keyboard: F6 moves the focus between the content and the bar's
// buttons (the close button of a question first); false when the bar shows
// no button. Escape, while a question shows or the focus is on the bar,
// presses the close button; false when it isn't the bar's.
bool toggle_notice_focus(GtkWidget* area);
bool notice_escape(GtkWidget* area);
// Tab and Shift+Tab while the focus is on the bar: to its next or previous
// button, round; false when the focus isn't on the bar.
bool notice_tab(GtkWidget* area, bool backwards);

}  // namespace vorn::shell
