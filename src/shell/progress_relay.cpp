#include "shell/progress_relay.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "clips/clip_progress.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/window/main_window.hpp"
#include "shell/window/notice.hpp"
#include "tools/progress.hpp"

namespace vorn::shell {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// At most about five figures a second reach the window and the page.
constexpr auto tools_figure_interval = std::chrono::milliseconds(200);

// The notification area of the main window; null once it is gone. UI thread only.
GtkWidget* relay_area = nullptr;

std::string megabytes(std::uint64_t bytes) {
  const double value = static_cast<double>(bytes) / 1e6;
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.1f" : "%.0f", value < 10 ? value : std::floor(value));
  return text;
}

// Runs `work` on the UI thread, in the order of the calls. Always queued
// for the main loop: after the loop has stopped, a transfer thread must not
// take the main context and touch the window itself.
template <class F>
void on_ui_thread(F work) {
  auto* owned = new F(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<F*>(data); });
}

void show_tools_progress(const ToolsProgress& progress) {
  switch (progress.stage) {
    case ToolsProgress::Stage::downloading: {
      std::optional<double> fraction;
      if (progress.total && *progress.total > 0) {
        fraction = static_cast<double>(progress.received) / static_cast<double>(*progress.total);
      }
      if (relay_area) {
        show_notice(relay_area, Notice{.source = NoticeSource::tools,
                                       .text = tools_progress_text(progress.received, progress.total),
                                       .progress = true,
                                       .fraction = fraction});
      }
      emit_program_event("tools-progress",
                         json{{"tool", progress.tool},
                              {"received", progress.received},
                              {"total", progress.total ? json(*progress.total) : json(nullptr)}});
      break;
    }
    case ToolsProgress::Stage::done:
      if (relay_area) hide_notice(relay_area, NoticeSource::tools);
      emit_program_event("tools-progress", json{{"done", true}});
      break;
    case ToolsProgress::Stage::failed:
      if (relay_area) {
        show_notice(relay_area, Notice{.source = NoticeSource::tools, .text = progress.error, .closable = true});
      }
      emit_program_event("tools-progress", json{{"error", progress.error}});
      break;
  }
}

// Thins the figures of a pass out to the interval; the first and last
// figure of each download, and how the pass ended, always pass.
struct ToolsThrottle {
  std::mutex mutex;
  std::string tool;
  Clock::time_point last_sent{};

  bool admit(const ToolsProgress& progress) {
    if (progress.stage != ToolsProgress::Stage::downloading) return true;
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    const bool first = progress.tool != tool;
    const bool last = progress.total && progress.received >= *progress.total;
    if (!first && !last && now - last_sent < tools_figure_interval) return false;
    tool = progress.tool;
    last_sent = now;
    return true;
  }
};

}  // namespace

std::string tools_progress_text(std::uint64_t received, std::optional<std::uint64_t> total) {
  std::string text = "Preparing video tools… " + megabytes(received);
  if (total) text += " of " + megabytes(*total);
  return text + " MB";
}

void relay_progress(GtkWindow* main_window) {
  relay_area = notice_area_of(main_window);
  g_signal_connect(main_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { relay_area = nullptr; }), nullptr);

  auto throttle = std::make_shared<ToolsThrottle>();
  observe_tools_progress([throttle](const ToolsProgress& progress) {
    if (!throttle->admit(progress)) return;
    on_ui_thread([progress] { show_tools_progress(progress); });
  });
  observe_clip_progress([](const ClipProgress& progress) {
    on_ui_thread([progress] {
      emit_program_event("clip-progress",
                         json{{"videoId", progress.video_id}, {"attempt", progress.attempt}, {"bytes", progress.bytes}});
    });
  });
}

}  // namespace vorn::shell
