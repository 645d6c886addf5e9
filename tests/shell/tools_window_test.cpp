// The first start on a new machine, in a real window under Xvfb: vorn built
// with a tool set of small stand-ins that a throttled loopback server hands
// out as https://tools.test/. While the start-up maintenance installs them,
// the notification shows the growing figures and the service's page hears
// them as events; a foreign frame inside that page hears nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "atspi_notice.hpp"
#include "build_config.hpp"
#include "clips_fixture.hpp"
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
// event once the pass has ended, then asks the frame for its own report.
const std::string service_page = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>clip</title></head><body>
<iframe src="https://other.example/frame" width="300" height="100"></iframe><script>
const report = (name, outcome) => fetch("/report", { method: "POST", body: JSON.stringify({ name, outcome }) });
const events = [], times = [];
vorn.listen("tools-progress", (e) => {
  events.push(e.payload);
  times.push(performance.now());
  if ("done" in e.payload || "error" in e.payload) {
    report("times", times);
    report("events", events);
    document.querySelector("iframe").contentWindow.postMessage("report", "https://other.example");
  }
}).then(() => fetch("/ready", { method: "POST" }), (error) => report("events", { refused: String(error) }));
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
  bool hold_tools = false;   // the tools wait until the test lets them go
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, json> reports;
  std::map<std::string, int> ready;  // how often each host's page has asked for its events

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
      exchange.changed.wait_for(lock, patience, [&] { return exchange.ready.size() == 2 && !exchange.hold_tools; });
    }
    auto bytes = std::make_shared<std::string>(read_file(served_files / request.matches[1].str()));
    if (request.matches[1].str() == exchange.corrupt_file) (*bytes)[bytes->size() / 2] ^= 1;
    response.set_content_provider(bytes->size(), "application/octet-stream",
                                  [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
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
pid_t start_vorn_on_new_machine(const fs::path& root) {
  keep_display_open();
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus) return -1;
  return spawn_vorn_under(VORN_LOOPBACK_TOOLS_BINARY, root, {{"DBUS_SESSION_BUS_ADDRESS", bus}});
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

  void start() {
    serve(*https, exchange);
    served.emplace(*https, 443);
    pid = start_vorn_on_new_machine(root.path);
    reaper.emplace(pid);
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
  for (std::size_t i = 0; i + 1 < events->size(); ++i) {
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
  }
  EXPECT_EQ(tools_in_order, (std::vector<std::string>{"ffmpeg", "deno", "yt-dlp"})) << events->dump();
  // The transfer hands over a piece many times a second; the page hears
  // about five figures a second (a little more where delivery bunches them).
  const auto times = exchange.wait_for("times");
  ASSERT_TRUE(times && times->size() == events->size());
  for (const std::string& tool : tools_in_order) {
    std::vector<double> at;
    for (std::size_t i = 0; i + 1 < events->size(); ++i) {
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

  // The person saw the figures grow under a bar, over the page.
  EXPECT_TRUE(eventually([&] { return !notices.showing(); })) << "the notification stayed after the pass";
  const std::regex figures("Preparing video tools… ([0-9.]+) of ([0-9.]+) MB");
  std::map<std::string, std::vector<double>> received_by_total;
  bool bar_seen = false;
  for (const NoticeSeen& notice : notices.seen()) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(notice.text, match, figures)) << notice.text;
    EXPECT_TRUE(notice.buttons.empty()) << notice.text;
    received_by_total[match[2]].push_back(std::stod(match[1]));
    if (notice.progress) {
      bar_seen = true;
      EXPECT_GE(*notice.progress, 0.0);
      EXPECT_LE(*notice.progress, 1.0);
    }
  }
  EXPECT_TRUE(bar_seen);
  std::size_t growing = 0;
  for (const auto& [total, received] : received_by_total) {
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end())) << total;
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

// A pass that fails leaves its message over the page until the person
// closes it; the page hears the same message.
TEST_F(ToolsWindow, AFailedInstallationSaysWhyUntilThePersonClosesIt) {
  exchange.corrupt_file = "deno.zip";
  start();
  ASSERT_GT(pid, 0) << "run under dbus-run-session";

  const std::string message = "A video tool download didn't match its checksum (https://tools.test/deno.zip).";
  const auto events = exchange.wait_for("events");
  ASSERT_TRUE(events && events->is_array() && !events->empty()) << (events ? events->dump() : "the page never reported");
  EXPECT_EQ(events->back(), json({{"error", message}})) << events->dump();

  std::optional<NoticeSeen> notice;
  ASSERT_TRUE(eventually([&] { return (notice = read_notice(pid)) && notice->text == message; }))
      << (notice ? notice->text : "(no notification)");
  EXPECT_EQ(notice->buttons, std::vector<std::string>{"Close"});
  EXPECT_FALSE(notice->progress);
  EXPECT_FALSE(notice->focusable) << "the notification could take the focus from the page";
  // It stays until the person closes it.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(read_notice(pid).has_value());
  ASSERT_TRUE(press_notice_button(pid, "Close"));
  EXPECT_TRUE(eventually([&] { return !read_notice(pid).has_value(); }));
  EXPECT_FALSE(fs::exists(root.path / "data" / app_id / "tools" / ".pins"));
}

// A notification that the person has to act on isn't lost to a pass that
// starts after it: the pass's figures take the bar, and when the pass is
// done the waiting notification comes back.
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
  ASSERT_TRUE(eventually([&] {
    auto notice = read_notice(pid);
    return notice && notice->text == "The page stopped unexpectedly.";
  }));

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
  // In between, the figures showed, and the question never came back
  // while they did.
  const auto seen = notices.seen();
  const auto first_figure = std::find_if(seen.begin(), seen.end(), [](const NoticeSeen& n) {
    return n.text.starts_with("Preparing video tools… ");
  });
  ASSERT_NE(first_figure, seen.end());
  for (auto it = first_figure; it != seen.end(); ++it) {
    if (it->text == "The page stopped unexpectedly.") {
      EXPECT_TRUE(std::none_of(it, seen.end(), [](const NoticeSeen& n) {
        return n.text.starts_with("Preparing video tools… ");
      })) << "the question and the figures took turns";
      break;
    }
  }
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
    return notice && notice->text.starts_with("Preparing video tools… ") && notice->progress > 0.2;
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

}  // namespace
}  // namespace vorn::test
