#include "shell/window/main_window.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "build_config.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/bridge/running_commands.hpp"
#include "shell/glib_handles.hpp"
#include "shell/window/downloads.hpp"
#include "shell/window/launcher.hpp"
#include "shell/window/navigation.hpp"
#include "shell/window/notice.hpp"
#include "shell/window/recovery.hpp"
#include "shell/window/window_conventions.hpp"
#include "shell/window/window_icon.hpp"
#include "shell/window/window_load.hpp"
#include "shell/window/window_state.hpp"
#include "url/url.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;

bool allow(std::string_view address) { return allow_navigation(address, open_with_desktop); }

std::string scheme_of(std::string_view address) {
  auto url = parse_url(address);
  return url ? url->scheme : std::string();
}

// A request for a new window (a link or form with a target, window.open),
// from the top page or any frame in it: the program has one window, so a
// kept web address loads in it, a foreign one or a mail link goes to the
// launcher, and anything else is dropped.
void route_new_window_request(WebKitWebView* view, const char* address) {
  auto url = address ? parse_url(address) : std::nullopt;
  if (!url) return;
  switch (judge_window_load(*url)) {
    case WindowLoadVerdict::load:
      load_in_window(view, href(*url));
      return;
    case WindowLoadVerdict::open_externally:
      open_with_desktop(href(*url));
      return;
    case WindowLoadVerdict::drop:
      return;
  }
}

constexpr const char* state_key = "vorn-main-window";

// The record of the window a handler was connected for.
MainWindowState& state_of(gpointer window) { return *main_window_state(GTK_WINDOW(window)); }

bool is_web_address(std::string_view address) {
  const std::string scheme = scheme_of(address);
  return scheme == "http" || scheme == "https";
}

// Judged without handing anything out.
bool kept_in_window(std::string_view address) {
  auto url = parse_url(address);
  return url && judge_navigation(*url) == NavigationVerdict::load;
}

void hand_out_once(MainWindowState& state, const char* address);

// Navigation decisions, for every frame. At this point nothing tells a
// main-frame load from an embedded frame's, and embedded frames (players,
// sign-in widgets) must keep working, so web addresses pass here. The
// window's content rules (compiled below) block a foreign top-frame document
// before its request is sent; without them, the rule is applied once the
// main frame's document starts loading (below).
// Other schemes (mailto: above all) are judged here.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer window) {
  MainWindowState& state = state_of(window);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string scheme = address ? scheme_of(address) : std::string();
      if (scheme.empty()) {
        webkit_policy_decision_ignore(decision);
      } else if (is_web_address(address) || allow(address)) {
        // A redirect of the main document into a foreign host is blocked
        // before its request is sent, and the failure then names only the
        // first address: the target is kept for that failure (below).
        if (webkit_navigation_action_is_redirect(action) && is_web_address(address) && !kept_in_window(address)) {
          state.redirect_target = address;
        }
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      route_new_window_request(view, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
      // The main document's final address: a foreign one is never shown.
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      const char* final_address = response ? webkit_uri_response_get_uri(response) : nullptr;
      if (final_address && is_web_address(final_address) && !kept_in_window(final_address)) {
        hand_out_once(state, final_address);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // A main document the engine can't show is saved instead.
      if (!webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      return FALSE;  // the engine's own handling
    }
  }
  return FALSE;
}

// Hands a foreign main-document address to the launcher once, however
// many of the checks below see it.
void hand_out_once(MainWindowState& state, const char* address) {
  if (state.handed_out == address) return;
  state.handed_out = address;
  allow(address);
}

// The main document was redirected to a foreign address: handed out now;
// its response is refused below.
void on_main_resource_sent_request(WebKitWebResource*, WebKitURIRequest* request, WebKitURIResponse* redirected_response,
                                   gpointer window) {
  const char* address = webkit_uri_request_get_uri(request);
  if (redirected_response && address && is_web_address(address) && !kept_in_window(address)) {
    hand_out_once(state_of(window), address);
  }
}

// The main frame's document starts loading: the earliest point at which a
// load is known to be the main frame's. A foreign address is handed out at
// once; its response is refused below, so the current page stays. (Stopping
// the view here would also cancel the current page's own requests.)
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                              gpointer window) {
  if (resource != webkit_web_view_get_main_resource(view)) return;
  MainWindowState& state = state_of(window);
  state.handed_out.reset();
  state.redirect_target.reset();
  const char* address = webkit_uri_request_get_uri(request);
  if (address && is_web_address(address) && !kept_in_window(address)) hand_out_once(state, address);
  g_signal_connect_object(resource, "sent-request", G_CALLBACK(on_main_resource_sent_request), window,
                          GConnectFlags{});
}

// A main-frame load failed. A foreign top-frame document is blocked before
// its request leaves the machine, and so is a redirect of the main document
// into a foreign host (a policy failure naming a kept address): the foreign
// address is handed out, and the engine's error page must not replace the
// current page. The navigation is over, so the same address may be handed
// out again next time.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_address, GError* error,
                        gpointer window) {
  // A cancelled or refused load ends too; that end is no successful load.
  note_load_failure(view);
  MainWindowState& state = state_of(window);
  if (failing_address && is_web_address(failing_address) && !kept_in_window(failing_address)) {
    hand_out_once(state, failing_address);
  } else if (state.redirect_target && error && error->domain == WEBKIT_POLICY_ERROR) {
    hand_out_once(state, state.redirect_target->c_str());
  }
  const bool handed_out = state.handed_out.has_value();
  state.handed_out.reset();
  state.redirect_target.reset();
  if (handed_out) return TRUE;
  // Any other failure: vorn's unreachable view shows instead of the
  // engine's error page, with the notification over it until a retry gets
  // through.
  if (is_recoverable_load_failure(error)) {
    recover_from_load_failure(view, failing_address ? failing_address : "", error->message ? error->message : "");
    return TRUE;
  }
  return FALSE;
}

void act_on(MainWindowState& state, Question question) {
  switch (question) {
    case Question::reload:
      reload_page(state.view);
      return;
    case Question::quit:
      state.quit_confirmed = true;
      gtk_window_close(state.window);  // queued: the button's own click ends first
      return;
  }
}

// A withdrawn question's words stay this long.
constexpr guint withdrawn_shown_ms = 4000;

// What a question is about: a reload loses the answers the current
// document awaits; commands of an earlier document have no promise left to
// lose there. Closing ends every command, whichever document asked.
RunningCommands asked_about(Question question) {
  return question == Question::reload ? running_for_current_document() : running_anywhere();
}

// Asks in the notification before an action that would throw running
// commands' answers away: the action's button, and Cancel (focused when
// the question first shows), which leaves everything as it was.
void ask_first(MainWindowState& state, Question question, const RunningCommands& running, bool take_focus) {
  const bool reload = question == Question::reload;
  state.question = question;
  state.withdrawn_timer.reset();
  MainWindowState* asking = &state;
  show_notice(state.notice_area,
              Notice{.source = NoticeSource::question,
                     .text = still_running_text(running) + (reload ? " Reload anyway?" : " Quit anyway?"),
                     .button = NoticeButton{.label = reload ? "Reload anyway" : "Quit anyway",
                                            .pressed =
                                                [asking, question] {
                                                  // A question withdrawn meanwhile offers nothing.
                                                  if (asking->question != question) return;
                                                  asking->question.reset();
                                                  act_on(*asking, question);
                                                },
                                            .destructive = true},
                     .closable = true,
                     .close_label = "Cancel",
                     .closed = [asking] { asking->question.reset(); },
                     .takes_focus = take_focus});
}

// The question showing no longer holds: nothing it asked about runs any
// more (or, for a reload, a new document awaits nothing): it goes, and its
// action is not taken. While something runs, it names what runs now.
void recheck_question(MainWindowState& state) {
  if (!state.question) return;
  const Question question = *state.question;
  const RunningCommands running = asked_about(question);
  if (running.any()) return ask_first(state, question, running, false);
  state.question.reset();
  // Said, not just gone: the person may be about to answer it.
  show_notice(state.notice_area,
              Notice{.source = NoticeSource::question,
                     .text = question == Question::reload ? "Nothing this page waits for runs any more."
                                                          : "Nothing is running any more.",
                     .closable = true});
  state.withdrawn_timer.reset(g_timeout_add(withdrawn_shown_ms, [](gpointer data) {
    auto& shown = *static_cast<MainWindowState*>(data);
    shown.withdrawn_timer.forget();
    if (!shown.question) hide_notice(shown.notice_area, NoticeSource::question);
    return G_SOURCE_REMOVE;
  }, &state));
}

// Counts change on any thread; the window looks again on the UI thread,
// while it still exists.
void watch_for_question(GtkWindow* window) {
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, window);
  const auto shared = std::shared_ptr<GWeakRef>(weak, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  watch_running_commands([shared] {
    auto* held = new std::shared_ptr<GWeakRef>(shared);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) {
          auto window = GRef<GObject>::adopt(static_cast<GObject*>(g_weak_ref_get(static_cast<std::shared_ptr<GWeakRef>*>(data)->get())));
          if (window) {
            if (MainWindowState* state = main_window_state(GTK_WINDOW(window.get()))) recheck_question(*state);
          }
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<GWeakRef>*>(data); });
  });
}

// A reload drops the answers the current document awaits; commands of an
// earlier document have no promise left to lose.
void reload_or_ask(MainWindowState& state) {
  const RunningCommands running = asked_about(Question::reload);
  if (!running.any()) return reload_page(state.view);
  ask_first(state, Question::reload, running, true);
}

// Closing the window (its close button, Ctrl+Q) ends vorn and every
// command with it: while a clip is fetched or uploaded, whichever document
// asked for it, it asks first. Termination signals never come here.
gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer) {
  MainWindowState& state = state_of(window);
  if (state.quit_confirmed) return FALSE;
  const RunningCommands running = asked_about(Question::quit);
  if (!running.any()) return FALSE;
  ask_first(state, Question::quit, running, true);
  return TRUE;
}

// F5 and Ctrl+R reload the page, Ctrl+Q closes the window, and the
// window's own keys (window_conventions.hpp); F6 moves the focus between the
// page and the notification's buttons, where Tab keeps to the buttons and
// Escape cancels a question or closes the notification. They come before
// the page's own key handling; an Escape or Tab that isn't the
// notification's still reaches the page.
gboolean on_key_press(GtkWidget* window, GdkEventKey* event, gpointer) {
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  if ((key == GDK_KEY_F5 && modifiers == 0) || (key == GDK_KEY_r && modifiers == GDK_CONTROL_MASK)) {
    reload_or_ask(state_of(window));
    return TRUE;
  }
  if (key == GDK_KEY_q && modifiers == GDK_CONTROL_MASK) {
    gtk_window_close(GTK_WINDOW(window));
    return TRUE;
  }
  GtkWidget* notice_area = state_of(window).notice_area;
  if (key == GDK_KEY_F6 && modifiers == 0) return toggle_notice_focus(notice_area);
  if (key == GDK_KEY_Escape && modifiers == 0) return notice_escape(notice_area);
  if (key == GDK_KEY_Tab && modifiers == 0) return notice_tab(notice_area, false);
  if (key == GDK_KEY_ISO_Left_Tab || (key == GDK_KEY_Tab && modifiers == GDK_SHIFT_MASK)) {
    return notice_tab(notice_area, true);
  }
  return handle_window_key(state_of(window), event->keyval, modifiers);
}

// A new document in the window: the answers its predecessor awaited can
// reach no promise any more, so a reload question about them goes.
void on_main_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  note_new_document();
  recheck_question(state_of(window));
}

// window.open(): no second window; the address is routed like a target link.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  route_new_window_request(view, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

// Where the window's downloads go, and the paths handed out to those that
// are still running. UI thread only.
struct DownloadPlacement {
  AppHandle app;
  ReservedPaths reserved;
};

// One handed-out path, given back when its download ends.
struct Reservation {
  DownloadPlacement* placement;
  fs::path path;
};

// Emitted once a download ends, after "failed" when it failed: the file is
// complete, or the engine has removed what it made.
void on_download_finished(WebKitDownload*, gpointer data) {
  const auto& reservation = *static_cast<const Reservation*>(data);
  reservation.placement->reserved.erase(reservation.path);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer user_data) {
  auto& placement = *static_cast<DownloadPlacement*>(user_data);
  const AppHandle& app = placement.app;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* source = request ? webkit_uri_request_get_uri(request) : nullptr;
  auto directory = download_dir(*app.paths);
  // The shell's proposal: the engine's suggested name in the download
  // directory; only its file-name part counts.
  const fs::path proposed = fs::path(directory ? *directory : fs::path("/")) / (suggested_name ? suggested_name : "");
  fs::path destination = place_download(directory, app.paths->env, proposed, source ? source : "", placement.reserved);
  if (destination.is_relative()) {
    std::error_code ignored;
    destination = fs::absolute(destination, ignored);
  }
  GCharPtr uri(g_filename_to_uri(destination.c_str(), nullptr, nullptr));
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // Two downloads of one name started together would otherwise both get
  // it, and the second one's failed create would remove the first one's file.
  placement.reserved.insert(destination);
  g_signal_connect_data(download, "finished", G_CALLBACK(on_download_finished),
                        new Reservation{.placement = &placement, .path = destination},
                        [](gpointer data, GClosure*) { delete static_cast<Reservation*>(data); }, GConnectFlags{});
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer user_data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), user_data);
}

}  // namespace

MainWindowState* main_window_state(GtkWindow* window) {
  return window ? static_cast<MainWindowState*>(g_object_get_data(G_OBJECT(window), state_key)) : nullptr;
}

GtkWidget* notice_area_of(GtkWindow* window) {
  MainWindowState* state = main_window_state(window);
  return state ? state->notice_area : nullptr;
}

namespace {

void install_download_placement(WebKitWebContext* context, const AppHandle& app) {
  g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started),
                        new DownloadPlacement{.app = app, .reserved = {}},
                        [](gpointer data, GClosure*) { delete static_cast<DownloadPlacement*>(data); },
                        GConnectFlags{});
}

// A directory removed with everything in it when the handle goes.
struct TemporaryDirectory {
  fs::path path;
  explicit TemporaryDirectory(fs::path made) : path(std::move(made)) {}
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

struct ContentFilterDeleter {
  void operator()(WebKitUserContentFilter* filter) const { webkit_user_content_filter_unref(filter); }
};
using ContentFilterPtr = std::unique_ptr<WebKitUserContentFilter, ContentFilterDeleter>;

struct FilterCompilation {
  bool finished = false;
  ContentFilterPtr filter;
};

// The navigation rule as content rules, compiled before the first load so
// that no foreign top-frame document request ever leaves the machine. The
// store lives in a private temporary directory only while compiling: the
// compiled rules stay with the returned filter. Empty when compiling fails;
// the window then relies on the later checks alone.
ContentFilterPtr compile_top_frame_filter() {
  GCharPtr made(g_dir_make_tmp("vorn-rules-XXXXXX", nullptr));
  if (!made) return {};
  const TemporaryDirectory directory(made.get());
  auto store = GRef<WebKitUserContentFilterStore>::adopt(webkit_user_content_filter_store_new(made.get()));
  const std::string rules = top_frame_rules(build::service_host, build::partner_domain);
  GBytesPtr source(g_bytes_new(rules.data(), rules.size()));
  FilterCompilation compilation;
  webkit_user_content_filter_store_save(
      store.get(), "navigation", source.get(), nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto& done = *static_cast<FilterCompilation*>(data);
        GError* error = nullptr;
        done.filter.reset(
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &error));
        GErrorPtr owned(error);
        if (owned) std::fprintf(stderr, "navigation rules: %s\n", owned->message);
        done.finished = true;
      },
      &compilation);
  while (!compilation.finished) g_main_context_iteration(nullptr, TRUE);
  return std::move(compilation.filter);
}

}  // namespace

Result<GtkWindow*> build_main_window(const AppHandle& app, WebKitWebContext* context, GtkApplication* application) {
  auto start = parse_url(start_address());
  if (!start) {
    // Only a broken built-in service host gets here.
    std::fputs("start url\n", stderr);
    std::exit(EXIT_FAILURE);
  }

  auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
  const std::string user_agent = std::string(build::browser_user_agent) + std::string(build::product_tag);
  webkit_settings_set_user_agent(settings.get(), user_agent.c_str());
  // A document restored from the back/forward cache gets no new window
  // object, so the bridge extension would never learn that its frame shows
  // it again: every call of the restored page would stay unanswered. Going
  // back loads the page anew instead, with a bridge of its own.
  webkit_settings_set_enable_page_cache(settings.get(), FALSE);

  auto content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings.get(),
                              "user-content-manager", content.get(), nullptr));
  if (!view_widget) return std::unexpected(std::string("the web view couldn't be created"));
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  // An empty document of no origin starts the web process (in its sandbox)
  // while the navigation rules compile; the first web address loads after.
  webkit_web_view_load_html(view, "", nullptr);
  if (auto filter = compile_top_frame_filter()) webkit_user_content_manager_add_filter(content.get(), filter.get());
  install_download_placement(context, app);
  attach_bridge(view, main_window_label, app);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return std::unexpected(std::string("the window couldn't be created"));
  auto* state = new MainWindowState{.window = GTK_WINDOW(window), .view = view, .label = main_window_label};
  g_object_set_data_full(G_OBJECT(window), state_key, state,
                         [](gpointer data) { delete static_cast<MainWindowState*>(data); });
  // The view's handlers reach the record through the window, and go with it.
  g_signal_connect_object(view, "decide-policy", G_CALLBACK(on_decide_policy), window, GConnectFlags{});
  g_signal_connect_object(view, "resource-load-started", G_CALLBACK(on_resource_load_started), window,
                          GConnectFlags{});
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect_object(view, "load-failed", G_CALLBACK(on_load_failed), window, GConnectFlags{});
  g_signal_connect_object(view, "load-changed", G_CALLBACK(on_main_load_changed), window, GConnectFlags{});
  gtk_window_set_title(GTK_WINDOW(window), "vorn");
  GdkGeometry limits{};
  limits.min_width = min_window_width;
  limits.min_height = min_window_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  if (auto icon = window_icon()) gtk_window_set_icon(GTK_WINDOW(window), icon.get());
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);

  // The view fills the window; notifications float over its bottom edge.
  state->notice_area = make_notice_area(view_widget);
  attach_recovery(view, state->notice_area);
  gtk_container_add(GTK_CONTAINER(window), state->notice_area);
  watch_for_question(GTK_WINDOW(window));
  // The size, maximised state and zoom of the last run; nothing is kept
  // without a state directory.
  auto state_dir = app_state_dir(*app.paths);
  keep_window_state(*state, state_dir ? *state_dir / remembered_window_file_name : fs::path());
  // The application runs for as long as the window exists.
  gtk_window_set_application(GTK_WINDOW(window), application);
  gtk_widget_show_all(window);
  load_in_window(view, href(*start));
  return GTK_WINDOW(window);
}

}  // namespace vorn::shell
