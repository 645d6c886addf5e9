#include "shell/progress_relay.hpp"

#include <chrono>
#include <map>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "clips/clip_progress.hpp"
#include "runtime/runtime.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/window/main_window.hpp"
#include "shell/window/notice.hpp"
#include "tools/install.hpp"
#include "tools/progress.hpp"

namespace vorn::shell {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// At most about five figures a second reach the window and the page.
constexpr auto tools_figure_interval = std::chrono::milliseconds(200);

// A pass that went well says so for this long, then the bar goes.
constexpr guint ready_shown_ms = 3000;

constexpr const char* ready_text = "Video tools ready";
constexpr const char* failed_text = "Couldn't download the video tools.";

// What the relay keeps between figures. UI thread only.
struct ToolsRelay {
  GtkWidget* area = nullptr;  // the main window's notification area; null once it is gone
  std::optional<AppHandle> app;
  // What a document that starts listening hears first: the running pass's
  // latest figure, or how the last pass failed; nothing after a pass that
  // went well, or before any pass.
  std::optional<json> latest;
  guint ready_timer = 0;  // hides "Video tools ready"
};

ToolsRelay& relay() {
  static auto* const state = new ToolsRelay();  // used by idle sources until the process ends
  return *state;
}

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

void stop_ready_timer() {
  if (relay().ready_timer != 0) g_source_remove(relay().ready_timer);
  relay().ready_timer = 0;
}

void show_ready() {
  ToolsRelay& state = relay();
  stop_ready_timer();
  if (!state.area) return;
  show_notice(state.area, Notice{.source = NoticeSource::tools, .text = ready_text});
  state.ready_timer = g_timeout_add(ready_shown_ms, [](gpointer) {
    relay().ready_timer = 0;
    if (relay().area) hide_notice(relay().area, NoticeSource::tools);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void try_tools_again();

void show_tools_progress(const ToolsProgress& progress) {
  ToolsRelay& state = relay();
  stop_ready_timer();
  switch (progress.stage) {
    case ToolsProgress::Stage::downloading: {
      std::optional<double> fraction;
      if (progress.total && *progress.total > 0) {
        fraction = static_cast<double>(progress.received) / static_cast<double>(*progress.total);
      }
      if (state.area) {
        show_notice(state.area,
                    Notice{.source = NoticeSource::tools,
                           .text = tools_progress_text(progress.tool, progress.step, progress.steps, progress.received,
                                                       progress.total),
                           .progress = true,
                           .fraction = fraction});
      }
      state.latest = json{{"tool", progress.tool},
                          {"received", progress.received},
                          {"total", progress.total ? json(*progress.total) : json(nullptr)},
                          {"step", progress.step},
                          {"steps", progress.steps}};
      emit_program_event("tools-progress", *state.latest);
      break;
    }
    case ToolsProgress::Stage::done:
      state.latest.reset();
      show_ready();
      emit_program_event("tools-progress", json{{"done", true}});
      break;
    case ToolsProgress::Stage::failed:
      if (state.area) {
        show_notice(state.area, Notice{.source = NoticeSource::tools,
                                       .text = failed_text,
                                       .button = NoticeButton{.label = "Try again", .pressed = try_tools_again},
                                       .closable = true,
                                       .detail = progress.error});
      }
      state.latest = json{{"error", progress.error}};
      emit_program_event("tools-progress", *state.latest);
      break;
  }
}

// A new pass, as the start-up maintenance runs it: ensure_tools, under the
// install lock. Its figures and its end reach the window and the page like
// any pass's. Tools found current without a pass (another vorn installed
// them meanwhile) end the failure too.
Task<void> run_tools_again(AppHandle app) {
  auto outcome = co_await ensure_tools(app);
  if (!outcome) co_return;
  on_ui_thread([] {
    if (!relay().latest || !relay().latest->contains("error")) return;  // the pass said how it went
    relay().latest.reset();
    show_ready();
    emit_program_event("tools-progress", json{{"done", true}});
  });
}

void try_tools_again() {
  if (relay().app) spawn_detached(relay().app->executor, run_tools_again(*relay().app));
}

// Thins the figures of a pass out to the interval; the first and last
// figure of each download, and how the pass ended, always pass.
struct ToolsThrottle {
  std::mutex mutex;
  std::string tool;
  Clock::time_point last_sent{};

  bool admit(const ToolsProgress& progress) {
    std::lock_guard lock(mutex);
    if (progress.stage != ToolsProgress::Stage::downloading) {
      tool.clear();  // the next pass's first figure passes too
      return true;
    }
    const auto now = Clock::now();
    const bool first = progress.tool != tool;
    const bool last = progress.total && progress.received >= *progress.total;
    if (!first && !last && now - last_sent < tools_figure_interval) return false;
    tool = progress.tool;
    last_sent = now;
    return true;
  }
};

// A running yt_window call as the relay last heard of it. UI thread only.
struct RunningClip {
  json payload;  // its latest figure, as its document hears it
};

struct ClipRelay {
  std::map<std::uint64_t, RunningClip> running;  // by the bridge's call number
};

ClipRelay& clip_relay() {
  static auto* const state = new ClipRelay();  // used by idle sources until the process ends
  return *state;
}

void show_clip_progress(const ClipProgress& progress) {
  ClipRelay& state = clip_relay();
  if (progress.last) {
    state.running.erase(progress.call.id);
    return;
  }
  RunningClip& clip = state.running[progress.call.id];
  clip.payload = clip_progress_payload(progress);
  emit_to_caller(progress.call.id, "clip-progress", clip.payload);
}

}  // namespace

json clip_progress_payload(const ClipProgress& progress) {
  json payload{{"videoId", progress.video_id},
               {"attempt", progress.attempt},
               {"bytes", progress.bytes},
               {"url", progress.call.url},
               {"start", progress.call.start},
               {"end", progress.call.end},
               {"stage", std::string(clip_stage_name(progress.stage))}};
  if (progress.done && progress.total) {
    payload["done"] = *progress.done;
    payload["total"] = *progress.total;
  }
  return payload;
}

std::string tools_progress_text(const std::string& tool, std::size_t step, std::size_t steps, std::uint64_t received,
                                std::optional<std::uint64_t> total) {
  std::string text = "Downloading video tools";
  if (steps > 0) text += " (" + std::to_string(step) + " of " + std::to_string(steps) + ": " + tool + ")";
  text += "… " + megabytes(received);
  if (total) text += " of " + megabytes(*total);
  return text + " MB";
}

void relay_progress(GtkWindow* main_window, const AppHandle& app) {
  relay().area = notice_area_of(main_window);
  relay().app = app;
  g_signal_connect(main_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
    stop_ready_timer();
    relay().area = nullptr;
  }), nullptr);
  tell_listeners_on_arrival("tools-progress", [] { return relay().latest; });

  auto throttle = std::make_shared<ToolsThrottle>();
  observe_tools_progress([throttle](const ToolsProgress& progress) {
    if (!throttle->admit(progress)) return;
    on_ui_thread([progress] { show_tools_progress(progress); });
  });
  tell_callers_on_arrival("clip-progress", [](std::uint64_t call) -> std::optional<json> {
    auto found = clip_relay().running.find(call);
    if (found == clip_relay().running.end() || found->second.payload.is_null()) return std::nullopt;
    return found->second.payload;
  });
  observe_clip_progress([](const ClipProgress& progress) {
    if (progress.call.id == 0) return;  // a download no page call asked for
    on_ui_thread([progress] { show_clip_progress(progress); });
  });
}

}  // namespace vorn::shell
