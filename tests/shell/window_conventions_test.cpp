// The desktop's conventions in the real window under Xvfb, with real key
// events (XTest): the zoom keys zoom the page (read as the page's own
// innerWidth, which shrinks as the zoom grows), F11 toggles full screen, and
// the window's size, maximised state and zoom come back at the next start;
// a state file that is damaged, out of bounds or can't be written means the
// defaults, and nothing else. Xvfb has no window manager: the test answers
// the window's state requests as one would (WindowStateAnswerer).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_desktop.hpp"
#include "test_server.hpp"
#include "vorn_process.hpp"
#include "x11_window.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string app_id = VORN_APP_ID;

// Reports the page's viewport whenever it changes.
const std::string service_page = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>clip</title></head>
<body><script>
let last = "";
setInterval(() => {
  const now = JSON.stringify({ w: innerWidth, h: innerHeight });
  if (now === last) return;
  last = now;
  fetch("/report", { method: "POST", body: now });
}, 50);
</script></body></html>)";

struct Viewport {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<json> latest;

  void reset() {
    std::lock_guard lock(mutex);
    latest.reset();
  }
  // Waits until the page's innerWidth is about `width` (±2 px, as the
  // engine rounds).
  bool width_becomes(double width, std::string* seen) {
    std::unique_lock lock(mutex);
    const bool met = changed.wait_for(lock, 30s, [&] {
      return latest && std::abs(latest->value("w", 0.0) - width) <= 2.0;
    });
    *seen = latest ? latest->dump() : "nothing";
    return met;
  }
};

// The page's width at zoom `zoom` in a view `view_width` wide.
double page_width(int view_width, double zoom) { return view_width / zoom; }

class WindowConventions : public ::testing::Test {
 protected:
  void SetUp() override {
    keep_display_open();
    https->Get("/clip", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(service_page, "text/html; charset=utf-8");
    });
    https->Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
      json report = json::parse(request.body, nullptr, false);
      if (!report.is_discarded()) {
        std::lock_guard lock(viewport.mutex);
        viewport.latest = report;
        viewport.changed.notify_all();
      }
      response.set_content("ok", "text/plain");
    });
    served = std::make_unique<ServedOnLoopback>(*https, 443);
  }

  fs::path state_file() const { return home.root / "state" / app_id / "window-state"; }

  // Starts vorn and waits for its window and the page's first report.
  void launch(const EnvironmentChanges& more = {}) {
    viewport.reset();
    pid = spawn_vorn_under(VORN_BINARY, home.root, more);
    ASSERT_GT(pid, 0);
    reaper.emplace(pid);
    ASSERT_TRUE(eventually([&] { return (window = find_window_of(pid)).has_value(); })) << "no window";
    std::unique_lock lock(viewport.mutex);
    ASSERT_TRUE(viewport.changed.wait_for(lock, patience, [&] { return viewport.latest.has_value(); }))
        << "the page never reported";
  }

  WindowFacts facts() {
    auto now = find_window_of(pid);
    return now ? *now : WindowFacts{};
  }

  void press(const std::string& key, const std::vector<std::string>& held = {}) {
    ASSERT_TRUE(press_key_in_window(window->id, key, held)) << key;
  }

  void expect_page_width(double width, const std::string& after) {
    std::string seen;
    EXPECT_TRUE(viewport.width_becomes(width, &seen)) << after << ": the page is " << seen << ", not " << width;
  }

  // Closes the window as its close button does; vorn's exit status.
  int close_window() {
    EXPECT_TRUE(request_close(window->id));
    int status = -1;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    EXPECT_TRUE(ended) << "closing didn't end vorn";
    reaper.reset();
    return ended ? status : -1;
  }

  TempHome home;
  std::unique_ptr<httplib::Server> https = make_https_server();
  std::unique_ptr<ServedOnLoopback> served;
  WindowStateAnswerer window_manager;
  Viewport viewport;
  pid_t pid = 0;
  std::optional<ChildReaper> reaper;
  std::optional<WindowFacts> window;
};

// Each key from each key that means it, through the steps, and at the ends
// the bounds hold.
TEST_F(WindowConventions, ZoomKeysZoomThePage) {
  launch();
  ASSERT_EQ(window->width, 1280);
  expect_page_width(1280, "at the start");
  struct Step {
    std::string key;
    std::vector<std::string> held;
    int times;
    double zoom;
  };
  const std::vector<Step> steps = {
      {"equal", {"Control_L"}, 1, 1.1},
      {"plus", {"Control_L", "Shift_L"}, 1, 1.2},
      {"KP_Add", {"Control_L"}, 1, 1.33},
      {"minus", {"Control_L"}, 1, 1.2},
      {"KP_Subtract", {"Control_L"}, 1, 1.1},
      {"0", {"Control_L"}, 1, 1.0},
      {"minus", {"Control_L"}, 12, 0.3},  // 30 % and no further
      {"equal", {"Control_L"}, 16, 3.0},  // 300 % and no further
      {"0", {"Control_L"}, 1, 1.0},
  };
  for (const auto& step : steps) {
    for (int i = 0; i < step.times; ++i) press(step.key, step.held);
    expect_page_width(page_width(1280, step.zoom), step.key + " x" + std::to_string(step.times));
  }
  // A key with another modifier is the page's.
  press("equal", {"Control_L", "Alt_L"});
  press("F11", {"Control_L"});
  std::this_thread::sleep_for(500ms);
  expect_page_width(1280, "Ctrl+Alt+equal");
  EXPECT_EQ(facts().width, 1280) << "Ctrl+F11 made the window full screen";
}

TEST_F(WindowConventions, F11TogglesFullScreen) {
  launch();
  const auto has = [](const WindowFacts& f, const std::string& atom) {
    return std::ranges::find(f.wm_state, atom) != f.wm_state.end();
  };
  press("F11");
  EXPECT_TRUE(eventually_within(30s, [&] { return has(facts(), "_NET_WM_STATE_FULLSCREEN"); }));
  expect_page_width(1600, "F11");  // the whole screen
  press("F11");
  EXPECT_TRUE(eventually_within(30s, [&] { return !has(facts(), "_NET_WM_STATE_FULLSCREEN"); }));
  expect_page_width(1280, "F11 again");
  EXPECT_EQ(facts().width, 1280);
  EXPECT_EQ(facts().height, 840);
}

// Resized, zoomed and then made full screen: the next start has the size
// it had before full screen, and the zoom. Maximised: the next start is
// maximised, with the same size to come back to. The web process can't
// see the file.
TEST_F(WindowConventions, SizeMaximisedStateAndZoomAreKeptAcrossARestart) {
  launch();
  ASSERT_TRUE(resize_window(window->id, 1000, 700));
  ASSERT_TRUE(eventually_within(30s, [&] { return facts().width == 1000 && facts().height == 700; }));
  for (int i = 0; i < 4; ++i) press("equal", {"Control_L"});
  expect_page_width(page_width(1000, 1.5), "four zoom steps");
  press("F11");
  expect_page_width(page_width(1600, 1.5), "full screen");
  EXPECT_EQ(close_window(), 0);
  EXPECT_EQ(read_file(state_file()), "# vorn's window, as it was last left\nwidth=1000\nheight=700\nmaximized=0\nzoom=1.5000\n");
  EXPECT_EQ(fs::status(state_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  launch();
  EXPECT_EQ(window->width, 1000);
  EXPECT_EQ(window->height, 700);
  expect_page_width(page_width(1000, 1.5), "after the restart");
  const pid_t web = web_process_of(pid);
  ASSERT_NE(web, 0);
  const fs::path seen_by_web = fs::path("/proc/" + std::to_string(web) + "/root") / fs::relative(state_file(), "/");
  EXPECT_FALSE(fs::exists(seen_by_web.parent_path())) << "the web process sees the state directory";
  // Maximised, as a window manager's button would.
  ASSERT_TRUE(request_window_state(window->id, true, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"));
  expect_page_width(page_width(1600, 1.5), "maximised");
  press("0", {"Control_L"});
  expect_page_width(1600, "Ctrl+0");
  EXPECT_EQ(close_window(), 0);
  EXPECT_EQ(read_file(state_file()), "# vorn's window, as it was last left\nwidth=1000\nheight=700\nmaximized=1\nzoom=1.0000\n");

  launch();
  const auto state = facts().wm_state;
  EXPECT_NE(std::ranges::find(state, "_NET_WM_STATE_MAXIMIZED_VERT"), state.end());
  EXPECT_NE(std::ranges::find(state, "_NET_WM_STATE_MAXIMIZED_HORZ"), state.end());
  expect_page_width(window->width, "maximised at the start");
  EXPECT_EQ(close_window(), 0);
}

// A file vorn can't use means the defaults; one it can't write is no harm:
// the window works and closes as ever.
TEST_F(WindowConventions, UnusableStateFilesMeanTheDefaults) {
  struct Row {
    std::string name;
    std::function<void(const fs::path& file)> prepare;
    EnvironmentChanges more;
    int width, height;
    double zoom;
  };
  const fs::path not_a_directory = home.root / "plain-file";
  write_file(not_a_directory, "");
  const std::vector<Row> rows = {
      {"damaged", [](const fs::path& file) { write_file(file, "width=1500\nheight=1000\nzoom=2\nnot a setting\n"); },
       {}, 1280, 840, 1.0},
      {"binary", [](const fs::path& file) { write_file(file, std::string("\x7f" "ELF\0\0\1", 7) + std::string(9000, 'x')); },
       {}, 1280, 840, 1.0},
      {"out of bounds", [](const fs::path& file) { write_file(file, "width=300\nheight=200\nzoom=9\n"); },
       {}, 900, 600, 3.0},
      {"a directory in its place", [](const fs::path& file) { fs::create_directories(file / "inside"); },
       {}, 1280, 840, 1.0},
      {"no state directory to make", [](const fs::path&) {},
       {{"XDG_STATE_HOME", not_a_directory.string()}}, 1280, 840, 1.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home.root / "state");
    fs::create_directories(state_file().parent_path());
    row.prepare(state_file());
    launch(row.more);
    EXPECT_EQ(window->width, row.width);
    EXPECT_EQ(window->height, row.height);
    expect_page_width(page_width(row.width, row.zoom), "at the start");
    press("0", {"Control_L"});  // a change to keep
    expect_page_width(row.width, "Ctrl+0");
    EXPECT_EQ(close_window(), 0);
  }
}

}  // namespace
}  // namespace vorn::test
