#include "shell/window/recovery.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "build_config.hpp"
#include "shell/glib_handles.hpp"
#include "shell/window/navigation.hpp"
#include "shell/window/notice.hpp"
#include "shell/window/window_load.hpp"
#include "shell/window/unreachable_view.hpp"
#include "url/url.hpp"

namespace vorn::shell {
namespace {

using Clock = std::chrono::steady_clock;

// A web process that ends again this soon after the last automatic reload
// is not reloaded again: the person decides.
constexpr auto crash_reload_interval = std::chrono::seconds(30);
constexpr unsigned longest_retry_pause = 60;
// A first load that has shown nothing for this long says that it connects.
constexpr guint connecting_notice_delay_ms = 2000;
constexpr const char* state_key = "vorn-recovery";

struct RecoveryState {
  WebKitWebView* view = nullptr;
  GtkWidget* notice_area = nullptr;
  std::optional<Clock::time_point> last_crash_reload;
  bool failed_since_load_started = false;
  // After a failure the engine loads its error page, which starts and
  // finishes like any load; that one is no success.
  bool error_page_expected = false;
  bool error_page_loading = false;
  unsigned failures_in_a_row = 0;
  std::string retry_address;  // what the next retry loads
  std::string failed_host;    // what the notification names
  unsigned seconds_left = 0;
  guint countdown = 0;  // the countdown's timer; 0 when no retry waits
  GRef<GNetworkMonitor> network;
  gulong network_handler = 0;
  bool network_available = true;
  // Until the first document shows (or the first failure says more).
  bool first_document_pending = true;
  guint connecting_timer = 0;
  bool connecting_shown = false;

  ~RecoveryState() {
    if (countdown) g_source_remove(countdown);
    if (connecting_timer) g_source_remove(connecting_timer);
    if (network_handler) g_signal_handler_disconnect(network.get(), network_handler);
  }
};

RecoveryState* state_of(WebKitWebView* view) {
  return static_cast<RecoveryState*>(g_object_get_data(G_OBJECT(view), state_key));
}

// The address itself when the window may show it, else the start page.
// Only web addresses are loaded again from here.
std::string kept_address_or_start(std::string_view address) {
  auto url = parse_url(address);
  if (url && (url->scheme == "http" || url->scheme == "https") && judge_navigation(*url) == NavigationVerdict::load) {
    return href(*url);
  }
  return start_address();
}

// Through the window's one checked load, like every load the program starts.
void load(WebKitWebView* view, const std::string& address) { load_in_window(view, address); }

void stop_countdown(RecoveryState& state) {
  if (state.countdown) g_source_remove(state.countdown);
  state.countdown = 0;
}

void retry_now(RecoveryState& state) {
  stop_countdown(state);
  show_notice(state.notice_area, Notice{.source = NoticeSource::page,
                                        .text = "Can't reach " + state.failed_host + ". Retrying…",
                                        .topic = "Can't reach " + state.failed_host});
  load(state.view, state.retry_address);
}

void show_countdown(RecoveryState& state) {
  WebKitWebView* view = state.view;
  // Said once for the whole wait, as a sentence; the ticks only redraw it.
  const std::string seconds =
      std::to_string(state.seconds_left) + (state.seconds_left == 1 ? " second." : " seconds.");
  show_notice(state.notice_area,
              Notice{.source = NoticeSource::page,
                     .text = "Can't reach " + state.failed_host + ". Retrying in " +
                             std::to_string(state.seconds_left) + " s…",
                     .button = NoticeButton{.label = "Try again", .pressed = [view] {
                                              if (RecoveryState* current = state_of(view)) retry_now(*current);
                                            }},
                     .spoken = "Can't reach " + state.failed_host + ". Retrying in " + seconds,
                     .topic = "Can't reach " + state.failed_host});
}

gboolean on_countdown_tick(gpointer data) {
  auto& state = *static_cast<RecoveryState*>(data);
  if (--state.seconds_left == 0) {
    state.countdown = 0;
    retry_now(state);
    return G_SOURCE_REMOVE;
  }
  show_countdown(state);
  return G_SOURCE_CONTINUE;
}

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
  auto& state = *static_cast<RecoveryState*>(data);
  const bool came_back = available && !state.network_available;
  state.network_available = available;
  if (!came_back || !state.countdown) return;
  // The failures so far were those of a network that was away; should the
  // retry fail too (the service not back yet), the pauses start short again.
  state.failures_in_a_row = 0;
  retry_now(state);
}

gboolean on_connecting_delay(gpointer data) {
  auto& state = *static_cast<RecoveryState*>(data);
  state.connecting_timer = 0;
  state.connecting_shown = true;
  show_notice(state.notice_area, Notice{.source = NoticeSource::page,
                                        .text = "Connecting to " + std::string(build::service_host) + "…"});
  return G_SOURCE_REMOVE;
}

// The first document shows, or the first failure takes over the
// notification: "Connecting…" is over for good.
void end_connecting(RecoveryState& state, bool take_back_notice) {
  state.first_document_pending = false;
  if (state.connecting_timer) g_source_remove(state.connecting_timer);
  state.connecting_timer = 0;
  if (std::exchange(state.connecting_shown, false) && take_back_notice) {
    hide_notice(state.notice_area, NoticeSource::page);
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& state = *static_cast<RecoveryState*>(data);
  if (event == WEBKIT_LOAD_STARTED && state.first_document_pending && !state.connecting_timer &&
      !state.connecting_shown) {
    state.connecting_timer = g_timeout_add(connecting_notice_delay_ms, on_connecting_delay, &state);
  }
  // The first bytes of the document are in and the engine draws them.
  if (event == WEBKIT_LOAD_COMMITTED && state.first_document_pending) end_connecting(state, true);
  if (event == WEBKIT_LOAD_STARTED) {
    state.failed_since_load_started = false;
    state.error_page_loading = std::exchange(state.error_page_expected, false);
  } else if (event == WEBKIT_LOAD_FINISHED && std::exchange(state.error_page_loading, false)) {
    return;
  } else if (event == WEBKIT_LOAD_FINISHED && !state.failed_since_load_started) {
    state.failures_in_a_row = 0;
    stop_countdown(state);
    hide_notice(state.notice_area, NoticeSource::page);
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto& state = *static_cast<RecoveryState*>(data);
  const auto now = Clock::now();
  if (state.last_crash_reload && now - *state.last_crash_reload < crash_reload_interval) {
    stop_countdown(state);
    show_notice(state.notice_area, Notice{.source = NoticeSource::page,
                                          .text = "The page stopped unexpectedly.",
                                          .button = NoticeButton{.label = "Reload", .pressed = [view] {
                                                                   reload_page(view);
                                                                 }}});
    return;
  }
  state.last_crash_reload = now;
  reload_page(view);
}

}  // namespace

unsigned retry_pause_seconds(unsigned failures_in_a_row) {
  unsigned pause = 2;
  for (unsigned n = 1; n < failures_in_a_row && pause < longest_retry_pause; ++n) pause *= 2;
  return std::min(pause, longest_retry_pause);
}

bool is_recoverable_load_failure(const GError* error) {
  if (!error) return false;
  // The window's own decisions: a navigation it refused or turned into a
  // download, an address its content rules blocked.
  if (error->domain == WEBKIT_POLICY_ERROR) return false;
  if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) return false;
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) return false;
  return true;
}

void note_load_failure(WebKitWebView* view) {
  if (RecoveryState* state = state_of(view)) state->failed_since_load_started = true;
}

void recover_from_load_failure(WebKitWebView* view, std::string_view address, std::string_view reason) {
  RecoveryState* state = state_of(view);
  if (!state) return;
  end_connecting(*state, false);  // the countdown replaces it
  state->failed_since_load_started = true;
  state->error_page_expected = true;
  ++state->failures_in_a_row;
  state->retry_address = kept_address_or_start(address);
  auto url = parse_url(address);
  state->failed_host = url && !host_text(*url).empty() ? host_text(*url) : std::string(address);
  stop_countdown(*state);
  state->seconds_left = retry_pause_seconds(state->failures_in_a_row);
  state->countdown = g_timeout_add(1000, on_countdown_tick, state);
  show_countdown(*state);
  // In place of the engine's error page, for the failed address, so that a
  // reload still means that address.
  const std::string view_address = address.empty() ? state->retry_address : std::string(address);
  webkit_web_view_load_alternate_html(view, unreachable_view(state->failed_host, reason, state->seconds_left).c_str(),
                                      view_address.c_str(), nullptr);
}

void reload_page(WebKitWebView* view) {
  const char* current = webkit_web_view_get_uri(view);
  load(view, kept_address_or_start(current ? current : ""));
}

void attach_recovery(WebKitWebView* view, GtkWidget* notice_area) {
  auto* state = new RecoveryState();
  state->view = view;
  state->notice_area = notice_area;
  GNetworkMonitor* network = g_network_monitor_get_default();
  state->network = GRef<GNetworkMonitor>::retain(network);
  state->network_available = g_network_monitor_get_network_available(network);
  state->network_handler = g_signal_connect(network, "network-changed", G_CALLBACK(on_network_changed), state);
  g_object_set_data_full(G_OBJECT(view), state_key, state,
                         [](gpointer data) { delete static_cast<RecoveryState*>(data); });
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), state);
}

}  // namespace vorn::shell
