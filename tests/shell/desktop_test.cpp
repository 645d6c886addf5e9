// vorn as a desktop program, in a real window under Xvfb with a private
// session bus (the test runs under dbus-run-session): one instance per
// session, and recovery from a web process that ends and from a service
// that can't be reached, seen from outside through the notification that
// the accessibility tree shows.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "atspi_notice.hpp"
#include "build_config.hpp"
#include "clips_fixture.hpp"
#include "screen_pixels.hpp"
#include "test_server.hpp"
#include "vorn_process.hpp"
#include "x11_window.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string service(build::service_host);

// vorn with every per-user directory under `root`, on the given session bus.
pid_t start_vorn(const fs::path& root, const std::string& bus) {
  keep_display_open();
  return spawn_vorn_under(VORN_BINARY, root, {{"DBUS_SESSION_BUS_ADDRESS", bus}});
}

// The exit status of `pid` if it ends within `limit`.
std::optional<int> exit_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// With VORN_SCREENSHOT_DIR set, saves the window as it looks now there
// (the pictures of docs/screenshots/ come from here).
void picture_for_docs(pid_t pid, const std::string& name) {
  const char* dir = std::getenv("VORN_SCREENSHOT_DIR");
  if (!dir) return;
  std::this_thread::sleep_for(500ms);  // the last frame drawn
  auto window = find_window_of(pid);
  EXPECT_TRUE(window && save_screenshot(window->id, std::string(dir) + "/" + name + ".png")) << name;
}

std::string session_bus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus ? bus : "";
}

TEST(Desktop, ASecondLaunchPresentsTheFirstWindowAndEnds) {
  const std::string bus = session_bus();
  ASSERT_FALSE(bus.empty()) << "run under dbus-run-session";
  TempDir root;
  const ToolPaths tools = install_test_tools(root.path);

  const pid_t first = start_vorn(root.path, bus);
  ASSERT_GT(first, 0);
  ChildReaper first_reaper{first};
  std::optional<WindowFacts> window;
  ASSERT_TRUE(eventually([&] { return (window = find_window_of(first)).has_value(); }));
  // The window names its application and the instance's bus connection, so
  // a desktop shell can tie the window to the running application.
  EXPECT_EQ(window->gtk_application_id, std::string(build::app_id));  // no element of it begins with a digit
  EXPECT_EQ(window->gtk_unique_bus_name.rfind(":", 0), 0u) << window->gtk_unique_bus_name;
  // The start-up maintenance ran its self-update.
  ASSERT_TRUE(eventually([&] { return count_calls(tools, "update") == 1; })) << fake_calls(tools);

  const pid_t second = start_vorn(root.path, bus);
  ASSERT_GT(second, 0);
  ChildReaper second_reaper{second};
  const auto status = exit_within(second, 2s);
  ASSERT_TRUE(status) << "the second vorn is still running after 2 s";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  // The first window is still the only one, and no second maintenance ran.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(windows_of(first).size(), 1u);
  EXPECT_TRUE(windows_of(second).empty());
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first vorn ended";
  EXPECT_EQ(count_calls(tools, "update"), 1) << fake_calls(tools);

  ASSERT_TRUE(request_close(window->id));
  const auto first_status = exit_within(first, std::chrono::duration_cast<std::chrono::milliseconds>(patience));
  ASSERT_TRUE(first_status);
  EXPECT_TRUE(WIFEXITED(*first_status) && WEXITSTATUS(*first_status) == 0) << *first_status;
}

// Two launches at the same moment, as a double click on the launcher gives:
// the second one's activation reaches the first while it is still building
// its window, and must not build another.
TEST(Desktop, TwoLaunchesAtOnceMakeOneWindow) {
  const std::string bus = session_bus();
  ASSERT_FALSE(bus.empty()) << "run under dbus-run-session";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir root;
    const ToolPaths tools = install_test_tools(root.path);
    const pid_t first = start_vorn(root.path, bus);
    const pid_t second = start_vorn(root.path, bus);
    ChildReaper first_reaper{first}, second_reaper{second};
    // Whichever got the bus name stays; the other one ends with 0.
    std::optional<int> status;
    pid_t stayed = 0;
    ASSERT_TRUE(eventually([&] {
      for (auto [pid, other] : {std::pair{first, second}, std::pair{second, first}}) {
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) == pid) {
          status = raw;
          stayed = other;
          return true;
        }
      }
      return false;
    }));
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    std::optional<WindowFacts> window;
    ASSERT_TRUE(eventually([&] { return (window = find_window_of(stayed)).has_value(); }));
    ASSERT_TRUE(eventually([&] { return count_calls(tools, "update") >= 1; })) << fake_calls(tools);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(windows_of(stayed).size(), 1u);
    EXPECT_EQ(count_calls(tools, "update"), 1) << fake_calls(tools);
    ASSERT_TRUE(request_close(window->id));
    ASSERT_TRUE(exit_within(stayed, std::chrono::duration_cast<std::chrono::milliseconds>(patience)));
  }
}

// With no session bus to be unique on, every launch runs on its own.
TEST(Desktop, WithoutASessionBusEveryLaunchRunsOnItsOwn) {
  TempDir root;
  const ToolPaths tools = install_test_tools(root.path);
  const std::string no_bus = "unix:path=" + (root.path / "no-bus").string();
  const pid_t first = start_vorn(root.path, no_bus);
  ChildReaper first_reaper{first};
  const pid_t second = start_vorn(root.path, no_bus);
  ChildReaper second_reaper{second};
  std::optional<WindowFacts> first_window, second_window;
  ASSERT_TRUE(eventually([&] { return (first_window = find_window_of(first)).has_value(); }));
  ASSERT_TRUE(eventually([&] { return (second_window = find_window_of(second)).has_value(); }));
  EXPECT_TRUE(eventually([&] { return count_calls(tools, "update") == 2; })) << fake_calls(tools);
  ASSERT_TRUE(request_close(first_window->id));
  ASSERT_TRUE(request_close(second_window->id));
  for (pid_t pid : {first, second}) {
    const auto status = exit_within(pid, std::chrono::duration_cast<std::chrono::milliseconds>(patience));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

// The service's page, counting how often it was loaded; a slow service
// answers each request only after `delay`.
struct ServicePage {
  std::atomic<int> loads{0};
  std::unique_ptr<httplib::Server> server = make_https_server();
  explicit ServicePage(std::chrono::milliseconds delay = 0ms) {
    server->Get("/clip", [this, delay](const httplib::Request& request, httplib::Response& response) {
      if (request.get_header_value("Host") != service) {
        response.status = 404;
        return;
      }
      std::this_thread::sleep_for(delay);
      ++loads;
      response.set_content("<!DOCTYPE html><html><head><title>clip</title></head><body><p>The clip page</p></body></html>",
                           "text/html; charset=utf-8");
    });
  }
};

TEST(Desktop, AWebProcessThatEndsIsReplacedOnceThenThePersonDecides) {
  ServicePage page;
  ServedOnLoopback served(*page.server, 443);
  TempDir root;
  install_test_tools(root.path);
  const pid_t pid = start_vorn(root.path, session_bus());
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};
  ASSERT_TRUE(eventually([&] { return page.loads == 1; }));

  // The first end: the page is loaded again at once, and nothing is asked.
  pid_t web = 0;
  ASSERT_TRUE(eventually([&] { return (web = web_process_of(pid)) != 0; }));
  ASSERT_EQ(::kill(web, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return page.loads == 2; })) << page.loads;
  EXPECT_FALSE(read_notice(pid).has_value());

  // The second end within 30 s: the notification asks instead of looping.
  pid_t second_web = 0;
  ASSERT_TRUE(eventually([&] { return (second_web = web_process_of(pid)) != 0 && second_web != web; }));
  ASSERT_EQ(::kill(second_web, SIGKILL), 0);
  std::optional<NoticeSeen> notice;
  ASSERT_TRUE(eventually([&] { return (notice = read_notice(pid)).has_value(); }));
  EXPECT_EQ(notice->text, "The page stopped unexpectedly.");
  EXPECT_EQ(notice->buttons, std::vector<std::string>{"Reload"});
  EXPECT_EQ(notice->focusable_buttons, std::vector<std::string>{"Reload"});
  EXPECT_EQ(notice->focused, "") << "a notification that asks nothing took the focus from the page";
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(page.loads, 2);

  // Reload: the page comes back and the notification goes.
  ASSERT_TRUE(press_notice_button(pid, "Reload"));
  ASSERT_TRUE(eventually([&] { return page.loads == 3; })) << page.loads;
  EXPECT_TRUE(eventually([&] { return !read_notice(pid).has_value(); }));
}

TEST(Desktop, F5AndCtrlRReloadAndCtrlQCloses) {
  ServicePage page;
  ServedOnLoopback served(*page.server, 443);
  TempDir root;
  install_test_tools(root.path);
  const pid_t pid = start_vorn(root.path, session_bus());
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};
  std::optional<WindowFacts> window;
  ASSERT_TRUE(eventually([&] { return (window = find_window_of(pid)).has_value(); }));
  ASSERT_TRUE(eventually([&] { return page.loads == 1; }));

  ASSERT_TRUE(press_key_in_window(window->id, "F5"));
  EXPECT_TRUE(eventually([&] { return page.loads == 2; })) << page.loads;
  ASSERT_TRUE(press_key_in_window(window->id, "r", {"Control_L"}));
  EXPECT_TRUE(eventually([&] { return page.loads == 3; })) << page.loads;

  ASSERT_TRUE(press_key_in_window(window->id, "q", {"Control_L"}));
  const auto status = exit_within(pid, std::chrono::duration_cast<std::chrono::milliseconds>(patience));
  ASSERT_TRUE(status) << "Ctrl+Q didn't close the window";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(Desktop, AnUnreachableServiceIsRetriedUntilItAnswers) {
  TempDir root;
  install_test_tools(root.path);
  const pid_t pid = start_vorn(root.path, session_bus());
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};
  std::optional<WindowFacts> window;
  ASSERT_TRUE(eventually([&] { return (window = find_window_of(pid)).has_value(); }));

  // Nothing listens on the service's port: the notification counts down.
  const std::regex countdown("Can't reach " + std::regex_replace(service, std::regex("\\."), "\\.") +
                             "\\. Retrying in ([0-9]+) s…");
  std::set<std::string> seconds_seen;
  std::string last_seen = "(no notification)";
  ASSERT_TRUE(eventually([&] {
    auto notice = read_notice(pid);
    if (notice) last_seen = notice->text;
    std::smatch match;
    if (notice && std::regex_match(notice->text, match, countdown)) {
      EXPECT_EQ(notice->buttons, std::vector<std::string>{"Try again"});
      seconds_seen.insert(match[1]);
    }
    return seconds_seen.size() >= 2;
  })) << "the countdown never moved; last seen: " << last_seen;
  // Over the page, not beside it: the window keeps its size.
  auto during = find_window_of(pid);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->width, window->width);
  EXPECT_EQ(during->height, window->height);

  // Behind it, vorn's own view instead of the engine's error page: the
  // host, the engine's reason on a line of its own, the countdown.
  std::optional<DocumentSeen> view;
  ASSERT_TRUE(eventually([&] {
    view = read_document(pid);
    return view && view->title == "Can't reach " + service;
  })) << "the window shows " << (view ? "\"" + view->title + "\": " + view->text : std::string("no document"));
  EXPECT_NE(view->text.find("Can't reach " + service + "."), std::string::npos) << view->text;
  EXPECT_TRUE(std::regex_search(view->text, std::regex("(^|\n)[^\n]*(refused|Could not connect)[^\n]*\n")))
      << "no line with the engine's reason in: " << view->text;
  EXPECT_NE(view->text.find("Retrying"), std::string::npos) << view->text;
  picture_for_docs(pid, "unreachable-view");

  // The service answers again: the next retry loads the page and the
  // notification goes.
  ServicePage page;
  ServedOnLoopback served(*page.server, 443);
  ASSERT_TRUE(eventually([&] { return page.loads >= 1; }));
  EXPECT_TRUE(eventually([&] { return !read_notice(pid).has_value(); }));
  EXPECT_TRUE(eventually([&] {
    view = read_document(pid);
    return view && view->title == "clip";
  })) << (view ? view->title : std::string("no document"));
}

// A service that takes its time: the first load says that it is
// connecting once it has shown nothing for a while, and stops saying so
// when the page shows.
TEST(Desktop, ASlowServiceSaysItIsConnecting) {
  ServicePage page(10s);
  ServedOnLoopback served(*page.server, 443);
  TempDir root;
  install_test_tools(root.path);
  const pid_t pid = start_vorn(root.path, session_bus());
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};

  std::optional<NoticeSeen> notice;
  ASSERT_TRUE(eventually([&] { return (notice = read_notice(pid)).has_value() || page.loads > 0; }));
  ASSERT_TRUE(notice) << "the page came with nothing said before it";
  EXPECT_EQ(notice->text, "Connecting to " + service + "…");
  EXPECT_EQ(notice->buttons, std::vector<std::string>{});
  EXPECT_EQ(page.loads, 0);
  picture_for_docs(pid, "connecting");

  ASSERT_TRUE(eventually([&] { return page.loads == 1; }));
  EXPECT_TRUE(eventually([&] { return !read_notice(pid).has_value(); }));
  std::optional<DocumentSeen> shown;
  EXPECT_TRUE(eventually([&] { return (shown = read_document(pid)) && shown->title == "clip"; }));
}

// The service's page fetches a clip on every load and reports the answer.
// A page that fetches a clip as it loads; one that follows the clip's
// figures itself gets no clip bar in the window.
struct ClipFetchingPage {
  std::atomic<int> loads{0};
  std::mutex mutex;
  std::vector<json> answers;
  std::unique_ptr<httplib::Server> server = make_https_server();
  explicit ClipFetchingPage(bool follows_figures = false) {
    server->Get("/clip", [this, follows_figures](const httplib::Request& request, httplib::Response& response) {
      if (request.get_header_value("Host") != service) return void(response.status = 404);
      ++loads;
      const std::string listening = follows_figures ? R"(vorn.listen("clip-progress", () => {}))" : "Promise.resolve()";
      response.set_content(R"(<!DOCTYPE html><html><head><title>clip</title></head><body><script>
)" + listening + R"(.then(() => vorn.invoke("yt_window", { url: "https://www.youtube.com/watch?v=fffffffffff", start: 1, end: 3.5 }))
  .then(() => ({ ok: true }), (error) => ({ ok: false, error: String(error) }))
  .then((outcome) => fetch("/report", { method: "POST", body: JSON.stringify(outcome) }));
</script></body></html>)", "text/html; charset=utf-8");
    });
    server->Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
      if (request.get_header_value("Host") != service) return void(response.status = 404);
      std::lock_guard lock(mutex);
      answers.push_back(json::parse(request.body, nullptr, false));
      response.set_content("ok", "text/plain");
    });
  }
  std::size_t answer_count() {
    std::lock_guard lock(mutex);
    return answers.size();
  }
};

bool shows_question(pid_t pid, const std::string& text, const std::string& action) {
  auto notice = read_notice(pid);
  return notice && notice->text == text && notice->buttons == std::vector<std::string>{action, "Cancel"};
}

// A reload or a close while a clip is fetched would throw its answer away:
// the notification asks first. Cancel keeps everything as it was; the
// action acts. With nothing running, they act at once.
TEST(Desktop, AReloadOrCloseDuringAClipDownloadAsksFirst) {
  ClipFetchingPage page;
  ServedOnLoopback served(*page.server, 443);
  TempDir root;
  const ToolPaths tools = install_test_tools(root.path);
  set_fake_behaviour(tools, "download=held");
  const auto release = [&](int download) { write_file(tools.dir / ("release." + std::to_string(download)), ""); };
  const pid_t pid = start_vorn(root.path, session_bus());
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};
  std::optional<WindowFacts> window;
  ASSERT_TRUE(eventually([&] { return (window = find_window_of(pid)).has_value(); }));
  ASSERT_TRUE(eventually([&] { return count_calls(tools, "download") == 1; })) << fake_calls(tools);

  // F5 asks; Cancel keeps the page, whose clip then still arrives.
  ASSERT_TRUE(press_key_in_window(window->id, "F5"));
  ASSERT_TRUE(eventually([&] { return shows_question(pid, "A clip is still being fetched. Reload anyway?", "Reload anyway"); }))
      << (read_notice(pid) ? read_notice(pid)->text : std::string("no notification"));
  picture_for_docs(pid, "reload-question");
  ASSERT_TRUE(press_notice_button(pid, "Cancel"));
  // What showed behind the question comes back: the clip's own bar, since
  // the page doesn't follow the download.
  EXPECT_TRUE(eventually([&] {
    auto notice = read_notice(pid);
    return !notice || notice->text.starts_with("Fetching a clip… ");
  }));
  release(1);
  ASSERT_TRUE(eventually([&] { return page.answer_count() == 1; }));
  {
    std::lock_guard lock(page.mutex);
    EXPECT_EQ(page.answers[0], json({{"ok", true}})) << page.answers[0].dump();
  }
  EXPECT_EQ(page.loads, 1);

  // Nothing runs: F5 reloads at once. The new page fetches again; Ctrl+R
  // asks, and "Reload anyway" reloads.
  ASSERT_TRUE(press_key_in_window(window->id, "F5"));
  ASSERT_TRUE(eventually([&] { return page.loads == 2; })) << page.loads;
  ASSERT_TRUE(eventually([&] { return count_calls(tools, "download") == 2; })) << fake_calls(tools);
  ASSERT_TRUE(press_key_in_window(window->id, "r", {"Control_L"}));
  ASSERT_TRUE(eventually([&] { return shows_question(pid, "A clip is still being fetched. Reload anyway?", "Reload anyway"); }));
  EXPECT_EQ(page.loads, 2);
  ASSERT_TRUE(press_notice_button(pid, "Reload anyway"));
  ASSERT_TRUE(eventually([&] { return page.loads == 3; })) << page.loads;
  ASSERT_TRUE(eventually([&] { return count_calls(tools, "download") == 3; })) << fake_calls(tools);

  // Closing the window asks about both downloads, the one the reload left
  // behind included; Cancel keeps vorn running, "Quit anyway" ends it.
  const std::string quit_question = "2 clips are still being fetched. Quit anyway?";
  ASSERT_TRUE(request_close(window->id));
  ASSERT_TRUE(eventually([&] { return shows_question(pid, quit_question, "Quit anyway"); }))
      << (read_notice(pid) ? read_notice(pid)->text : std::string("no notification"));
  ASSERT_TRUE(press_notice_button(pid, "Cancel"));
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "vorn ended although the question was cancelled";
  ASSERT_TRUE(request_close(window->id));
  ASSERT_TRUE(eventually([&] { return shows_question(pid, quit_question, "Quit anyway"); }));
  ASSERT_TRUE(press_notice_button(pid, "Quit anyway"));
  const auto status = exit_within(pid, std::chrono::duration_cast<std::chrono::milliseconds>(patience));
  ASSERT_TRUE(status) << "\"Quit anyway\" didn't end vorn";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}


std::string notice_text(pid_t pid) {
  auto notice = read_notice(pid);
  return notice ? notice->text : std::string("no notification");
}

// The quit question from the keyboard alone, with real key events: it takes
// the focus on Cancel, so Escape and Return keep vorn; F6 leaves for the page
// and comes back, Tab reaches "Quit anyway", and Return quits. A screen
// reader is told each question once, by its words.
TEST(Desktop, TheQuitQuestionAnswersToTheKeyboard) {
  ClipFetchingPage page{true};
  ServedOnLoopback served(*page.server, 443);
  TempDir root;
  const ToolPaths tools = install_test_tools(root.path);
  set_fake_behaviour(tools, "download=held");
  const pid_t pid = start_vorn(root.path, session_bus());
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};
  std::optional<WindowFacts> window;
  ASSERT_TRUE(eventually([&] { return (window = find_window_of(pid)).has_value(); }));
  ASSERT_TRUE(eventually([&] { return count_calls(tools, "download") == 1; })) << fake_calls(tools);
  AnnouncementLog log(pid);
  const std::string question = "A clip is still being fetched. Quit anyway?";
  const auto asks_with_focus_on_cancel = [&] {
    auto notice = read_notice(pid);
    return notice && notice->text == question && notice->focused == "Cancel";
  };

  // Escape cancels.
  ASSERT_TRUE(request_close(window->id));
  ASSERT_TRUE(eventually(asks_with_focus_on_cancel)) << notice_text(pid);
  {
    const auto notice = read_notice(pid);
    EXPECT_EQ(notice->name, question);
    EXPECT_EQ(notice->focusable_buttons, (std::vector<std::string>{"Quit anyway", "Cancel"}));
  }
  ASSERT_TRUE(press_key_in_window(window->id, "Escape"));
  ASSERT_TRUE(eventually([&] { return !read_notice(pid).has_value(); })) << notice_text(pid);
  EXPECT_EQ(log.heard(), std::vector<std::string>{question});

  // Return on the focused Cancel keeps vorn running.
  ASSERT_TRUE(request_close(window->id));
  ASSERT_TRUE(eventually(asks_with_focus_on_cancel)) << notice_text(pid);
  ASSERT_TRUE(press_key_in_window(window->id, "Return"));
  ASSERT_TRUE(eventually([&] { return !read_notice(pid).has_value(); })) << notice_text(pid);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "Return on Cancel ended vorn";

  // F6 to the page and back, Tab to "Quit anyway", Return.
  ASSERT_TRUE(request_close(window->id));
  ASSERT_TRUE(eventually(asks_with_focus_on_cancel)) << notice_text(pid);
  picture_for_docs(pid, "quit-question-focused");
  ASSERT_TRUE(press_key_in_window(window->id, "F6"));
  ASSERT_TRUE(eventually([&] {
    auto notice = read_notice(pid);
    return notice && notice->focused.empty();
  })) << "F6 didn't take the focus to the page";
  ASSERT_TRUE(press_key_in_window(window->id, "F6"));
  ASSERT_TRUE(eventually(asks_with_focus_on_cancel)) << "F6 didn't bring the focus back to the question";
  ASSERT_TRUE(press_key_in_window(window->id, "Tab"));
  ASSERT_TRUE(eventually([&] {
    auto notice = read_notice(pid);
    return notice && notice->focused == "Quit anyway";
  })) << "Tab didn't reach \"Quit anyway\"";
  EXPECT_EQ(log.heard(), (std::vector<std::string>{question, question, question}));
  ASSERT_TRUE(press_key_in_window(window->id, "Return"));
  const auto status = exit_within(pid, std::chrono::duration_cast<std::chrono::milliseconds>(patience));
  ASSERT_TRUE(status) << "Return on \"Quit anyway\" didn't end vorn";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// A question stays true: as the clips it asked about finish it names what
// still runs, then says that nothing does and offers nothing; the reload
// question goes when a new document (the web process replaced) awaits
// nothing. Each wording is told to a screen reader once.
TEST(Desktop, AQuestionFollowsWhatRuns) {
  ClipFetchingPage page{true};
  ServedOnLoopback served(*page.server, 443);
  TempDir root;
  const ToolPaths tools = install_test_tools(root.path);
  set_fake_behaviour(tools, "download=held");
  const auto release = [&](int download) { write_file(tools.dir / ("release." + std::to_string(download)), ""); };
  const pid_t pid = start_vorn(root.path, session_bus());
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};
  std::optional<WindowFacts> window;
  ASSERT_TRUE(eventually([&] { return (window = find_window_of(pid)).has_value(); }));
  ASSERT_TRUE(eventually([&] { return count_calls(tools, "download") == 1; })) << fake_calls(tools);

  // The reload question, then a new document: withdrawn, and no reload.
  AnnouncementLog log(pid);
  const std::string reload_question = "A clip is still being fetched. Reload anyway?";
  ASSERT_TRUE(press_key_in_window(window->id, "F5"));
  ASSERT_TRUE(eventually([&] { return notice_text(pid) == reload_question; })) << notice_text(pid);
  pid_t web = 0;
  ASSERT_TRUE(eventually([&] { return (web = web_process_of(pid)) != 0; }));
  ASSERT_EQ(::kill(web, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return page.loads == 2; })) << page.loads;
  ASSERT_TRUE(eventually([&] { return notice_text(pid) == "Nothing this page waits for runs any more."; }))
      << notice_text(pid);
  EXPECT_EQ(read_notice(pid)->buttons, std::vector<std::string>{"Close"});
  EXPECT_TRUE(eventually([&] { return !read_notice(pid).has_value(); })) << notice_text(pid);
  EXPECT_EQ(log.heard(), (std::vector<std::string>{reload_question, "Nothing this page waits for runs any more."}));
  EXPECT_EQ(page.loads, 2);

  // Two clips run (the new document fetches too): the quit question names
  // both, then one, then is withdrawn without quitting.
  ASSERT_TRUE(eventually([&] { return count_calls(tools, "download") == 2; })) << fake_calls(tools);
  AnnouncementLog quit_log(pid);
  ASSERT_TRUE(request_close(window->id));
  ASSERT_TRUE(eventually([&] { return notice_text(pid) == "2 clips are still being fetched. Quit anyway?"; }))
      << notice_text(pid);
  release(1);
  ASSERT_TRUE(eventually([&] { return notice_text(pid) == "A clip is still being fetched. Quit anyway?"; }))
      << notice_text(pid);
  EXPECT_EQ(read_notice(pid)->buttons, (std::vector<std::string>{"Quit anyway", "Cancel"}));
  release(2);
  ASSERT_TRUE(eventually([&] { return notice_text(pid) == "Nothing is running any more."; })) << notice_text(pid);
  EXPECT_FALSE(press_notice_button(pid, "Quit anyway"));
  EXPECT_TRUE(eventually([&] { return !read_notice(pid).has_value(); })) << notice_text(pid);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "a withdrawn question quit";
  EXPECT_EQ(quit_log.heard(),
            (std::vector<std::string>{"2 clips are still being fetched. Quit anyway?",
                                      "A clip is still being fetched. Quit anyway?", "Nothing is running any more."}));
}

// How the quit question looks in a theme: the focused button has a ring a
// person can see, and the risky choice looks risky, in the default theme and
// in a dark one.
class DesktopTheme : public testing::TestWithParam<const char*> {};

// The pixels just outside a button's border, where the focus ring is drawn,
// that are the ring's light blue.
int ring_pixels_around(pid_t pid, const std::string& label) {
  auto area = notice_button_on_screen(pid, label);
  if (!area) return -1;
  constexpr int reach = 4;
  const ScreenArea around{.x = area->x - reach, .y = area->y - reach, .width = area->width + 2 * reach,
                          .height = area->height + 2 * reach};
  auto pixels = grab_screen(around);
  if (!pixels) return -1;
  int ring = 0;
  for (int y = 0; y < pixels->height; ++y) {
    for (int x = 0; x < pixels->width; ++x) {
      const bool inside = x >= reach && x < pixels->width - reach && y >= reach && y < pixels->height - reach;
      const Rgb& p = pixels->at(x, y);
      if (!inside && p[2] > 200 && p[1] > 150 && p[0] < 180) ++ring;
    }
  }
  return ring;
}

std::optional<Rgb> background_of_button(pid_t pid, const std::string& label) {
  auto area = notice_button_on_screen(pid, label);
  if (!area) return std::nullopt;
  auto pixels = grab_screen(*area);
  if (!pixels) return std::nullopt;
  std::map<Rgb, int> counts;
  for (int y = 4; y < pixels->height - 4; ++y) {
    for (int x = 6; x < pixels->width - 6; ++x) ++counts[pixels->at(x, y)];
  }
  if (counts.empty()) return std::nullopt;
  return std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
           return a.second < b.second;
         })->first;
}

TEST_P(DesktopTheme, TheQuitQuestionShowsItsFocusAndItsRiskyChoice) {
  ClipFetchingPage page{true};
  ServedOnLoopback served(*page.server, 443);
  TempDir root;
  const ToolPaths tools = install_test_tools(root.path);
  set_fake_behaviour(tools, "download=held");
  const std::string theme = GetParam();
  keep_display_open();
  EnvironmentChanges environment{{"DBUS_SESSION_BUS_ADDRESS", session_bus()}};
  environment.emplace_back("GTK_THEME", theme.empty() ? std::nullopt : std::optional<std::string>(theme));
  const pid_t pid = spawn_vorn_under(VORN_BINARY, root.path, environment);
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};
  std::optional<WindowFacts> window;
  ASSERT_TRUE(eventually([&] { return (window = find_window_of(pid)).has_value(); }));
  ASSERT_TRUE(eventually([&] { return count_calls(tools, "download") == 1; })) << fake_calls(tools);
  ASSERT_TRUE(request_close(window->id));
  ASSERT_TRUE(eventually([&] {
    auto notice = read_notice(pid);
    return notice && notice->focused == "Cancel";
  })) << notice_text(pid);
  std::this_thread::sleep_for(500ms);  // drawn, not only built
  picture_for_docs(pid, theme.empty() ? "quit-question" : "quit-question-dark");

  const int cancel_ring = ring_pixels_around(pid, "Cancel");
  const int quit_ring = ring_pixels_around(pid, "Quit anyway");
  EXPECT_GT(cancel_ring, 40) << "no focus ring around the focused Cancel";
  EXPECT_LT(quit_ring, 5) << "a ring around the unfocused button";
  // Tab: the ring goes with the focus.
  ASSERT_TRUE(press_key_in_window(window->id, "Tab"));
  ASSERT_TRUE(eventually([&] {
    auto notice = read_notice(pid);
    return notice && notice->focused == "Quit anyway";
  }));
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(ring_pixels_around(pid, "Quit anyway"), 40) << "no focus ring around the focused \"Quit anyway\"";
  EXPECT_LT(ring_pixels_around(pid, "Cancel"), 5);

  // The risky choice is red, Cancel is not.
  const auto risky = background_of_button(pid, "Quit anyway");
  const auto safe = background_of_button(pid, "Cancel");
  ASSERT_TRUE(risky && safe);
  EXPECT_GT((*risky)[0], (*risky)[1] + 60) << "\"Quit anyway\" doesn't look risky";
  EXPECT_LT(std::abs((*safe)[0] - (*safe)[1]), 20) << "Cancel looks risky";
}

INSTANTIATE_TEST_SUITE_P(Themes, DesktopTheme, testing::Values("", "Adwaita:dark"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).empty() ? std::string("DefaultTheme")
                                                                  : std::string("DarkTheme");
                         });

// The page fetches a clip without listening to its figures, then starts
// listening and fetches another.
struct ClipBarPage {
  std::mutex mutex;
  std::vector<json> reports;
  std::unique_ptr<httplib::Server> server = make_https_server();
  ClipBarPage() {
    server->Get("/clip", [](const httplib::Request& request, httplib::Response& response) {
      if (request.get_header_value("Host") != service) return void(response.status = 404);
      response.set_content(R"(<!DOCTYPE html><html><head><title>clip</title></head><body><script>
const fetchClip = () => vorn.invoke("yt_window", { url: "https://www.youtube.com/watch?v=fffffffffff", start: 0, end: 10 })
  .then(() => ({ ok: true }), (error) => ({ ok: false, error: String(error) }));
const report = (outcome) => fetch("/report", { method: "POST", body: JSON.stringify(outcome) });
(async () => {
  await report(await fetchClip());
  let heard = 0;
  await vorn.listen("clip-progress", () => { heard += 1; });
  const outcome = await fetchClip();
  await report({ ...outcome, heard });
})();
</script></body></html>)", "text/html; charset=utf-8");
    });
    server->Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
      if (request.get_header_value("Host") != service) return void(response.status = 404);
      std::lock_guard lock(mutex);
      reports.push_back(json::parse(request.body, nullptr, false));
      response.set_content("ok", "text/plain");
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return reports.size();
  }
};

// A clip that no page follows shows in the bar once it has run 2 s, with
// the seconds fetched, until its answer; one that the page follows doesn't.
TEST(Desktop, AClipThatNoPageFollowsShowsInTheBar) {
  ClipBarPage page;
  ServedOnLoopback served(*page.server, 443);
  TempDir root;
  const ToolPaths tools = install_test_tools(root.path);
  // Each download takes about 4 s, with ffmpeg's status lines.
  set_fake_behaviour(tools, "download=paced");
  const pid_t pid = start_vorn(root.path, session_bus());
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};

  AnnouncementLog log(pid);
  ASSERT_TRUE(eventually([&] { return count_calls(tools, "probe") == 1; })) << fake_calls(tools);
  const auto called = std::chrono::steady_clock::now();
  std::vector<std::string> seen;
  std::optional<std::chrono::steady_clock::duration> first_seen;
  bool pictured = false;
  ASSERT_TRUE(eventually([&] {
    if (auto notice = read_notice(pid)) {
      if (!first_seen) first_seen = std::chrono::steady_clock::now() - called;
      if (seen.empty() || seen.back() != notice->text) seen.push_back(notice->text);
      if (!pictured && notice->text != "Fetching a clip… 0:00 of 0:10") {
        picture_for_docs(pid, "clip-bar");
        pictured = true;
      }
      EXPECT_TRUE(notice->progress.has_value());
      EXPECT_FALSE(notice->focusable);
    }
    return page.count() == 1;
  }));
  ASSERT_TRUE(first_seen) << "the bar never showed";
  // The call began before the test saw its probe: this much at least has passed.
  EXPECT_GE(*first_seen, 1500ms);
  ASSERT_FALSE(seen.empty());
  const std::regex figure("Fetching a clip… 0:(0[0-9]|10) of 0:10");
  for (const auto& text : seen) EXPECT_TRUE(std::regex_match(text, figure)) << text;
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& text) {
    return text != "Fetching a clip… 0:00 of 0:10";
  })) << "the bar never showed seconds done: " << seen.front();
  // Gone with the answer.
  EXPECT_TRUE(eventually_within(5s, [&] { return !read_notice(pid).has_value(); }));
  // A screen reader heard the stages as they came, not each of the
  // figures: the download, and the joining of its parts at the end.
  auto heard = log.heard();
  if (!heard.empty() && heard.front() == "Fetching a clip: asking YouTube") heard.erase(heard.begin());  // a slow probe
  EXPECT_EQ(heard, (std::vector<std::string>{"Fetching a clip: downloading", "Fetching a clip: finishing"}))
      << "the bar showed " << seen.size() << " figures";

  // The page listens now: its next clip shows no bar.
  bool shown = false;
  ASSERT_TRUE(eventually([&] {
    shown = shown || read_notice(pid).has_value();
    return page.count() == 2;
  }));
  EXPECT_FALSE(shown) << "the bar showed although the page followed the clip";
  std::lock_guard lock(page.mutex);
  EXPECT_EQ(page.reports[0], json({{"ok", true}})) << page.reports[0].dump();
  EXPECT_EQ(page.reports[1]["ok"], true) << page.reports[1].dump();
  EXPECT_GT(page.reports[1]["heard"].get<int>(), 0) << page.reports[1].dump();
}

// Takes connections on a loopback port and never answers them, as a
// service that hangs does.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ~SilentListener() { ::close(fd); }
  // False while the port is still taken (say by the last test's server,
  // whose connections are closing).
  bool listen_on(int port) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 64) == 0;
  }
};

// A reload that cancels a hanging retry ends that retry without success:
// the service still can't be reached, so the notification stays.
TEST(Desktop, AReloadThatCancelsAHangingRetryKeepsTheNotification) {
  TempDir root;
  install_test_tools(root.path);
  const pid_t pid = start_vorn(root.path, session_bus());
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};
  std::optional<WindowFacts> window;
  ASSERT_TRUE(eventually([&] { return (window = find_window_of(pid)).has_value(); }));
  ASSERT_TRUE(eventually([&] {
    auto notice = read_notice(pid);
    return notice && notice->buttons == std::vector<std::string>{"Try again"};
  }));

  SilentListener hanging;
  ASSERT_TRUE(eventually([&] { return hanging.listen_on(443); })) << std::strerror(errno);
  ASSERT_TRUE(press_notice_button(pid, "Try again"));
  const std::string retrying = "Can't reach " + service + ". Retrying…";
  ASSERT_TRUE(eventually([&] {
    auto notice = read_notice(pid);
    return notice && notice->text == retrying;
  }));
  std::this_thread::sleep_for(500ms);  // the retry is under way, waiting for an answer
  ASSERT_TRUE(press_key_in_window(window->id, "F5"));
  const bool gone = eventually_within(3s, [&] { return !read_notice(pid).has_value(); });
  EXPECT_FALSE(gone) << "the cancelled retry counted as a successful load";
}

// The sandbox's network has no default route, so the system's network
// monitor reports it unavailable; a route added by the test brings it back.
struct DefaultRoute {
  DefaultRoute() { std::system("ip route del default >/dev/null 2>&1"); }
  bool add() { return std::system("ip route add default dev lo") == 0; }
  ~DefaultRoute() { std::system("ip route del default >/dev/null 2>&1"); }
};

TEST(Desktop, ANetworkThatComesBackIsRetriedAtOnce) {
  DefaultRoute route;
  TempDir root;
  install_test_tools(root.path);
  const pid_t pid = start_vorn(root.path, session_bus());
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};

  // Failures in a row lengthen the pause; wait for one of 16 s.
  const std::regex countdown("Can't reach .*\\. Retrying in ([0-9]+) s…");
  int seconds_before = 0;
  ASSERT_TRUE(eventually([&] {
    auto notice = read_notice(pid);
    std::smatch match;
    if (notice && std::regex_match(notice->text, match, countdown)) seconds_before = std::stoi(match[1]);
    return seconds_before >= 12;
  })) << "the pause never grew to 16 s";

  // The service answers again and the network comes back: the page loads
  // long before the countdown would have run out. The program's own
  // countdown is the clock here.
  ServicePage page;
  ServedOnLoopback served(*page.server, 443);
  ASSERT_TRUE(route.add());
  int fewest_seconds_seen = seconds_before;
  ASSERT_TRUE(eventually([&] {
    auto notice = read_notice(pid);
    std::smatch match;
    if (notice && std::regex_match(notice->text, match, countdown)) {
      fewest_seconds_seen = std::min(fewest_seconds_seen, std::stoi(match[1]));
    }
    return page.loads >= 1 && !notice;
  }));
  EXPECT_EQ(page.loads, 1);
  EXPECT_GE(fewest_seconds_seen, seconds_before - 8) << "the retry waited for the countdown";
}

// The network comes back a moment before the service does: the immediate
// retry fails, and the next one waits the shortest pause again, not the one
// that the failures before the network went away had reached.
TEST(Desktop, AFailedRetryAfterTheNetworkReturnsStartsTheBackoffAgain) {
  DefaultRoute route;
  TempDir root;
  install_test_tools(root.path);
  const pid_t pid = start_vorn(root.path, session_bus());
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};

  const std::regex countdown("Can't reach .*\\. Retrying in ([0-9]+) s…");
  auto seconds_shown = [&]() -> std::optional<int> {
    auto notice = read_notice(pid);
    std::smatch match;
    if (notice && std::regex_match(notice->text, match, countdown)) return std::stoi(match[1]);
    return std::nullopt;
  };
  // Early in the 8 s pause, so that its own end is at least 4 s away.
  ASSERT_TRUE(eventually([&] { return seconds_shown().value_or(0) >= 6; })) << "the pause never grew to 8 s";

  ASSERT_TRUE(route.add());  // the network is back, the service is not
  // The immediate retry fails at once (nothing listens); the countdown that
  // follows must be the shortest one, not 16 s, nor the old 8 s running out.
  std::optional<int> shortest;
  const bool short_pause = eventually_within(3s, [&] {
    if (auto seconds = seconds_shown()) shortest = std::min(shortest.value_or(*seconds), *seconds);
    return shortest && *shortest <= 2;
  });
  EXPECT_TRUE(short_pause) << "the countdown after the network's return went no lower than "
                           << (shortest ? std::to_string(*shortest) + " s" : std::string("(none seen)"));
}

// The service's page, telling the test whether it has window.vorn.
struct ApiReportingPage {
  std::mutex mutex;
  std::optional<std::string> api;  // typeof window.vorn, once the page reported
  std::unique_ptr<httplib::Server> server = make_https_server();
  ApiReportingPage() {
    server->Get("/clip", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<!DOCTYPE html><html><head><title>clip</title></head><body><script>"
                           "fetch('/api?type=' + typeof window.vorn, { method: 'POST' });</script></body></html>",
                           "text/html; charset=utf-8");
    });
    server->Post("/api", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex);
      api = request.get_param_value("type");
      response.set_content("ok", "text/plain");
    });
  }
  std::optional<std::string> reported() {
    std::lock_guard lock(mutex);
    return api;
  }
};

// Starts `command` (a shell command that ends by exec'ing vorn, so that the
// process is vorn's) with vorn's standard error in `errors`.
pid_t start_through_shell(const fs::path& root, const std::string& command, const fs::path& errors) {
  const fs::path wrapper = root / "start.sh";
  {
    std::ofstream out(wrapper);
    out << "#!/bin/sh\nexec 2>'" << errors.string() << "'\n" << command << "\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  keep_display_open();
  return spawn_vorn_under(wrapper.c_str(), root, {{"DBUS_SESSION_BUS_ADDRESS", session_bus()}});
}

// The notification that `pid` shows, and that standard error says the same.
void expect_said_in_window_and_on_stderr(pid_t pid, const fs::path& errors, const std::string& naming) {
  std::optional<NoticeSeen> notice;
  ASSERT_TRUE(eventually([&] { return (notice = read_notice(pid)).has_value(); })) << "nobody is told";
  EXPECT_NE(notice->text.find(naming), std::string::npos) << notice->text;
  std::string said;
  EXPECT_TRUE(eventually([&] { return (said = read_text(errors)).find(notice->text) != std::string::npos; }))
      << "standard error: " << said;
}

// A copy of vorn outside both the build tree and an installation: it finds
// its bridge only where an installation puts it. Without one there it says
// so, on standard error and in the window, and never shows the page as if
// all were well.
TEST(Desktop, ACopiedVornWithoutItsBridgeSaysSo) {
  ApiReportingPage page;
  ServedOnLoopback served(*page.server, 443);
  TempDir root;
  install_test_tools(root.path);
  const fs::path copy = root.path / "elsewhere/bin/vorn";
  fs::create_directories(copy.parent_path());
  fs::copy_file(VORN_BINARY, copy);
  const fs::path errors = root.path / "stderr.txt";
  const pid_t pid = start_through_shell(root.path, "exec '" + copy.string() + "'", errors);
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};
  ASSERT_TRUE(eventually([&] { return page.reported().has_value(); })) << "the page never loaded";
  if (page.reported() == "object") return;  // an installed vorn's bridge: it works
  expect_said_in_window_and_on_stderr(pid, errors, "vorn-bridge.so");
}

// Where bubblewrap can't make a sandbox (here it is replaced by a program
// that fails), vorn says so and runs the page without it, bridge and all.
TEST(Desktop, WithoutAWorkingSandboxVornSaysSoAndRunsThePage) {
  ApiReportingPage page;
  ServedOnLoopback served(*page.server, 443);
  TempDir root;
  install_test_tools(root.path);
  const fs::path errors = root.path / "stderr.txt";
  const pid_t pid = start_through_shell(
      root.path,
      "exec unshare --mount --propagation private sh -c \"mount --bind /bin/false /usr/bin/bwrap && exec '" +
          std::string(VORN_BINARY) + "'\"",
      errors);
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};
  ASSERT_TRUE(eventually([&] { return page.reported().has_value(); })) << "the page never loaded";
  EXPECT_EQ(page.reported(), "object");
  expect_said_in_window_and_on_stderr(pid, errors, "sandbox");
}

}  // namespace
}  // namespace vorn::test
