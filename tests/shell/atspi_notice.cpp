#include "atspi_notice.hpp"

#include <atspi/atspi.h>

#include <memory>
#include <mutex>

namespace vorn::test {
namespace {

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

void ensure_atspi() {
  static std::once_flag once;
  std::call_once(once, [] {
    atspi_init();
    atspi_set_timeout(5000, 15000);
  });
}

std::string name_of(AtspiAccessible* node) {
  std::unique_ptr<char, Free> name(atspi_accessible_get_name(node, nullptr));
  return name ? name.get() : "";
}

bool has_state(AtspiAccessible* node, AtspiStateType state) {
  Owned<AtspiStateSet> states(atspi_accessible_get_state_set(node));
  return states && atspi_state_set_contains(states.get(), state);
}

bool showing(AtspiAccessible* node) { return has_state(node, ATSPI_STATE_SHOWING); }

// The notification of the window's widget tree. The web content's own tree
// lies below a document node and is not searched.
Owned<AtspiAccessible> find_notice(AtspiAccessible* node, int depth) {
  const AtspiRole role = atspi_accessible_get_role(node, nullptr);
  if (role == ATSPI_ROLE_NOTIFICATION && name_of(node) == "Notification") {
    g_object_ref(node);
    return Owned<AtspiAccessible>(node);
  }
  if (depth > 8 || role == ATSPI_ROLE_DOCUMENT_WEB || role == ATSPI_ROLE_DOCUMENT_FRAME) return nullptr;
  const int count = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < count; ++i) {
    Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
    if (!child) continue;
    if (auto found = find_notice(child.get(), depth + 1)) return found;
  }
  return nullptr;
}

Owned<AtspiAccessible> notice_of(int pid) {
  ensure_atspi();
  Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  const int apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (int i = 0; i < apps; ++i) {
    Owned<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (!app || static_cast<int>(atspi_accessible_get_process_id(app.get(), nullptr)) != pid) continue;
    if (auto notice = find_notice(app.get(), 0)) return notice;
  }
  return nullptr;
}

Owned<AtspiAccessible> find_document(AtspiAccessible* node, int depth) {
  const AtspiRole role = atspi_accessible_get_role(node, nullptr);
  if (role == ATSPI_ROLE_DOCUMENT_WEB) {
    g_object_ref(node);
    return Owned<AtspiAccessible>(node);
  }
  if (depth > 12) return nullptr;
  const int count = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < count; ++i) {
    Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
    if (!child) continue;
    if (auto found = find_document(child.get(), depth + 1)) return found;
  }
  return nullptr;
}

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

}  // namespace

std::optional<DocumentSeen> read_document(int pid) {
  ensure_atspi();
  Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return std::nullopt;
  const int apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (int i = 0; i < apps; ++i) {
    Owned<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (!app || static_cast<int>(atspi_accessible_get_process_id(app.get(), nullptr)) != pid) continue;
    auto document = find_document(app.get(), 0);
    if (!document) continue;
    DocumentSeen seen{.title = name_of(document.get())};
    collect_text(document.get(), 0, seen.text);
    return seen;
  }
  return std::nullopt;
}

std::optional<NoticeSeen> read_notice(int pid) {
  auto notice = notice_of(pid);
  if (!notice || !showing(notice.get())) return std::nullopt;
  NoticeSeen seen;
  const int count = atspi_accessible_get_child_count(notice.get(), nullptr);
  for (int i = 0; i < count; ++i) {
    Owned<AtspiAccessible> part(atspi_accessible_get_child_at_index(notice.get(), i, nullptr));
    if (!part || !showing(part.get())) continue;
    if (has_state(part.get(), ATSPI_STATE_FOCUSABLE)) seen.focusable = true;
    switch (atspi_accessible_get_role(part.get(), nullptr)) {
      case ATSPI_ROLE_LABEL:
        seen.text = name_of(part.get());
        break;
      case ATSPI_ROLE_PUSH_BUTTON:
        seen.buttons.push_back(name_of(part.get()));
        break;
      case ATSPI_ROLE_PROGRESS_BAR: {
        Owned<AtspiValue> value(atspi_accessible_get_value_iface(part.get()));
        if (value) seen.progress = atspi_value_get_current_value(value.get(), nullptr);
        break;
      }
      default:
        break;
    }
  }
  return seen;
}

bool press_notice_button(int pid, const std::string& label) {
  auto notice = notice_of(pid);
  if (!notice || !showing(notice.get())) return false;
  const int count = atspi_accessible_get_child_count(notice.get(), nullptr);
  for (int i = 0; i < count; ++i) {
    Owned<AtspiAccessible> part(atspi_accessible_get_child_at_index(notice.get(), i, nullptr));
    if (!part || atspi_accessible_get_role(part.get(), nullptr) != ATSPI_ROLE_PUSH_BUTTON || !showing(part.get()) ||
        name_of(part.get()) != label) {
      continue;
    }
    Owned<AtspiAction> action(atspi_accessible_get_action_iface(part.get()));
    return action && atspi_action_do_action(action.get(), 0, nullptr);
  }
  return false;
}

}  // namespace vorn::test
