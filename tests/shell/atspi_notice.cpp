/*
 * Reads another process's user interface through the AT-SPI accessibility bus: what its
 * notification says, where it lies and what its web document contains. It can press the
 * notification's buttons too. Each query starts at the desktop, picks the application by process
 * id and walks its tree afresh, so no node is kept between calls, and a missing or hidden
 * notification gives an empty result or false. AnnouncementLog works by events instead: its
 * listener fills a state object as heard() runs the default main context.
 */
#include "atspi_notice.hpp"

#include <atspi/atspi.h>

#include <memory>
#include <mutex>

namespace vorn::test {
namespace {

// For the GObject references that the AT-SPI getters hand to the caller.
struct Unref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

struct Free {
  void operator()(gpointer memory) const { g_free(memory); }
};

// The one-time setup has to come before any other AT-SPI call, so both the tree queries and the
// log start here. Calls time out after 5000 ms, a limit not enforced during an application's first
// 15000 ms.
void ensure_atspi() {
  static std::once_flag once;
  std::call_once(once, [] {
    atspi_init();
    atspi_set_timeout(5000, 15000);
  });
}

// An empty string stands for a failed read as well as for a node without a name.
std::string name_of(AtspiAccessible* node) {
  std::unique_ptr<char, Free> name(atspi_accessible_get_name(node, nullptr));
  return name ? name.get() : "";
}

// A node whose states can't be read counts as not having the state.
bool has_state(AtspiAccessible* node, AtspiStateType state) {
  Owned<AtspiStateSet> states(atspi_accessible_get_state_set(node));
  return states && atspi_state_set_contains(states.get(), state);
}

bool showing(AtspiAccessible* node) { return has_state(node, ATSPI_STATE_SHOWING); }

// The first node of the tree under `node` (itself included), depth first,
// that is `wanted`; nodes deeper than `max_depth`, and those that `pruned`
// names, are not searched below.
template <class Wanted, class Pruned>
Owned<AtspiAccessible> find_node(AtspiAccessible* node, int depth, int max_depth, const Wanted& wanted,
                                 const Pruned& pruned) {
  // The node is tested before the depth and pruning checks, so a node of a pruned role can still
  // match. With max_depth 8, children of a node at depth 8 are still tested at depth 9, but
  // nothing below them is.
  const AtspiRole role = atspi_accessible_get_role(node, nullptr);
  if (wanted(node, role)) {
    // The node is only borrowed, and the caller's own handle drops its reference on return, so the
    // result needs a reference of its own.
    g_object_ref(node);
    return Owned<AtspiAccessible>(node);
  }
  if (depth > max_depth || pruned(role)) return nullptr;
  const int count = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < count; ++i) {
    Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
    // The tree belongs to a live process, so a child may be gone between the count and this fetch.
    if (!child) continue;
    if (auto found = find_node(child.get(), depth + 1, max_depth, wanted, pruned)) return found;
  }
  return nullptr;
}

// The notification of the window's widget tree. The web content's own tree
// lies below a document node and is not searched.
Owned<AtspiAccessible> find_notice(AtspiAccessible* node) {
  return find_node(
      node, 0, 8,
      [](AtspiAccessible*, AtspiRole role) { return role == ATSPI_ROLE_NOTIFICATION; },
      [](AtspiRole role) { return role == ATSPI_ROLE_DOCUMENT_WEB || role == ATSPI_ROLE_DOCUMENT_FRAME; });
}

// Finds the notification whether or not it is showing; callers check that themselves. An
// application with the right process id but no notification doesn't end the search.
Owned<AtspiAccessible> notice_of(int pid) {
  ensure_atspi();
  Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  const int apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (int i = 0; i < apps; ++i) {
    Owned<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (!app || static_cast<int>(atspi_accessible_get_process_id(app.get(), nullptr)) != pid) continue;
    if (auto notice = find_notice(app.get())) return notice;
  }
  return nullptr;
}

Owned<AtspiAccessible> find_document(AtspiAccessible* node) {
  return find_node(
      node, 0, 12, [](AtspiAccessible*, AtspiRole role) { return role == ATSPI_ROLE_DOCUMENT_WEB; },
      [](AtspiRole) { return false; });
}

// Appends a node's own text before its children's, each piece ending in a newline. The depth check
// comes after the text, so a node at depth 21 still adds its own text but its children are left
// out.
void collect_text(AtspiAccessible* node, int depth, std::string& text) {
  if (Owned<AtspiText> content{atspi_accessible_get_text_iface(node)}) {
    const int length = atspi_text_get_character_count(content.get(), nullptr);
    std::unique_ptr<char, Free> piece(atspi_text_get_text(content.get(), 0, length, nullptr));
    if (piece && *piece.get()) text += std::string(piece.get()) + "\n";
  }
  if (depth > 20) return;
  const int count = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < count; ++i) {
    Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
    if (child) collect_text(child.get(), depth + 1, text);
  }
}

// Every showing part of the notification, depth first: its labels (the
// message, then the detail) sit in a column of their own.
template <class Visit>
void for_each_showing_part(AtspiAccessible* node, Visit& visit, int depth = 0) {
  const int count = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < count; ++i) {
    Owned<AtspiAccessible> part(atspi_accessible_get_child_at_index(node, i, nullptr));
    // A part that isn't showing is skipped with everything below it, even if something there
    // reports itself as showing.
    if (!part || !showing(part.get())) continue;
    visit(part.get());
    // Direct children are visited at depth 0, so the walk reaches four levels below the
    // notification.
    if (depth < 3) for_each_showing_part(part.get(), visit, depth + 1);
  }
}

std::optional<ScreenArea> area_of(AtspiAccessible* node) {
  Owned<AtspiComponent> component(atspi_accessible_get_component_iface(node));
  if (!component) return std::nullopt;
  std::unique_ptr<AtspiRect, Free> rect(atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, nullptr));
  // An area without width or height gives no result, so callers never get a place that has no
  // extent.
  if (!rect || rect->width <= 0 || rect->height <= 0) return std::nullopt;
  return ScreenArea{.x = rect->x, .y = rect->y, .width = rect->width, .height = rect->height};
}

// The showing button of the notification with this label.
Owned<AtspiAccessible> button_of(AtspiAccessible* notice, const std::string& label) {
  Owned<AtspiAccessible> found;
  auto visit = [&](AtspiAccessible* part) {
    // The walk can't be stopped early, so the check on found keeps the first match. The extra
    // reference outlives the walk's own handle on the part.
    if (!found && atspi_accessible_get_role(part, nullptr) == ATSPI_ROLE_PUSH_BUTTON && name_of(part) == label) {
      g_object_ref(part);
      found.reset(part);
    }
  };
  for_each_showing_part(notice, visit);
  return found;
}

}  // namespace

std::optional<DocumentSeen> read_document(int pid) {
  ensure_atspi();
  Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return std::nullopt;
  const int apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (int i = 0; i < apps; ++i) {
    Owned<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (!app || static_cast<int>(atspi_accessible_get_process_id(app.get(), nullptr)) != pid) continue;
    auto document = find_document(app.get());
    if (!document) continue;
    DocumentSeen seen{.title = name_of(document.get())};
    collect_text(document.get(), 0, seen.text);
    return seen;
  }
  return std::nullopt;
}

// Takes one pass over the showing parts and sorts them by role. The fields of parts that aren't
// there keep their defaults.
std::optional<NoticeSeen> read_notice(int pid) {
  auto notice = notice_of(pid);
  if (!notice || !showing(notice.get())) return std::nullopt;
  NoticeSeen seen;
  seen.name = name_of(notice.get());
  {
    std::unique_ptr<char, Free> description(atspi_accessible_get_description(notice.get(), nullptr));
    seen.description = description ? description.get() : "";
  }
  int labels = 0;
  auto visit = [&](AtspiAccessible* part) {
    const bool focusable = has_state(part, ATSPI_STATE_FOCUSABLE);
    if (focusable) seen.focusable = true;
    switch (atspi_accessible_get_role(part, nullptr)) {
      // The first label is the message and any later one overwrites the detail: labels A, B and C
      // would give text A and detail C.
      case ATSPI_ROLE_LABEL:
        (labels++ == 0 ? seen.text : seen.detail) = name_of(part);
        break;
      case ATSPI_ROLE_PUSH_BUTTON:
        seen.buttons.push_back(name_of(part));
        if (focusable) seen.focusable_buttons.push_back(name_of(part));
        if (has_state(part, ATSPI_STATE_FOCUSED)) seen.focused = name_of(part);
        break;
      case ATSPI_ROLE_PROGRESS_BAR: {
        Owned<AtspiValue> value(atspi_accessible_get_value_iface(part));
        if (value) seen.progress = atspi_value_get_current_value(value.get(), nullptr);
        break;
      }
      default:
        break;
    }
  };
  for_each_showing_part(notice.get(), visit);
  return seen;
}

bool press_notice_button(int pid, const std::string& label) {
  auto notice = notice_of(pid);
  if (!notice || !showing(notice.get())) return false;
  auto button = button_of(notice.get(), label);
  if (!button) return false;
  // Runs the button's first action. True means that the call was accepted, not that its effect can
  // be seen yet.
  Owned<AtspiAction> action(atspi_accessible_get_action_iface(button.get()));
  return action && atspi_action_do_action(action.get(), 0, nullptr);
}

// The log owns this, and the listener gets its bare address, so it must outlive the registrations.
struct AnnouncementLog::State {
  int pid = 0;
  AtspiEventListener* listener = nullptr;
  std::vector<std::string> heard;
  // The notification's name as its changes arrived, in order with its
  // showings: read later, the name may have moved on.
  std::optional<std::string> name;
};

namespace {

constexpr const char* showing_event = "object:state-changed:showing";
constexpr const char* name_event = "object:property-change:accessible-name";

void on_notice_event(AtspiEvent* given, void* data) {
  // The callback owns the event it is given; this frees it on every return path.
  const std::unique_ptr<AtspiEvent, void (*)(AtspiEvent*)> event(
      given, [](AtspiEvent* e) { g_boxed_free(ATSPI_TYPE_EVENT, e); });
  auto& state = *static_cast<AnnouncementLog::State*>(data);
  // The registrations aren't limited to one application, so events from other roles and processes
  // are dropped here.
  if (!event->source || atspi_accessible_get_role(event->source, nullptr) != ATSPI_ROLE_NOTIFICATION) return;
  if (static_cast<int>(atspi_accessible_get_process_id(event->source, nullptr)) != state.pid) return;
  const std::string type = event->type ? event->type : "";
  // A name change is only remembered, not logged. An unreadable name is stored as an empty string,
  // which still counts as known below.
  if (type.starts_with("object:property-change:accessible-name")) {
    const char* name = G_VALUE_HOLDS_STRING(&event->any_data) ? g_value_get_string(&event->any_data) : nullptr;
    state.name = name ? name : "";
    return;
  }
  // A detail1 of 1 means the state was set, so hiding adds nothing. If the name changes to A, the
  // notification shows, and the name then changes to B, the log holds just A. The live name is
  // read only when no change has arrived yet.
  if (event->detail1 == 1) state.heard.push_back(state.name ? *state.name : name_of(event->source));
}

}  // namespace

AnnouncementLog::AnnouncementLog(int pid) : state_(new State{.pid = pid}) {
  ensure_atspi();
  state_->listener = atspi_event_listener_new(on_notice_event, state_, nullptr);
  // Names are registered before showings, so that name changes are already followed when the first
  // showing counts.
  atspi_event_listener_register(state_->listener, name_event, nullptr);
  atspi_event_listener_register(state_->listener, showing_event, nullptr);
}

// The listener is deregistered and released before the state goes, because the callback writes
// through that pointer.
AnnouncementLog::~AnnouncementLog() {
  atspi_event_listener_deregister(state_->listener, showing_event, nullptr);
  atspi_event_listener_deregister(state_->listener, name_event, nullptr);
  g_object_unref(state_->listener);
  delete state_;
}

// Handles the events already waiting, without blocking for more, so a caller that expects an
// announcement has to ask again. The result is a copy of everything heard since construction;
// nothing is cleared.
std::vector<std::string> AnnouncementLog::heard() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return state_->heard;
}

std::optional<ScreenArea> notice_area_on_screen(int pid) {
  auto notice = notice_of(pid);
  if (!notice || !showing(notice.get())) return std::nullopt;
  return area_of(notice.get());
}

// The button is looked up anew, so the area is the one at the time of the call. A missing button
// and one without a usable area both give an empty result.
std::optional<ScreenArea> notice_button_on_screen(int pid, const std::string& label) {
  auto notice = notice_of(pid);
  if (!notice || !showing(notice.get())) return std::nullopt;
  auto button = button_of(notice.get(), label);
  return button ? area_of(button.get()) : std::nullopt;
}

}  // namespace vorn::test
