// The first start on a new machine, in a real window under Xvfb: vorn built
// with a tool set of small stand-ins that a throttled loopback server hands
// out as https://tools.test/. While the start-up maintenance installs them,
// the notification shows which download runs and its growing figures, and
// the service's page hears them as events; a foreign frame inside that page
// hears nothing, a document of the service that listens late hears where
// the pass stands. A failed pass offers to try again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
const std::string app_id(build::app_id);
const fs::path served_files = fs::path(VORN_LOOPBACK_TOOLS_DIR) / "files";

// Listens to the pass, with a frame of another site inside; reports every
// event each time a pass has ended (the first time also asking the frame for
// its own report). Whenever the test asks, it opens a frame of its own site
// that starts listening then.
const std::string service_page = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>clip</title></head><body>
<iframe src="https://other.example/frame" width="300" height="100"></iframe><script>
const report = (name, outcome) => fetch("/report", { method: "POST", body: JSON.stringify({ name, outcome }) });
const events = [], times = [];
let ends = 0;
addEventListener("click", () => report("page-clicked", true));
const openLateFrames = async () => {
  for (let n = 1; ;) {
    const asked = await fetch("/late-wanted?n=" + n);
    if (asked.status !== 200) continue;
    const frame = document.createElement("iframe");
    frame.src = "/late?n=" + n++;
    document.body.append(frame);
  }
};
vorn.listen("tools-progress", (e) => {
  events.push(e.payload);
  times.push(performance.now());
  if ("done" in e.payload || "error" in e.payload) {
    const suffix = ++ends === 1 ? "" : "-" + ends;
    report("times" + suffix, times);
    report("events" + suffix, events);
    if (ends === 1) document.querySelector("iframe").contentWindow.postMessage("report", "https://other.example");
  }
}).then(() => { fetch("/ready", { method: "POST" }); openLateFrames(); },
        (error) => report("events", { refused: String(error) }));
</script></body></html>)";

// A document of the service that starts listening only now; it reports
// what it heard in its first second.
const std::string late_frame = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
const name = "late-" + new URLSearchParams(location.search).get("n");
const report = (outcome) => fetch("/report", { method: "POST", body: JSON.stringify({ name, outcome }) });
const got = [];
vorn.listen("tools-progress", (e) => got.push(e.payload))
    .then(() => setTimeout(() => report({ got }), 1000), (error) => report({ refused: String(error) }));
</script></body></html>)";

// A foreign page that wants the same events: it listens as the service's
// page does, and keeps whatever reaches it.
const std::string foreign_frame = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
const got = [];
let refused = null;
const ready = () => fetch("/ready", { method: "POST" });
window.vorn.listen("tools-progress", (e) => got.push(e)).then(ready, (error) => { refused = String(error); ready(); });
addEventListener("message", (m) => {
  if (m.data !== "report") return;
  fetch("/report", { method: "POST", body: JSON.stringify({ name: "foreign", outcome: { got, refused } }) });
});
</script></body></html>)";

struct Exchange {
  std::string corrupt_file;  // served with one byte changed
  int corrupt_times = 1000;  // for that many requests of it, then whole
  bool hold_tools = false;   // the tools wait until the test lets them go
  std::string stall_file;    // stops after its first 256 KiB until the test lets it go
  bool stalled = false, stall_released = false;
  int late_frames_wanted = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, json> reports;
  std::map<std::string, int> ready;  // how often each host's page has asked for its events
  std::optional<std::chrono::steady_clock::time_point> tools_asked;  // the first tool request's arrival

  void set(const std::function<void(Exchange&)>& change) {
    std::lock_guard lock(mutex);
    change(*this);
    changed.notify_all();
  }
  // Opens the next late listener in the service's page and gives its report.
  std::optional<json> late_listener_report() {
    int n = 0;
    set([&](Exchange& e) { n = ++e.late_frames_wanted; });
    return wait_for("late-" + std::to_string(n));
  }

  std::optional<json> wait_for(const std::string& name) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, patience, [&] { return reports.contains(name); })) return std::nullopt;
    return reports[name];
  }
};

// One server on 443 answers for the service, the foreign site and tools.test.
void serve(httplib::Server& server, Exchange& exchange) {
  server.Get("/clip", [](const httplib::Request& request, httplib::Response& response) {
    if (request.get_header_value("Host") != service) return void(response.status = 404);
    response.set_content(service_page, "text/html; charset=utf-8");
  });
  server.Get("/frame", [](const httplib::Request& request, httplib::Response& response) {
    if (request.get_header_value("Host") != "other.example") return void(response.status = 404);
    response.set_content(foreign_frame, "text/html; charset=utf-8");
  });
  server.Get("/late", [](const httplib::Request& request, httplib::Response& response) {
    if (request.get_header_value("Host") != service) return void(response.status = 404);
    response.set_content(late_frame, "text/html; charset=utf-8");
  });
  // Answers when the test wants the n-th late frame; a short wait, so that
  // the server can always stop soon.
  server.Get("/late-wanted", [&exchange](const httplib::Request& request, httplib::Response& response) {
    const int n = std::atoi(request.get_param_value("n").c_str());
    std::unique_lock lock(exchange.mutex);
    const bool wanted = exchange.changed.wait_for(lock, 500ms, [&] { return exchange.late_frames_wanted >= n; });
    response.status = wanted ? 200 : 204;
  });
  server.Post("/ready", [&exchange](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(exchange.mutex);
    ++exchange.ready[request.get_header_value("Host")];
    exchange.changed.notify_all();
    response.set_content("ok", "text/plain");
  });
  server.Post("/report", [&exchange](const httplib::Request& request, httplib::Response& response) {
    const json report = json::parse(request.body, nullptr, false);
    if (report.is_discarded() || !report.contains("name")) return void(response.status = 400);
    std::lock_guard lock(exchange.mutex);
    exchange.reports[report["name"].get<std::string>()] = report.value("outcome", json());
    exchange.changed.notify_all();
    response.set_content("ok", "text/plain");
  });
  // The tools: not before both pages listen, then 64 KiB every 100 ms, so
  // that each one takes a couple of seconds.
  server.Get(R"(/(ffmpeg\.zip|deno\.zip|yt-dlp_linux))", [&exchange](const httplib::Request& request,
                                                                     httplib::Response& response) {
    if (request.get_header_value("Host") != "tools.test") return void(response.status = 404);
    {
      std::unique_lock lock(exchange.mutex);
      if (!exchange.tools_asked) {
        exchange.tools_asked = std::chrono::steady_clock::now();
        exchange.changed.notify_all();
      }
      exchange.changed.wait_for(lock, patience, [&] { return exchange.ready.size() == 2 && !exchange.hold_tools; });
    }
    const std::string file = request.matches[1].str();
    auto bytes = std::make_shared<std::string>(read_file(served_files / file));
    {
      std::lock_guard lock(exchange.mutex);
      if (file == exchange.corrupt_file && exchange.corrupt_times-- > 0) (*bytes)[bytes->size() / 2] ^= 1;
    }
    const bool stalls = file == exchange.stall_file;
    response.set_content_provider(bytes->size(), "application/octet-stream",
                                  [bytes, stalls, &exchange](std::size_t offset, std::size_t length,
                                                             httplib::DataSink& sink) {
                                    if (stalls && offset >= 256 * 1024) {
                                      std::unique_lock lock(exchange.mutex);
                                      exchange.stalled = true;
                                      exchange.changed.notify_all();
                                      exchange.changed.wait_for(lock, patience, [&] { return exchange.stall_released; });
                                    }
                                    std::this_thread::sleep_for(100ms);
                                    return sink.write(bytes->data() + offset, std::min<std::size_t>(length, 65536));
                                  });
  });
}

// Reads the notification through the accessibility tree, as often as it
// can, and keeps each change of what it shows. The accessibility library
// serves one thread at a time: while a watcher runs, the test itself reads
// nothing through it.
class NoticeWatcher {
 public:
  explicit NoticeWatcher(pid_t pid)
      : thread_([this, pid] {
          std::optional<NoticeSeen> last;
          while (!stop_) {
            auto now = read_notice(pid);
            // Caught while GTK maps or hides it, the bar may show with no
            // message label yet (or any more): not a state the person sees.
            if (now && now->text.empty()) {
              std::this_thread::sleep_for(20ms);
              continue;
            }
            const auto same = [](const std::optional<NoticeSeen>& a, const std::optional<NoticeSeen>& b) {
              return a.has_value() == b.has_value() && (!a || (a->text == b->text && a->progress == b->progress));
            };
            if (!same(now, last)) {
              std::lock_guard lock(mutex_);
              if (now) seen_.push_back(*now);
              last = now;
              showing_ = now.has_value();
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~NoticeWatcher() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<NoticeSeen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool showing() {
    std::lock_guard lock(mutex_);
    return showing_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<NoticeSeen> seen_;
  bool showing_ = false;
  std::thread thread_;
};

// vorn on a new machine (nothing under `root` yet), on the test's session bus.
pid_t start_vorn_on_new_machine(const fs::path& root, EnvironmentChanges more = {}) {
  keep_display_open();
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus) return -1;
  more.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
  return spawn_vorn_under(VORN_LOOPBACK_TOOLS_BINARY, root, more);
}

// With VORN_SCREENSHOT_DIR set, keeps what the notification looks like as
// NAME.ppm there (docs/screenshots/README.md makes the PNGs from them).
void keep_screenshot(pid_t pid, const std::string& name) {
  const char* dir = std::getenv("VORN_SCREENSHOT_DIR");
  if (!dir) return;
  auto area = notice_area_on_screen(pid);
  if (!area) return;
  constexpr int margin = 16;
  area->x = std::max(0, area->x - margin);
  area->y = std::max(0, area->y - margin);
  area->width += 2 * margin;
  area->height += 2 * margin;
  if (auto pixels = grab_screen(*area)) save_ppm(*pixels, fs::path(dir) / (name + ".ppm"));
}

// How a button of the notification looks on the screen: its background (the
// commonest colour inside its border) and how well the most distinct pixel
// of its label, its darkest or lightest, reads against that.
struct ButtonLook {
  Rgb background{};
  double contrast = 1;
};

std::optional<ButtonLook> look_of_button(pid_t pid, const std::string& label) {
  auto area = notice_button_on_screen(pid, label);
  if (!area) return std::nullopt;
  auto pixels = grab_screen(*area);
  if (!pixels) return std::nullopt;
  constexpr int inset_x = 6, inset_y = 4;  // past the border and the rounded corners
  std::map<Rgb, int> counts;
  for (int y = inset_y; y < pixels->height - inset_y; ++y) {
    for (int x = inset_x; x < pixels->width - inset_x; ++x) ++counts[pixels->at(x, y)];
  }
  if (counts.empty()) return std::nullopt;
  ButtonLook look;
  look.background = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                      return a.second < b.second;
                    })->first;
  for (const auto& [colour, count] : counts) look.contrast = std::max(look.contrast, contrast_ratio(colour, look.background));
  return look;
}

std::uint64_t served_size(const std::string& tool) {
  return fs::file_size(served_files / (tool == "yt-dlp" ? "yt-dlp_linux" : tool + ".zip"));
}

// Each test: the service, the foreign site and tools.test on loopback, and
// vorn on a new machine, ended with the test.
class ToolsWindow : public testing::Test {
 protected:
  Exchange exchange;  // set what it serves before start()
  std::unique_ptr<httplib::Server> https = make_https_server();
  std::optional<ServedOnLoopback> served;
  TempDir root;
  pid_t pid = -1;
  std::optional<ChildReaper> reaper;

  void start(EnvironmentChanges environment = {}) {
    serve(*https, exchange);
    served.emplace(*https, 443);
    pid = start_vorn_on_new_machine(root.path, std::move(environment));
    reaper.emplace(pid);
  }
  void TearDown() override {
    // The service's page asks for late frames in short waits; let them end.
    exchange.set([](Exchange& e) {
      e.stall_released = true;
      e.hold_tools = false;
    });
  }
};

TEST_F(ToolsWindow, AFirstInstallationShowsItsProgressToThePersonAndToThePageOnly) {
  start();
  ASSERT_GT(pid, 0) << "run under dbus-run-session";
  NoticeWatcher notices(pid);
  std::optional<WindowFacts> before;
  ASSERT_TRUE(eventually([&] { return (before = find_window_of(pid)).has_value(); }));

  // The page heard every tool's figures in order, then that the pass is done.
  const auto events = exchange.wait_for("events");
  ASSERT_TRUE(events && events->is_array()) << (events ? events->dump() : "the page never reported");
  ASSERT_GE(events->size(), 4u) << events->dump();
  EXPECT_EQ(events->back(), json({{"done", true}})) << events->dump();
  std::vector<std::string> tools_in_order;
  std::map<std::string, std::uint64_t> last_received;
  // The page began to listen while the pass connected: it first heard that
  // state, the first step at nought.
  const json at_nought = {{"tool", "ffmpeg"}, {"received", 0}, {"total", nullptr}, {"step", 1}, {"steps", 3}};
  const std::size_t first_figure = events->front() == at_nought ? 1 : 0;
  for (std::size_t i = first_figure; i + 1 < events->size(); ++i) {
    const json& event = (*events)[i];
    ASSERT_TRUE(event.contains("tool") && event.contains("received") && event.contains("total")) << event.dump();
    const std::string tool = event["tool"];
    EXPECT_EQ(event["total"], served_size(tool)) << event.dump();
    if (tools_in_order.empty() || tools_in_order.back() != tool) {
      tools_in_order.push_back(tool);
    } else {
      EXPECT_GE(event["received"].get<std::uint64_t>(), last_received[tool]) << events->dump();
    }
    last_received[tool] = event["received"];
    // Which of the pass's downloads it is.
    EXPECT_EQ(event.value("step", json()), tools_in_order.size()) << event.dump();
    EXPECT_EQ(event.value("steps", json()), 3) << event.dump();
  }
  EXPECT_EQ(tools_in_order, (std::vector<std::string>{"ffmpeg", "deno", "yt-dlp"})) << events->dump();
  // The transfer hands over a piece many times a second; the page hears
  // about five figures a second (a little more where delivery bunches them).
  const auto times = exchange.wait_for("times");
  ASSERT_TRUE(times && times->size() == events->size());
  for (const std::string& tool : tools_in_order) {
    std::vector<double> at;
    for (std::size_t i = first_figure; i + 1 < events->size(); ++i) {
      if ((*events)[i]["tool"] == tool) at.push_back((*times)[i]);
    }
    const double seconds = (at.back() - at.front()) / 1000;
    EXPECT_LE(at.size(), 5 * seconds + 3) << tool << ": " << at.size() << " figures in " << seconds << " s";
  }
  for (const auto& [tool, received] : last_received) EXPECT_EQ(received, served_size(tool)) << tool;

  // The foreign frame was refused and heard nothing, its handler notwithstanding.
  const auto foreign = exchange.wait_for("foreign");
  ASSERT_TRUE(foreign) << "the foreign frame never reported";
  EXPECT_EQ((*foreign)["refused"], "Command event.listen not allowed by ACL") << foreign->dump();
  EXPECT_EQ((*foreign)["got"], json::array()) << foreign->dump();

  // A document of the service that listens once the pass went well hears nothing.
  const auto late = exchange.late_listener_report();
  ASSERT_TRUE(late) << "the late listener never reported";
  EXPECT_EQ(*late, json({{"got", json::array()}})) << late->dump();

  // The person saw each download named, its figures grow under a bar of its
  // own, then that the tools are ready, until that went too.
  EXPECT_TRUE(eventually([&] { return !notices.showing(); })) << "the notification stayed after the pass";
  notices.stop();
  const std::regex figures("Downloading video tools \\(([0-9]) of 3: ([a-z-]+)\\)… ([0-9.]+) of ([0-9.]+) MB");
  const std::regex connecting("Downloading video tools \\(([0-9]) of 3: ([a-z-]+)\\)… connecting to tools\\.test");
  auto seen = notices.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().text, "Video tools ready");
  EXPECT_TRUE(seen.back().buttons.empty());
  EXPECT_FALSE(seen.back().progress);
  seen.pop_back();
  std::map<int, std::vector<double>> received_by_step, bar_by_step;
  std::vector<int> steps_seen, steps_connecting;
  for (const NoticeSeen& notice : seen) {
    std::smatch match;
    // Each download says where it connects before its first figure.
    if (std::regex_match(notice.text, match, connecting)) {
      const int step = std::stoi(match[1]);
      EXPECT_EQ(match[2], tools_in_order[step - 1]) << notice.text;
      EXPECT_TRUE(steps_seen.empty() || steps_seen.back() < step) << notice.text << " after its figures";
      steps_connecting.push_back(step);
      EXPECT_TRUE(notice.progress) << notice.text;
      continue;
    }
    ASSERT_TRUE(std::regex_match(notice.text, match, figures)) << notice.text;
    EXPECT_TRUE(notice.buttons.empty()) << notice.text;
    const int step = std::stoi(match[1]);
    ASSERT_TRUE(step >= 1 && step <= 3) << notice.text;
    EXPECT_EQ(match[2], tools_in_order[step - 1]) << notice.text;
    EXPECT_NEAR(std::stod(match[4]), served_size(tools_in_order[step - 1]) / 1e6, 0.051) << notice.text;
    if (steps_seen.empty() || steps_seen.back() != step) steps_seen.push_back(step);
    received_by_step[step].push_back(std::stod(match[3]));
    ASSERT_TRUE(notice.progress) << notice.text;
    EXPECT_GE(*notice.progress, 0.0);
    EXPECT_LE(*notice.progress, 1.0);
    bar_by_step[step].push_back(*notice.progress);
  }
  // In order of the steps, each figure and bar growing within its step.
  EXPECT_TRUE(std::is_sorted(steps_seen.begin(), steps_seen.end()));
  EXPECT_FALSE(steps_connecting.empty()) << "no download said where it connects";
  EXPECT_EQ(steps_connecting.front(), 1) << "the pass began without a word";
  std::size_t growing = 0;
  for (const auto& [step, received] : received_by_step) {
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end())) << step;
    EXPECT_TRUE(std::is_sorted(bar_by_step[step].begin(), bar_by_step[step].end())) << step;
    if (received.front() < received.back()) ++growing;
  }
  EXPECT_GE(growing, 1u) << "no figure ever grew";
  const auto after = find_window_of(pid);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->width, before->width);
  EXPECT_EQ(after->height, before->height);

  // What was installed is what was served.
  const fs::path tools = root.path / "data" / app_id / "tools";
  EXPECT_EQ(read_file(tools / "yt-dlp"), read_file(served_files / "yt-dlp_linux"));
  EXPECT_TRUE(fs::exists(tools / ".pins"));
  // Then the start-up update ran the yt-dlp just installed.
  EXPECT_TRUE(eventually([&] { return fs::exists(tools / "yt-dlp.runs"); })) << "yt-dlp was never started";
  EXPECT_EQ(read_file(tools / "yt-dlp.runs"), "-U\n");

  ASSERT_TRUE(request_close(after->id));
  int status = 0;
  ASSERT_TRUE(eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A pass that fails says so plainly, with its message under it, until the
// person closes it or tries again; the page hears the message.
TEST_F(ToolsWindow, AFailedInstallationSaysWhyUntilThePersonClosesIt) {
  exchange.corrupt_file = "deno.zip";
  start();
  ASSERT_GT(pid, 0) << "run under dbus-run-session";

  const std::string message = "A video tool download didn't match its checksum (https://tools.test/deno.zip).";
  const auto events = exchange.wait_for("events");
  ASSERT_TRUE(events && events->is_array() && !events->empty()) << (events ? events->dump() : "the page never reported");
  EXPECT_EQ(events->back(), json({{"error", message}})) << events->dump();

  std::optional<NoticeSeen> notice;
  ASSERT_TRUE(eventually([&] { return (notice = read_notice(pid)) && notice->detail == message; }))
      << (notice ? notice->text + " / " + notice->detail : "(no notification)");
  EXPECT_EQ(notice->text, "Couldn't download the video tools.");
  EXPECT_EQ(notice->buttons, (std::vector<std::string>{"Try again", "Close"}));
  EXPECT_FALSE(notice->progress);
  EXPECT_EQ(notice->focusable_buttons, (std::vector<std::string>{"Try again", "Close"}));
  EXPECT_EQ(notice->focused, "") << "a notification that asks nothing took the focus from the page";
  // The page just above the bar still takes clicks.
  const auto bar = notice_area_on_screen(pid);
  const auto window = find_window_of(pid);
  ASSERT_TRUE(bar && window);
  ASSERT_TRUE(click_in_window(window->id, bar->x + bar->width / 2, bar->y - 40));
  EXPECT_TRUE(exchange.wait_for("page-clicked")) << "the click above the bar never reached the page";
  // It stays until the person closes it.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(read_notice(pid).has_value());
  ASSERT_TRUE(press_notice_button(pid, "Close"));
  EXPECT_TRUE(eventually([&] { return !read_notice(pid).has_value(); }));
  EXPECT_FALSE(fs::exists(root.path / "data" / app_id / "tools" / ".pins"));
}

// Try again after a failed pass runs a whole new one, which shows like the
// first and tells the page how it went.
TEST_F(ToolsWindow, TryAgainAfterAFailedPassInstallsTheTools) {
  exchange.corrupt_file = "deno.zip";
  exchange.corrupt_times = 1;
  start();
  ASSERT_GT(pid, 0) << "run under dbus-run-session";
  ASSERT_TRUE(exchange.wait_for("events"));
  std::optional<NoticeSeen> notice;
  ASSERT_TRUE(eventually([&] { return (notice = read_notice(pid)) && !notice->detail.empty(); }))
      << (notice ? notice->text : "(no notification)");
  EXPECT_EQ(notice->name, "Couldn't download the video tools.");
  EXPECT_EQ(notice->description, notice->detail);
  std::this_thread::sleep_for(300ms);  // drawn, not only built
  const auto failure_bar = notice_area_on_screen(pid);
  ASSERT_TRUE(failure_bar);

  // Try again shows at once that a pass runs, before any byte of it (the
  // tools are held back), and a document that starts listening now hears
  // that pass, not the failure.
  exchange.set([](Exchange& e) { e.hold_tools = true; });
  std::optional<AnnouncementLog> log(std::in_place, pid);
  ASSERT_TRUE(press_notice_button(pid, "Try again"));
  const std::string first_step = "Downloading video tools (1 of 3: ffmpeg)…";
  EXPECT_TRUE(eventually_within(200ms, [&] {
    notice = read_notice(pid);
    return notice && notice->text.starts_with(first_step) && notice->progress && notice->buttons.empty();
  })) << (notice ? notice->text : "(no notification)");
  ASSERT_TRUE(eventually([&] { return (notice = read_notice(pid)) && notice->text.starts_with(first_step); }))
      << (notice ? notice->text : "(no notification)");
  const auto during = exchange.late_listener_report();
  ASSERT_TRUE(during) << "the late listener never reported";
  EXPECT_EQ(*during, json({{"got", json::array({json{{"tool", "ffmpeg"}, {"received", 0}, {"total", nullptr},
                                                      {"step", 1}, {"steps", 3}}})}}))
      << during->dump();
  exchange.set([](Exchange& e) { e.hold_tools = false; });

  // The new pass's figures, named as the first pass's were.
  ASSERT_TRUE(eventually([&] {
    notice = read_notice(pid);
    return notice && notice->text.starts_with("Downloading video tools (2 of 3: deno)… ") && notice->progress > 0.2;
  })) << (notice ? notice->text : "(no notification)");
  keep_screenshot(pid, "downloading");
  const auto second = exchange.wait_for("events-2");
  ASSERT_TRUE(second && second->is_array()) << (second ? second->dump() : "the page never heard the second pass end");
  EXPECT_EQ(second->back(), json({{"done", true}})) << second->dump();
  const auto first_of_second = std::find_if(second->begin(), second->end(), [](const json& e) {
    return e.is_object() && e.contains("error");
  });
  ASSERT_NE(first_of_second, second->end());
  ASSERT_NE(first_of_second + 1, second->end());
  EXPECT_EQ((*(first_of_second + 1)).value("tool", ""), "ffmpeg") << second->dump();

  ASSERT_TRUE(eventually([&] { return (notice = read_notice(pid)) && notice->text == "Video tools ready"; }))
      << (notice ? notice->text : "(no notification)");
  keep_screenshot(pid, "ready");
  // Where the wide failure was and the narrow bar isn't, the page shows
  // again: no shadow or border of the old bar stayed behind.
  std::this_thread::sleep_for(300ms);
  const auto ready_bar = notice_area_on_screen(pid);
  ASSERT_TRUE(ready_bar);
  EXPECT_LT(ready_bar->width, failure_bar->width);
  constexpr int shadow = 14;
  // Within the window: the bar's shadow reaches its bottom edge.
  const int window_bottom = failure_bar->y + failure_bar->height + 12;
  const ScreenArea old_area{.x = failure_bar->x - shadow, .y = failure_bar->y - shadow,
                            .width = failure_bar->width + 2 * shadow,
                            .height = window_bottom - (failure_bar->y - shadow)};
  const auto pixels = grab_screen(old_area);
  const auto page_colour = grab_screen(ScreenArea{.x = old_area.x, .y = old_area.y - 40, .width = 1, .height = 1});
  ASSERT_TRUE(pixels && page_colour);
  int stale = 0;
  for (int y = 0; y < pixels->height; ++y) {
    for (int x = 0; x < pixels->width; ++x) {
      const int sx = old_area.x + x, sy = old_area.y + y;
      // The new bar's own shadow reaches further than its blur radius.
      constexpr int new_shadow = 2 * shadow;
      const bool under_new_bar = sx >= ready_bar->x - new_shadow && sx < ready_bar->x + ready_bar->width + new_shadow &&
                                 sy >= ready_bar->y - new_shadow && sy < ready_bar->y + ready_bar->height + new_shadow;
      const Rgb& seen = pixels->at(x, y);
      const Rgb& page = page_colour->at(0, 0);
      bool differs = false;
      for (int c = 0; c < 3; ++c) differs = differs || std::abs(seen[c] - page[c]) > 8;
      if (!under_new_bar && differs) ++stale;
    }
  }
  EXPECT_EQ(stale, 0) << "pixels of the old bar stayed where only the page should show";
  if (stale) save_ppm(*pixels, fs::path(testing::TempDir()) / "stale-bar.ppm");
  // A screen reader heard each state once, in words, with no bare figures.
  EXPECT_EQ(log->heard(), (std::vector<std::string>{"Downloading video tools, 1 of 3: ffmpeg, starting",
                                                    "Downloading video tools, 2 of 3: deno, connecting to tools.test",
                                                    "Downloading video tools, 3 of 3: yt-dlp, connecting to tools.test",
                                                    "Video tools ready"}));
  log.reset();
  EXPECT_TRUE(notice->buttons.empty());
  EXPECT_TRUE(eventually([&] { return !read_notice(pid).has_value(); }));
  const fs::path tools = root.path / "data" / app_id / "tools";
  EXPECT_EQ(read_file(tools / "deno"), read_file(fs::path(VORN_LOOPBACK_TOOLS_DIR) / "members" / "deno"));
  EXPECT_TRUE(fs::exists(tools / ".pins"));
}

// A pass shows at once: before its first byte (a tools host that takes the
// connection and sends nothing), within a second of the request, the bar
// names the step and the host, and a document that listens hears the step.
TEST_F(ToolsWindow, APassShowsAtOnceWhereItConnects) {
  exchange.hold_tools = true;
  start();
  ASSERT_GT(pid, 0) << "run under dbus-run-session";
  {
    std::unique_lock lock(exchange.mutex);
    ASSERT_TRUE(exchange.changed.wait_for(lock, patience, [&] { return exchange.tools_asked.has_value(); }));
  }
  const std::string text = "Downloading video tools (1 of 3: ffmpeg)… connecting to tools.test";
  std::optional<NoticeSeen> notice;
  std::vector<std::string> before;  // what showed while waiting
  ASSERT_TRUE(eventually([&] {
    notice = read_notice(pid);
    const std::string now = notice ? notice->text : "(none)";
    if (before.empty() || before.back() != now) before.push_back(now);
    return notice && notice->text == text;
  })) << (notice ? notice->text : "(no notification)");
  const auto seen_at = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(exchange.mutex);
    EXPECT_LE(seen_at - *exchange.tools_asked, 1s) << testing::PrintToString(before);
  }
  EXPECT_EQ(notice->name, "Downloading video tools, 1 of 3: ffmpeg, connecting to tools.test");
  EXPECT_TRUE(notice->progress);
  EXPECT_TRUE(notice->buttons.empty());
  const auto late = exchange.late_listener_report();
  ASSERT_TRUE(late) << "the late listener never reported";
  EXPECT_EQ(*late, json({{"got", json::array({json{{"tool", "ffmpeg"}, {"received", 0}, {"total", nullptr},
                                                    {"step", 1}, {"steps", 3}}})}}))
      << late->dump();
}

// A document of the service that starts listening late first hears where
// things stand: the running pass's latest figure, or how the last one failed.
TEST_F(ToolsWindow, ALateListenerHearsWhereThePassStands) {
  exchange.stall_file = "ffmpeg.zip";
  exchange.corrupt_file = "deno.zip";
  start();
  ASSERT_GT(pid, 0) << "run under dbus-run-session";
  {
    std::unique_lock lock(exchange.mutex);
    ASSERT_TRUE(exchange.changed.wait_for(lock, patience, [&] { return exchange.stalled; }));
  }
  // The figures have stopped (the window shows one): only what vorn keeps
  // can reach the new listener.
  ASSERT_TRUE(eventually([&] {
    auto notice = read_notice(pid);
    return notice && notice->progress && *notice->progress > 0;
  }));
  const auto during = exchange.late_listener_report();
  ASSERT_TRUE(during) << "the late listener never reported";
  ASSERT_TRUE(during->contains("got") && (*during)["got"].size() == 1) << during->dump();
  const json& figure = (*during)["got"][0];
  EXPECT_EQ(figure.value("tool", ""), "ffmpeg") << figure.dump();
  EXPECT_EQ(figure.value("step", 0), 1) << figure.dump();
  EXPECT_EQ(figure.value("steps", 0), 3) << figure.dump();
  EXPECT_EQ(figure.value("total", 0u), served_size("ffmpeg")) << figure.dump();
  EXPECT_GT(figure.value("received", 0u), 0u) << figure.dump();
  EXPECT_LE(figure.value("received", 0u), 256u * 1024) << figure.dump();

  exchange.set([](Exchange& e) { e.stall_released = true; });
  const auto events = exchange.wait_for("events");
  ASSERT_TRUE(events && events->is_array() && !events->empty());
  const json failure = events->back();
  ASSERT_TRUE(failure.contains("error")) << events->dump();
  const auto after = exchange.late_listener_report();
  ASSERT_TRUE(after) << "the late listener never reported";
  EXPECT_EQ(*after, json({{"got", json::array({failure})}})) << after->dump();
}

// Every button of the notification reads well against its own background,
// and they all look alike, in the default theme and in a dark one.
class ToolsWindowTheme : public ToolsWindow, public testing::WithParamInterface<const char*> {};

TEST_P(ToolsWindowTheme, TheButtonsOfAFailedPassReadWell) {
  exchange.corrupt_file = "ffmpeg.zip";
  const std::string theme = GetParam();
  start(theme.empty() ? EnvironmentChanges{{"GTK_THEME", std::nullopt}} : EnvironmentChanges{{"GTK_THEME", theme}});
  ASSERT_GT(pid, 0) << "run under dbus-run-session";
  std::optional<NoticeSeen> notice;
  ASSERT_TRUE(eventually([&] { return (notice = read_notice(pid)) && !notice->progress && !notice->buttons.empty(); }))
      << (notice ? notice->text : "(no notification)");
  EXPECT_EQ(notice->buttons, (std::vector<std::string>{"Try again", "Close"}));
  std::this_thread::sleep_for(500ms);  // drawn, not only built
  keep_screenshot(pid, theme.empty() ? "failed" : "failed-dark");
  std::optional<Rgb> first_background;
  for (const std::string& label : notice->buttons) {
    const auto look = look_of_button(pid, label);
    ASSERT_TRUE(look) << label;
    EXPECT_GE(look->contrast, 4.5) << label << " reads at " << look->contrast << ":1";
    if (!first_background) first_background = look->background;
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(look->background[channel], (*first_background)[channel], 6) << label << " looks unlike the others";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, ToolsWindowTheme, testing::Values("", "Adwaita:dark"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).empty() ? std::string("DefaultTheme") : std::string("DarkTheme");
                         });

// A notification that the person has to act on isn't lost to a pass: the
// pass showed first (it says so as it connects), the question takes the bar
// and keeps it while the figures go on behind it, and it is still there when
// the pass is done.
TEST_F(ToolsWindow, APassDoesNotSweepAwayTheReloadQuestion) {
  exchange.hold_tools = true;
  start();
  ASSERT_GT(pid, 0) << "run under dbus-run-session";
  {
    std::unique_lock lock(exchange.mutex);
    ASSERT_TRUE(exchange.changed.wait_for(lock, patience, [&] { return exchange.ready.size() == 2; }));
  }
  // Two ends of the web process in a row, each once its page is up: the
  // window asks.
  for (int page_loads = 1; page_loads <= 2; ++page_loads) {
    {
      std::unique_lock lock(exchange.mutex);
      ASSERT_TRUE(exchange.changed.wait_for(lock, patience, [&] { return exchange.ready[service] == page_loads; }));
    }
    for (pid_t process : web_processes_of(pid)) ::kill(process, SIGKILL);
  }
  std::optional<NoticeSeen> asked;
  ASSERT_TRUE(eventually([&] { return (asked = read_notice(pid)) && asked->text == "The page stopped unexpectedly."; }))
      << (asked ? asked->text : "(no notification)");

  NoticeWatcher notices(pid);
  {
    std::lock_guard lock(exchange.mutex);
    exchange.hold_tools = false;
    exchange.changed.notify_all();
  }
  const fs::path pins = root.path / "data" / app_id / "tools" / ".pins";
  ASSERT_TRUE(eventually([&] { return fs::exists(pins); }));
  notices.stop();
  std::optional<NoticeSeen> notice;
  ASSERT_TRUE(eventually([&] { return (notice = read_notice(pid)) && notice->text == "The page stopped unexpectedly."; }))
      << (notice ? notice->text : "(no notification)");
  EXPECT_EQ(notice->buttons, std::vector<std::string>{"Reload"});
  // In between, the question never gave way to the figures.
  const auto seen = notices.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const NoticeSeen& n) {
    return n.text == "The page stopped unexpectedly.";
  })) << "the question and the figures took turns";
  ASSERT_TRUE(press_notice_button(pid, "Reload"));
  EXPECT_TRUE(eventually([&] { return !read_notice(pid).has_value(); }));
}

// A termination request in the middle of a pass (Ctrl+C, a logout) ends
// vorn with status 0, and leaves no half-written tool behind.
TEST_F(ToolsWindow, ATerminationDuringAPassEndsCleanly) {
  start();
  ASSERT_GT(pid, 0) << "run under dbus-run-session";
  ASSERT_TRUE(eventually([&] {
    auto notice = read_notice(pid);
    return notice && notice->text.starts_with("Downloading video tools (") && notice->progress > 0.2;
  }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const fs::path tools = root.path / "data" / app_id / "tools";
  for (const auto& entry : fs::directory_iterator(tools)) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name, ".pins");
    EXPECT_FALSE(name.ends_with(".part")) << name;
  }
}

// tools.test, and only it, at a loopback address where connections are
// never made: a listening socket with a backlog of 0 takes one connection
// into its queue and, since nobody accepts, drops every later SYN. The
// test runs in a mount namespace of its own (sandbox.sh), so it may lay a
// hosts file of its own over the one that names tools.test.
class UnansweredToolsHost {
 public:
  UnansweredToolsHost() {
    hosts_ = root_.path / "hosts";
    std::ifstream in("/etc/hosts");
    std::ostringstream text;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("127.0.0.1 ")) {
        // sandbox.sh's line names every test host; tools.test moves.
        line = std::regex_replace(line, std::regex(" tools\\.test\\b"), "");
      }
      text << line << "\n";
    }
    text << "127.0.0.2 tools.test\n";
    std::ofstream(hosts_) << text.str();
    mounted_ = ::mount(hosts_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;

    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(443);
    address.sin_addr.s_addr = htonl(0x7f000002);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 0) != 0) {
      return;
    }
    for (int i = 0; i < 8 && !full_; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(filler);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd wait{filler, POLLOUT, 0};
      full_ = ::poll(&wait, 1, 300) == 0;
    }
  }
  ~UnansweredToolsHost() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    if (mounted_) ::umount2("/etc/hosts", MNT_DETACH);
  }
  bool ready() const { return mounted_ && full_; }

 private:
  TempDir root_;
  fs::path hosts_;
  bool mounted_ = false, full_ = false;
  int listener_ = -1;
  std::vector<int> fillers_;
};

// A first start where the tools host never answers the connection: at once
// the bar says where the pass connects; the pass fails when the 30 s
// connect limit ends its first download, not the download's whole limit,
// with the failure notice and Try again.
TEST_F(ToolsWindow, AToolsHostThatNeverAnswersFailsThePassAtTheConnectLimit) {
  const UnansweredToolsHost unanswered;
  ASSERT_TRUE(unanswered.ready()) << "couldn't make tools.test unanswerable";
  const auto started = std::chrono::steady_clock::now();
  start();
  ASSERT_GT(pid, 0) << "run under dbus-run-session";
  std::optional<NoticeSeen> notice;
  // Long before that, from the window's first moments, the bar names the
  // step and the host it is trying.
  ASSERT_TRUE(eventually([&] { return find_window_of(pid).has_value(); }));
  const auto window_seen = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    notice = read_notice(pid);
    return notice && notice->text == "Downloading video tools (1 of 3: ffmpeg)… connecting to tools.test";
  })) << (notice ? notice->text : "(no notification)");
  EXPECT_LE(std::chrono::steady_clock::now() - window_seen, 1s);
  const bool failed = eventually_within(60s, [&] {
    notice = read_notice(pid);
    return notice && notice->text == "Couldn't download the video tools.";
  });
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(failed) << (notice ? notice->text + " / " + notice->detail : "(no notification)");
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 35s) << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  EXPECT_TRUE(std::regex_match(notice->detail,
                               std::regex(R"(Couldn't download the video tools \(error sending request for url \(https://tools\.test/[^)]+\): connection timed out\)\. Check your connection and try again\.)")))
      << notice->detail;
  EXPECT_EQ(notice->buttons, (std::vector<std::string>{"Try again", "Close"}));
}

}  // namespace
}  // namespace vorn::test
