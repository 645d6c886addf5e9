#include "shell/window/notice.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "shell/glib_handles.hpp"

namespace vorn::shell {
namespace {

constexpr const char* bar_key = "vorn-notice-bar";

// The bar is dark in every theme, so everything on it has its own light
// colours. Only the notice's own labels are named: a button's label (which
// GTK makes anew whenever the button's text changes) takes the button's
// colour, so every button reads alike.
constexpr const char* bar_style = R"css(
.vorn-notice {
  background-color: #1f1f26;
  color: #f4f4f5;
  border-radius: 8px;
  padding: 6px 6px 6px 14px;
  box-shadow: 0 2px 8px rgba(0, 0, 0, 0.35);
}
.vorn-notice .vorn-notice-message { color: #f4f4f5; }
.vorn-notice .vorn-notice-detail { color: #c8c8cf; font-size: smaller; }
.vorn-notice button {
  padding: 2px 10px;
  min-height: 0;
  color: #f4f4f5;
  background-color: #3a3a46;
  background-image: none;
  border: 1px solid #5e5e6b;
  border-radius: 5px;
  box-shadow: none;
  text-shadow: none;
  -gtk-icon-shadow: none;
}
.vorn-notice button:hover { background-color: #4a4a58; }
.vorn-notice button:active { background-color: #2d2d37; }
.vorn-notice button.destructive-action { background-color: #c01c28; border-color: #ed6a73; }
.vorn-notice button.destructive-action:hover { background-color: #d4313d; }
.vorn-notice button.destructive-action:active { background-color: #a51d2d; }
.vorn-notice button:focus {
  border-color: #ffffff;
  outline-color: #8cc4ff;
  outline-style: solid;
  outline-width: 2px;
  outline-offset: 1px;
}
.vorn-notice button label { color: #f4f4f5; text-shadow: none; }
.vorn-notice progressbar { min-width: 160px; }
.vorn-notice progressbar trough, .vorn-notice progressbar progress { min-height: 6px; }
)css";

// The widgets of one area's bar. Lives as long as the area.
struct NoticeBar {
  GtkWidget* content = nullptr;  // where the focus goes back to
  GtkWidget* box = nullptr;
  GtkWidget* label = nullptr;
  GtkWidget* detail = nullptr;
  GtkWidget* progress = nullptr;
  GtkWidget* button = nullptr;
  GtkWidget* close = nullptr;
  std::optional<NoticeSource> shown;
  std::function<void()> pressed;
  // Each source's latest notification, shown or waiting behind another's.
  std::optional<Notice> held[5];  // one for each NoticeSource
  // What a screen reader was last told, so that each state is said once.
  std::optional<NoticeSource> announced_source;
  std::string announced_topic;
  GdkRectangle drawn{};  // where the bar was last drawn, in the area's coordinates

  std::optional<Notice>& held_by(NoticeSource source) { return held[static_cast<int>(source)]; }
};

NoticeBar* bar_of(GtkWidget* area) { return static_cast<NoticeBar*>(g_object_get_data(G_OBJECT(area), bar_key)); }

// A button that takes the keyboard focus from the keyboard (F6, Tab) but
// not from a click: clicking it leaves the focus in the page.
GtkWidget* bar_button(const char* label) {
  GtkWidget* button = gtk_button_new_with_label(label);
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  gtk_widget_set_can_focus(button, TRUE);
  gtk_widget_set_focus_on_click(button, FALSE);
  return button;
}

GtkWidget* focus_of(NoticeBar& bar) {
  GtkWidget* top = gtk_widget_get_toplevel(bar.box);
  return GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr;
}

bool focus_on_bar(NoticeBar& bar) {
  GtkWidget* focus = focus_of(bar);
  return focus && (focus == bar.button || focus == bar.close);
}

// The buttons that show, in the bar's order.
std::vector<GtkWidget*> showing_buttons(NoticeBar& bar) {
  std::vector<GtkWidget*> buttons;
  if (!gtk_widget_get_visible(bar.box)) return buttons;
  for (GtkWidget* button : {bar.button, bar.close}) {
    if (gtk_widget_get_visible(button)) buttons.push_back(button);
  }
  return buttons;
}

// Keyboard focus, with its ring drawn: GTK draws it only once the window
// knows the keyboard is in use.
void focus_button(GtkWidget* button) {
  GtkWidget* top = gtk_widget_get_toplevel(button);
  if (GTK_IS_WINDOW(top)) gtk_window_set_focus_visible(GTK_WINDOW(top), TRUE);
  gtk_widget_grab_focus(button);
}

// The area the bar's box shadow reaches beyond its allocation.
constexpr int shadow_reach = 24;

// Without a compositor nothing else repaints what the bar covered when it
// shrinks, moves or goes: the overlay (the page under it included) draws it
// again.
void redraw_where_drawn(NoticeBar& bar) {
  if (bar.drawn.width <= 0 || bar.drawn.height <= 0) return;
  GtkWidget* area = gtk_widget_get_parent(bar.box);
  if (!area) return;
  gtk_widget_queue_draw_area(area, bar.drawn.x - shadow_reach, bar.drawn.y - shadow_reach,
                             bar.drawn.width + 2 * shadow_reach, bar.drawn.height + 2 * shadow_reach);
}

// The overlay gives the bar a window of its own, so its allocation is no
// place in the area: that comes from translating its corner.
void on_bar_allocated(GtkWidget* box, GdkRectangle* allocation, gpointer data) {
  auto& bar = *static_cast<NoticeBar*>(data);
  GtkWidget* area = gtk_widget_get_parent(box);
  int x = 0, y = 0;
  if (!area || !gtk_widget_translate_coordinates(box, area, 0, 0, &x, &y)) return;
  const GdkRectangle now{.x = x, .y = y, .width = allocation->width, .height = allocation->height};
  if (now.x == bar.drawn.x && now.y == bar.drawn.y && now.width == bar.drawn.width && now.height == bar.drawn.height) {
    return;
  }
  redraw_where_drawn(bar);
  bar.drawn = now;
}

void display(NoticeBar& bar, const Notice& notice) {
  gtk_label_set_text(GTK_LABEL(bar.label), notice.text.c_str());
  gtk_widget_show(bar.label);
  gtk_label_set_text(GTK_LABEL(bar.detail), notice.detail.c_str());
  gtk_widget_set_visible(bar.detail, !notice.detail.empty());
  if (notice.progress) {
    if (notice.fraction) {
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar.progress), std::clamp(*notice.fraction, 0.0, 1.0));
    } else {
      gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar.progress));
    }
    gtk_widget_show(bar.progress);
  } else {
    gtk_widget_hide(bar.progress);
  }
  AtkObject* progress_accessible = gtk_widget_get_accessible(bar.progress);
  if (progress_accessible) {
    atk_object_set_name(progress_accessible,
                        notice.progress_name.empty() ? notice.text.c_str() : notice.progress_name.c_str());
  }
  GtkStyleContext* button_style = gtk_widget_get_style_context(bar.button);
  if (notice.button) {
    gtk_button_set_label(GTK_BUTTON(bar.button), notice.button->label.c_str());
    bar.pressed = notice.button->pressed;
    if (notice.button->destructive) {
      gtk_style_context_add_class(button_style, GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
    } else {
      gtk_style_context_remove_class(button_style, GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
    }
    gtk_widget_show(bar.button);
  } else {
    bar.pressed = nullptr;
    gtk_widget_hide(bar.button);
  }
  gtk_button_set_label(GTK_BUTTON(bar.close), notice.close_label.empty() ? "Close" : notice.close_label.c_str());
  gtk_widget_set_visible(bar.close, notice.closable);
  // Hiding the focused button would leave the focus nowhere.
  if (GtkWidget* focus = focus_of(bar); (focus == bar.button || focus == bar.close) && !gtk_widget_get_visible(focus)) {
    gtk_widget_grab_focus(bar.content);
  }
  bar.shown = notice.source;

  // Screen readers say a notification (its name, then its description) as
  // it starts showing; a new state of a bar that shows already is said the
  // same way, once.
  AtkObject* accessible = gtk_widget_get_accessible(bar.box);
  atk_object_set_name(accessible, notice.spoken.empty() ? notice.text.c_str() : notice.spoken.c_str());
  atk_object_set_description(accessible, notice.detail.c_str());
  const bool was_showing = gtk_widget_get_mapped(bar.box);
  redraw_where_drawn(bar);
  gtk_widget_show(bar.box);
  const std::string& topic = notice.topic.empty() ? notice.text : notice.topic;
  if (bar.announced_source != notice.source || bar.announced_topic != topic) {
    bar.announced_source = notice.source;
    bar.announced_topic = topic;
    if (was_showing) atk_object_notify_state_change(accessible, ATK_STATE_SHOWING, TRUE);
  }
  if (notice.takes_focus && notice.closable) focus_button(bar.close);
}

// Drops `source`'s notification; when it was the one showing, another
// source's waiting one comes back, or the bar goes.
// The focus, when it was on the bar, goes back to the content.
void drop(NoticeBar& bar, NoticeSource source) {
  bar.held_by(source).reset();
  if (bar.shown != source) return;
  if (focus_on_bar(bar)) gtk_widget_grab_focus(bar.content);
  for (const auto& waiting : bar.held) {
    if (waiting) return display(bar, *waiting);
  }
  redraw_where_drawn(bar);
  gtk_widget_hide(bar.box);
  bar.shown.reset();
  bar.pressed = nullptr;
  bar.announced_source.reset();
  bar.announced_topic.clear();
  AtkObject* accessible = gtk_widget_get_accessible(bar.box);
  atk_object_set_name(accessible, "");
  atk_object_set_description(accessible, "");
}

void on_button_clicked(GtkButton*, gpointer data) {
  auto& bar = *static_cast<NoticeBar*>(data);
  if (!bar.shown) return;
  // The action may show the next notification itself, so it runs last.
  auto pressed = std::exchange(bar.pressed, nullptr);
  drop(bar, *bar.shown);
  if (pressed) pressed();
}

void on_close_clicked(GtkButton*, gpointer data) {
  auto& bar = *static_cast<NoticeBar*>(data);
  if (!bar.shown) return;
  auto& held = bar.held_by(*bar.shown);
  auto closed = held ? std::move(held->closed) : nullptr;
  drop(bar, *bar.shown);
  if (closed) closed();
}

// For the whole screen, so that widgets made later (a button's new label)
// get it too; its rules reach nothing outside a notice bar.
void add_bar_style() {
  static const bool added = [] {
    GtkCssProvider* provider = gtk_css_provider_new();  // kept for the process
    gtk_css_provider_load_from_data(provider, bar_style, -1, nullptr);
    if (GdkScreen* screen = gdk_screen_get_default()) {
      gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    return true;
  }();
  (void)added;
}

GtkWidget* notice_label(const char* style_class) {
  GtkWidget* label = gtk_label_new("");
  gtk_style_context_add_class(gtk_widget_get_style_context(label), style_class);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

}  // namespace

GtkWidget* make_notice_area(GtkWidget* content) {
  GtkWidget* area = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(area), content);

  auto* bar = new NoticeBar();
  bar->content = content;
  bar->box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  gtk_style_context_add_class(gtk_widget_get_style_context(bar->box), "vorn-notice");
  gtk_widget_set_halign(bar->box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(bar->box, GTK_ALIGN_END);
  gtk_widget_set_margin_bottom(bar->box, 12);
  gtk_widget_set_margin_start(bar->box, 12);
  gtk_widget_set_margin_end(bar->box, 12);
  // The message, and under it the particulars, which may be long (an address).
  GtkWidget* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_valign(text, GTK_ALIGN_CENTER);
  bar->label = notice_label("vorn-notice-message");
  bar->detail = notice_label("vorn-notice-detail");
  // The detail may break anywhere (a long address). Such a label asks for
  // hardly any width and then for great height, and the overlay takes the
  // clicks over all the room its child asks for, the page's above the bar
  // included; so it asks for a sensible width.
  gtk_label_set_line_wrap_mode(GTK_LABEL(bar->detail), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_width_chars(GTK_LABEL(bar->detail), 50);
  gtk_label_set_max_width_chars(GTK_LABEL(bar->detail), 70);
  gtk_box_pack_start(GTK_BOX(text), bar->label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(text), bar->detail, FALSE, FALSE, 0);
  gtk_widget_show(text);
  bar->progress = gtk_progress_bar_new();
  gtk_widget_set_valign(bar->progress, GTK_ALIGN_CENTER);
  bar->button = bar_button("");
  bar->close = bar_button("Close");
  for (GtkWidget* part : {text, bar->progress, bar->button, bar->close}) {
    gtk_box_pack_start(GTK_BOX(bar->box), part, FALSE, FALSE, 0);
  }
  g_signal_connect(bar->button, "clicked", G_CALLBACK(on_button_clicked), bar);
  g_signal_connect(bar->close, "clicked", G_CALLBACK(on_close_clicked), bar);
  g_signal_connect(bar->box, "size-allocate", G_CALLBACK(on_bar_allocated), bar);
  add_bar_style();

  // Read out as a notification by assistive technologies: its name is the
  // message, its description the detail.
  // The labels only show what the name and description say: related to
  // the bar, a screen reader doesn't read them again after those.
  AtkObject* accessible = gtk_widget_get_accessible(bar->box);
  atk_object_set_role(accessible, ATK_ROLE_NOTIFICATION);
  atk_object_add_relationship(gtk_widget_get_accessible(bar->label), ATK_RELATION_LABEL_FOR, accessible);
  atk_object_add_relationship(gtk_widget_get_accessible(bar->detail), ATK_RELATION_DESCRIPTION_FOR, accessible);

  gtk_overlay_add_overlay(GTK_OVERLAY(area), bar->box);
  gtk_widget_set_no_show_all(bar->box, TRUE);  // hidden until there is something to say
  g_object_set_data_full(G_OBJECT(area), bar_key, bar, [](gpointer data) { delete static_cast<NoticeBar*>(data); });
  return area;
}

void show_notice(GtkWidget* area, Notice notice) {
  NoticeBar* bar = bar_of(area);
  if (!bar) return;
  // A new notification takes the bar; the next state of one that waits
  // behind the other source's (a countdown's tick, a download's next
  // figure) only replaces what waits, so the two never take turns.
  // A question keeps the bar until it is answered or withdrawn: the others
  // wait behind it.
  std::optional<Notice>& held = bar->held_by(notice.source);
  const bool other_shown = bar->shown && *bar->shown != notice.source;
  const bool waiting = other_shown && (held || *bar->shown == NoticeSource::question);
  held = std::move(notice);
  if (!waiting) display(*bar, *held);
}

void hide_notice(GtkWidget* area, NoticeSource source) {
  if (NoticeBar* bar = bar_of(area)) drop(*bar, source);
}

bool toggle_notice_focus(GtkWidget* area) {
  NoticeBar* bar = bar_of(area);
  if (!bar) return false;
  if (focus_on_bar(*bar)) {
    gtk_widget_grab_focus(bar->content);
    return true;
  }
  const auto buttons = showing_buttons(*bar);
  if (buttons.empty()) return false;
  focus_button(bar->shown == NoticeSource::question && gtk_widget_get_visible(bar->close) ? bar->close
                                                                                           : buttons.front());
  return true;
}

bool notice_escape(GtkWidget* area) {
  NoticeBar* bar = bar_of(area);
  if (!bar || !gtk_widget_get_visible(bar->box) || !gtk_widget_get_visible(bar->close)) return false;
  if (bar->shown != NoticeSource::question && !focus_on_bar(*bar)) return false;
  on_close_clicked(GTK_BUTTON(bar->close), bar);
  return true;
}

bool notice_tab(GtkWidget* area, bool backwards) {
  NoticeBar* bar = bar_of(area);
  if (!bar || !focus_on_bar(*bar)) return false;
  const auto buttons = showing_buttons(*bar);
  if (buttons.empty()) return false;
  const auto at = std::find(buttons.begin(), buttons.end(), focus_of(*bar));
  const std::size_t index = at == buttons.end() ? 0 : static_cast<std::size_t>(at - buttons.begin());
  const std::size_t count = buttons.size();
  focus_button(buttons[(index + (backwards ? count - 1 : 1)) % count]);
  return true;
}

}  // namespace vorn::shell
