#include "shell/progress_relay.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/clip_progress.hpp"
#include "runtime/runtime.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/window/main_window.hpp"
#include "shell/window/notice.hpp"
#include "tools/install.hpp"
#include "tools/progress.hpp"
#include "tools/tool_set.hpp"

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
  // Try again started a pass that hasn't said how it ended.
  bool trying_again = false;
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

json figure_event(const std::string& tool, std::uint64_t received, std::optional<std::uint64_t> total,
                  std::size_t step, std::size_t steps) {
  return json{{"tool", tool},
              {"received", received},
              {"total", total ? json(*total) : json(nullptr)},
              {"step", step},
              {"steps", steps}};
}

// One download of a pass is one state for a screen reader: said once, as
// it starts, however many figures follow.
std::string step_topic(const std::string& tool, std::size_t step) {
  return "tools " + std::to_string(step) + " " + tool;
}

// Before the first byte: the step's words and a pulsing bar. Nothing goes
// to the page (its events are the figures), but a document that starts
// listening now hears this pass, at nought.
void show_connecting(const std::string& tool, std::size_t step, std::size_t steps, const std::string& host) {
  ToolsRelay& state = relay();
  stop_ready_timer();
  if (state.area) {
    std::string text = "Downloading video tools";
    if (steps > 0) text += " (" + std::to_string(step) + " of " + std::to_string(steps) + ": " + tool + ")";
    text += host.empty() ? "…" : "… connecting to " + host;
    show_notice(state.area, Notice{.source = NoticeSource::tools,
                                   .text = text,
                                   .progress = true,
                                   .spoken = tools_progress_words(tool, step, steps, 0, std::nullopt, host),
                                   .topic = step_topic(tool, step),
                                   .progress_name = tools_progress_words(tool, step, steps, 0, std::nullopt, {})});
  }
  state.latest = figure_event(tool, 0, std::nullopt, step, steps);
}

void show_failure(const std::string& error) {
  ToolsRelay& state = relay();
  stop_ready_timer();
  if (state.area) {
    show_notice(state.area, Notice{.source = NoticeSource::tools,
                                   .text = failed_text,
                                   .button = NoticeButton{.label = "Try again", .pressed = try_tools_again},
                                   .closable = true,
                                   .detail = error});
  }
  state.latest = json{{"error", error}};
  emit_program_event("tools-progress", *state.latest);
}

void show_tools_progress(const ToolsProgress& progress) {
  ToolsRelay& state = relay();
  stop_ready_timer();
  switch (progress.stage) {
    case ToolsProgress::Stage::connecting:
      show_connecting(progress.tool, progress.step, progress.steps, progress.host);
      break;
    case ToolsProgress::Stage::downloading: {
      std::optional<double> fraction;
      if (progress.total && *progress.total > 0) {
        fraction = static_cast<double>(progress.received) / static_cast<double>(*progress.total);
      }
      if (state.area) {
        const std::string words = tools_progress_words(progress.tool, progress.step, progress.steps,
                                                       progress.received, progress.total, {});
        show_notice(state.area,
                    Notice{.source = NoticeSource::tools,
                           .text = tools_progress_text(progress.tool, progress.step, progress.steps, progress.received,
                                                       progress.total),
                           .progress = true,
                           .fraction = fraction,
                           .spoken = words,
                           .topic = step_topic(progress.tool, progress.step),
                           .progress_name = words});
      }
      state.latest = figure_event(progress.tool, progress.received, progress.total, progress.step, progress.steps);
      emit_program_event("tools-progress", *state.latest);
      break;
    }
    case ToolsProgress::Stage::done:
      state.trying_again = false;
      state.latest.reset();
      show_ready();
      emit_program_event("tools-progress", json{{"done", true}});
      break;
    case ToolsProgress::Stage::failed:
      state.trying_again = false;
      show_failure(progress.error);
      break;
  }
}

// A new pass, as the start-up maintenance runs it: ensure_tools, under the
// install lock. Its figures and its end reach the window and the page like
// any pass's. Tools found current without a pass (another vorn installed
// them meanwhile) end the failure too, and a check that failed before any
// pass began says so.
Task<void> run_tools_again(AppHandle app) {
  auto outcome = co_await ensure_tools(app);
  std::optional<std::string> error;
  if (!outcome) error = outcome.error();
  on_ui_thread([error] {
    if (!std::exchange(relay().trying_again, false)) return;  // the pass said how it went
    if (error) return show_failure(*error);
    relay().latest.reset();
    show_ready();
    emit_program_event("tools-progress", json{{"done", true}});
  });
}

// The bar shows at once that a pass runs, at its first step, and a
// document that starts listening hears that pass, not the failure.
void try_tools_again() {
  ToolsRelay& state = relay();
  if (!state.app) return;
  state.trying_again = true;
  const auto tools = pinned_tool_set();
  if (!tools.empty()) show_connecting(tools.front().name, 1, tools.size(), {});
  spawn_detached(state.app->executor, run_tools_again(*state.app));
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

// A call that has run this long without a listening page shows in the bar.
constexpr auto clip_bar_after = std::chrono::seconds(2);
constexpr std::size_t clip_bar_lines = 3;

// A running yt_window call as the relay last heard of it. UI thread only.
struct RunningClip {
  ClipProgress latest;
  json payload;  // its latest figure, as its document hears it
  Clock::time_point since;  // its first figure
};

struct ClipRelay {
  std::map<std::uint64_t, RunningClip> running;  // by the bridge's call number, so in the calls' order
  bool shown = false;  // the clips' notification is up or waits behind another
};

ClipRelay& clip_relay() {
  static auto* const state = new ClipRelay();  // used by idle sources until the process ends
  return *state;
}

// Whether the person should see the call: it has run a while and no page
// of its window follows it. While it waits for an installation pass, the
// pass's own bar says more.
bool wants_clip_bar(std::uint64_t call, const RunningClip& clip, Clock::time_point now) {
  if (now - clip.since < clip_bar_after || clip.latest.stage == ClipStage::tools) return false;
  const auto window = caller_window(call);
  return window && !window_listens(*window, "clip-progress");
}

// A stage as the bar's accessible name says it.
std::string_view clip_stage_words(ClipStage stage) {
  switch (stage) {
    case ClipStage::tools: return "waiting for the video tools";
    case ClipStage::probe: return "asking YouTube";
    case ClipStage::download: return "downloading";
    case ClipStage::finishing: return "finishing";
  }
  return "downloading";
}

void update_clip_bar() {
  ClipRelay& state = clip_relay();
  if (!relay().area) return;
  const auto now = Clock::now();
  std::vector<const ClipProgress*> shown;
  for (const auto& [call, clip] : state.running) {
    if (wants_clip_bar(call, clip, now)) shown.push_back(&clip.latest);
  }
  if (shown.empty()) {
    if (state.shown) hide_notice(relay().area, NoticeSource::clips);
    state.shown = false;
    return;
  }
  std::string text;
  double done = 0, total = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const ClipProgress& clip = *shown[i];
    const double length = clip.total.value_or(clip.call.end - clip.call.start);
    done += clip.done.value_or(0);
    total += length;
    if (i < clip_bar_lines) text += (i ? "\n" : "") + clip_bar_text(clip.done.value_or(0), length);
  }
  if (shown.size() > clip_bar_lines) text += "\nand " + std::to_string(shown.size() - clip_bar_lines) + " more";
  // A screen reader hears the clips' stages as they change, never each figure.
  std::string words = shown.size() == 1 ? "Fetching a clip: " : "Fetching " + std::to_string(shown.size()) + " clips: ";
  std::string topic = "clips";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    words += (i ? ", " : "") + std::string(clip_stage_words(shown[i]->stage));
    topic += " " + std::string(clip_stage_name(shown[i]->stage));
  }
  show_notice(relay().area, Notice{.source = NoticeSource::clips,
                                   .text = text,
                                   .progress = true,
                                   .fraction = total > 0 ? std::optional<double>(done / total) : std::nullopt,
                                   .spoken = words,
                                   .topic = topic,
                                   .progress_name = "Clip progress"});
  state.shown = true;
}

void show_clip_progress(const ClipProgress& progress) {
  ClipRelay& state = clip_relay();
  if (progress.last) {
    state.running.erase(progress.call.id);
    update_clip_bar();
    return;
  }
  auto [at, first] = state.running.try_emplace(progress.call.id);
  RunningClip& clip = at->second;
  if (first) {
    clip.since = Clock::now();
    // A call that sends no figure for a while (a long probe) still shows
    // once its time has come.
    g_timeout_add(static_cast<guint>(std::chrono::milliseconds(clip_bar_after).count()) + 50, [](gpointer) {
      update_clip_bar();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  clip.latest = progress;
  clip.payload = clip_progress_payload(progress);
  emit_to_caller(progress.call.id, "clip-progress", clip.payload);
  update_clip_bar();
}

// "0:12": minutes and whole seconds.
std::string clock_text(double seconds) {
  const auto whole = static_cast<long>(std::floor(std::max(0.0, seconds)));
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

}  // namespace

std::string tools_progress_words(const std::string& tool, std::size_t step, std::size_t steps,
                                 std::uint64_t received, std::optional<std::uint64_t> total, const std::string& host) {
  std::string words = "Downloading video tools";
  if (steps > 0) words += ", " + std::to_string(step) + " of " + std::to_string(steps) + ": " + tool;
  if (!host.empty()) return words + ", connecting to " + host;
  if (received == 0 && !total) return words + ", starting";
  if (total && *total > 0) {
    const auto percent = static_cast<unsigned>(std::min<std::uint64_t>(received, *total) * 100 / *total);
    return words + ", " + std::to_string(percent) + " percent";
  }
  return words + ", " + megabytes(received) + " megabytes";
}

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

std::string clip_bar_text(double done, double total) {
  return "Fetching a clip… " + clock_text(done) + " of " + clock_text(total);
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
