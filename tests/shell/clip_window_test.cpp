// The real vorn program in a real window, from a click on the service's page
// to the clip on the upload host: the page asks for a section of a YouTube
// video, then sends the clip it got to the upload host. yt-dlp is the
// stand-in (the real one needs YouTube); it cuts with the real ffmpeg. The
// upload host is a loopback server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "clips_fixture.hpp"
#include "recording_proxy.hpp"
#include "test_server.hpp"
#include "vorn_process.hpp"
#include "x11_window.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string service(build::service_host);
const std::string upload_host(build::upload_host);
const std::string app_id(build::app_id);
// Only a guard against a hang; nothing is asserted about how long anything takes.

// Asks for the clip, waits until the test has looked at the file, sends it.
const std::string clip_page = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>clip</title></head><body><script>
const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
const report = (name, outcome) => fetch("/report", { method: "POST", body: JSON.stringify({ name, outcome }) });
(async () => {
  const progress = [];
  await vorn.listen("clip-progress", (e) => progress.push(e.payload));
  const clip = await settle(vorn.invoke("yt_window",
    { url: "https://www.youtube.com/watch?v=dQw4w9WgXcQ", start: 1, end: 3.5 }));
  await report("progress", progress);
  await report("clip", clip);
  if (!clip.ok) return;
  while ((await fetch("/go").then((r) => r.text()).catch(() => "")) !== "go")
    await new Promise((resolve) => setTimeout(resolve, 100));
  const upload = await settle(vorn.invoke("upload_window",
    { path: clip.value.path, uploadUrl: "https://)" + upload_host + R"(/bucket/clip.mp4" }));
  await report("upload", upload);
})();
</script></body></html>)";

struct Exchange {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, json> reports;
  bool go = false;
  std::optional<std::string> uploaded_body;
  std::string uploaded_type;

  std::optional<json> wait_for(const std::string& name) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, patience, [&] { return reports.contains(name); })) return std::nullopt;
    return reports[name];
  }
};

// One server on 443 answers for the service and for the upload host.
void serve(httplib::Server& server, Exchange& exchange, const std::string& top_page = clip_page) {
  auto for_host = [](const httplib::Request& request, const std::string& host, httplib::Response& response) {
    if (request.get_header_value("Host") == host) return true;
    response.status = 404;
    return false;
  };
  server.Get("/clip", [for_host, top_page](const httplib::Request& request, httplib::Response& response) {
    if (for_host(request, service, response)) response.set_content(top_page, "text/html; charset=utf-8");
  });
  server.Post("/report", [&exchange, for_host](const httplib::Request& request, httplib::Response& response) {
    if (!for_host(request, service, response)) return;
    const json report = json::parse(request.body, nullptr, false);
    if (report.is_discarded() || !report.contains("name")) {
      response.status = 400;
      return;
    }
    std::lock_guard lock(exchange.mutex);
    exchange.reports[report["name"].get<std::string>()] = report.value("outcome", json());
    exchange.changed.notify_all();
    response.set_content("ok", "text/plain");
  });
  server.Get("/go", [&exchange, for_host](const httplib::Request& request, httplib::Response& response) {
    if (!for_host(request, service, response)) return;
    std::lock_guard lock(exchange.mutex);
    response.set_content(exchange.go ? "go" : "wait", "text/plain");
  });
  server.Put("/bucket/clip.mp4", [&exchange, for_host](const httplib::Request& request, httplib::Response& response) {
    if (!for_host(request, upload_host, response)) return;
    std::lock_guard lock(exchange.mutex);
    exchange.uploaded_body = request.body;
    exchange.uploaded_type = request.get_header_value("Content-Type");
    response.status = 200;
  });
}

TEST(ClipWindow, FetchesASectionAndSendsItToTheUploadHost) {
  Exchange exchange;
  auto https = make_https_server();
  serve(*https, exchange);
  ServedOnLoopback served(*https, 443);

  TempDir root;
  // The tools directory vorn finds current, as its own data directory
  // would hold it after installation.
  const ToolPaths tools = install_test_tools(root.path);
  ASSERT_EQ(tools.dir, root.path / "data" / app_id / "tools");
  // A download that takes a few seconds, so that its progress shows.
  set_fake_behaviour(tools, "download=gradual");
  const fs::path clip_dir = clip_dir_of(root.path);

  const pid_t pid = spawn_vorn_under(VORN_BINARY, root.path);
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};

  // The clip: a file of the clip directory, of the size the page was told.
  const auto clip = exchange.wait_for("clip");
  ASSERT_TRUE(clip) << "the page never reported its clip";
  ASSERT_EQ((*clip)["ok"], true) << clip->dump();
  const json& value = (*clip)["value"];
  ASSERT_TRUE(value.is_object() && value["path"].is_string() && value["size"].is_number_unsigned()) << value.dump();
  const fs::path path = value["path"].get<std::string>();
  const std::uint64_t size = value["size"];
  EXPECT_EQ(path.parent_path(), clip_dir);
  EXPECT_EQ(path.extension(), ".mp4");
  ASSERT_TRUE(fs::is_regular_file(path)) << path;
  EXPECT_GE(size, 10000u);
  EXPECT_EQ(fs::file_size(path), size);
  EXPECT_NEAR(media_duration(path), 2.5, 0.5);
  const std::string clip_sha256 = sha256_hex(read_file(path));
  // While it ran, the page heard the bytes written so far, growing.
  const auto progress = exchange.wait_for("progress");
  ASSERT_TRUE(progress && progress->is_array()) << "the page never reported the clip's progress";
  ASSERT_GE(progress->size(), 3u) << progress->dump();
  // (The stand-in's part file grows to 120000 bytes, then makes way for
  // the clip.)
  std::vector<std::uint64_t> bytes;
  for (const json& event : *progress) {
    EXPECT_EQ(event["videoId"], "dQw4w9WgXcQ") << event.dump();
    EXPECT_EQ(event["attempt"], 1) << event.dump();
    bytes.push_back(event["bytes"].get<std::uint64_t>());
  }
  const auto largest = std::max_element(bytes.begin(), bytes.end());
  EXPECT_TRUE(std::is_sorted(bytes.begin(), largest + 1)) << progress->dump();
  EXPECT_GE(*largest, 60000u) << progress->dump();
  EXPECT_LT(bytes.front(), *largest) << progress->dump();
  // The stand-in was asked once for the link's information and once for the section.
  EXPECT_EQ(count_calls(tools, "probe"), 1) << fake_calls(tools);
  EXPECT_NE(fake_calls(tools).find("probe https://www.youtube.com/watch?v=dQw4w9WgXcQ\n"), std::string::npos)
      << fake_calls(tools);
  EXPECT_EQ(count_calls(tools, "download"), 1) << fake_calls(tools);
  EXPECT_NE(fake_calls(tools).find("download *1.000-3.500 "), std::string::npos) << fake_calls(tools);

  // The upload: the very bytes of the clip reach the upload host, the page
  // gets null, and the clip is gone.
  {
    std::lock_guard lock(exchange.mutex);
    exchange.go = true;
  }
  const auto upload = exchange.wait_for("upload");
  ASSERT_TRUE(upload) << "the page never reported its upload";
  EXPECT_EQ(*upload, json({{"ok", true}, {"value", nullptr}}));
  {
    std::lock_guard lock(exchange.mutex);
    ASSERT_TRUE(exchange.uploaded_body) << "nothing reached the upload host";
    EXPECT_EQ(exchange.uploaded_body->size(), size);
    EXPECT_EQ(sha256_hex(*exchange.uploaded_body), clip_sha256);
    EXPECT_EQ(exchange.uploaded_type, "video/mp4");
  }
  EXPECT_FALSE(fs::exists(path));

  // The start-up maintenance let the stand-in update itself.
  EXPECT_TRUE(eventually([&] { return count_calls(tools, "update") == 1; })) << fake_calls(tools);

  // Closing the window ends the process cleanly.
  std::optional<WindowFacts> window;
  ASSERT_TRUE(eventually([&] { return (window = find_window_of(pid)).has_value(); }));
  ASSERT_TRUE(request_close(window->id));
  int status = 0;
  ASSERT_TRUE(eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}


// Three documents of the service in one window: the top document makes two
// calls and starts listening only once they run; a frame listens and makes
// a call of its own; another frame listens and calls nothing.
const std::string documents_page = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>clips</title></head><body>
<iframe src="/caller"></iframe><iframe src="/bystander"></iframe><script>
const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
const report = (name, outcome) => fetch("/report", { method: "POST", body: JSON.stringify({ name, outcome }) });
const url = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
(async () => {
  const calls = [settle(vorn.invoke("yt_window", { url, start: 0, end: 10 })),
                 settle(vorn.invoke("yt_window", { url, start: 2, end: 12 }))];
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const events = [];
  await vorn.listen("clip-progress", (e) => events.push(e.payload));
  const arrival = events.length;
  const outcomes = await Promise.all(calls);
  await report("top", { arrival, events, outcomes });
})();
</script></body></html>)";

const std::string caller_frame = R"(<!DOCTYPE html><html><body><script>
(async () => {
  const events = [];
  await vorn.listen("clip-progress", (e) => events.push(e.payload));
  const outcome = await vorn.invoke("yt_window", { url: "https://www.youtube.com/watch?v=dQw4w9WgXcQ", start: 4, end: 10 })
    .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
  await fetch("/report", { method: "POST", body: JSON.stringify({ name: "caller", outcome: { events, outcome } }) });
})();
</script></body></html>)";

const std::string bystander_frame = R"(<!DOCTYPE html><html><body><script>
(async () => {
  const events = [];
  await vorn.listen("clip-progress", (e) => events.push(e.payload));
  while ((await fetch("/go").then((r) => r.text()).catch(() => "")) !== "go")
    await new Promise((resolve) => setTimeout(resolve, 100));
  await fetch("/report", { method: "POST", body: JSON.stringify({ name: "bystander", outcome: events }) });
})();
</script></body></html>)";

// The figures of one call, as a page heard them: its stages in order and,
// from the download on, `done` growing to the section's length.
void expect_one_calls_figures(const std::vector<json>& figures, double start, double end) {
  ASSERT_FALSE(figures.empty());
  const std::vector<std::string> stages = {"tools", "probe", "download", "finishing"};
  std::size_t stage = 0;
  double done = 0;
  for (const json& figure : figures) {
    EXPECT_EQ(figure["url"], "https://www.youtube.com/watch?v=dQw4w9WgXcQ") << figure.dump();
    EXPECT_EQ(figure["videoId"], "dQw4w9WgXcQ") << figure.dump();
    EXPECT_EQ(figure["attempt"], 1) << figure.dump();
    EXPECT_EQ(figure["end"], end) << figure.dump();
    ASSERT_TRUE(figure["bytes"].is_number_unsigned()) << figure.dump();
    const auto at = std::find(stages.begin(), stages.end(), figure["stage"].get<std::string>());
    ASSERT_NE(at, stages.end()) << figure.dump();
    const auto index = static_cast<std::size_t>(at - stages.begin());
    EXPECT_GE(index, stage) << figure.dump();
    stage = index;
    if (index < 2) {
      EXPECT_FALSE(figure.contains("done")) << figure.dump();
      continue;
    }
    EXPECT_EQ(figure["total"], end - start) << figure.dump();
    EXPECT_GE(figure["done"].get<double>(), done) << figure.dump();
    EXPECT_LE(figure["done"].get<double>(), end - start) << figure.dump();
    done = figure["done"];
  }
  EXPECT_EQ(figures.back()["stage"], "finishing");
  EXPECT_EQ(figures.back()["done"], end - start);
}

std::map<double, std::vector<json>> by_start(const json& events) {
  std::map<double, std::vector<json>> calls;
  for (const json& event : events) calls[event["start"].get<double>()].push_back(event);
  return calls;
}

TEST(ClipWindow, FiguresReachOnlyTheDocumentThatCalled) {
  Exchange exchange;
  auto https = make_https_server();
  auto page = [](const std::string& text) {
    return [text](const httplib::Request& request, httplib::Response& response) {
      if (request.get_header_value("Host") == service) response.set_content(text, "text/html; charset=utf-8");
    };
  };
  serve(*https, exchange, documents_page);
  https->Get("/caller", page(caller_frame));
  https->Get("/bystander", page(bystander_frame));
  ServedOnLoopback served(*https, 443);

  TempDir root;
  const ToolPaths tools = install_test_tools(root.path);
  // Each download writes ffmpeg's status lines for its section over a few
  // seconds, the way yt-dlp passes them on.
  set_fake_behaviour(tools, "download=paced");
  const pid_t pid = spawn_vorn_under(VORN_BINARY, root.path);
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};

  const auto caller = exchange.wait_for("caller");
  ASSERT_TRUE(caller) << "the calling frame never reported";
  EXPECT_EQ((*caller)["outcome"]["ok"], true) << caller->dump();
  const auto caller_calls = by_start((*caller)["events"]);
  EXPECT_EQ(caller_calls.size(), 1u) << "the frame heard figures of calls it didn't make: " << caller->dump();
  ASSERT_TRUE(caller_calls.contains(4)) << caller->dump();
  expect_one_calls_figures(caller_calls.at(4), 4, 10);
  EXPECT_EQ(caller_calls.at(4).front()["stage"], "probe") << caller->dump();

  const auto top = exchange.wait_for("top");
  ASSERT_TRUE(top) << "the top document never reported";
  for (const json& outcome : (*top)["outcomes"]) EXPECT_EQ(outcome["ok"], true) << top->dump();
  const auto top_calls = by_start((*top)["events"]);
  EXPECT_EQ(top_calls.size(), 2u) << top->dump();
  for (double start : {0.0, 2.0}) {
    ASSERT_TRUE(top_calls.contains(start)) << top->dump();
    expect_one_calls_figures(top_calls.at(start), start, start + 10);
  }
  // Listening late, it first heard where each of its two calls was.
  ASSERT_EQ((*top)["arrival"], 2) << top->dump();
  std::set<double> first_two = {(*top)["events"][0]["start"].get<double>(), (*top)["events"][1]["start"].get<double>()};
  EXPECT_EQ(first_two, (std::set<double>{0, 2})) << top->dump();

  {
    std::lock_guard lock(exchange.mutex);
    exchange.go = true;
  }
  const auto bystander = exchange.wait_for("bystander");
  ASSERT_TRUE(bystander) << "the frame that made no call never reported";
  EXPECT_EQ(*bystander, json::array()) << "a document that called nothing heard figures";
}

// The desktop's proxy, set the way GNOME Settings sets it (GLib's keyfile
// settings backend in vorn's own config directory, read by glib-networking's
// "gnome" resolver module on a desktop that says it is GNOME): the page, the
// tools and the upload all go out through it.
TEST(ClipWindow, ThePageTheToolsAndTheUploadGoThroughTheDesktopsProxy) {
  Exchange exchange;
  auto https = make_https_server();
  serve(*https, exchange);
  ServedOnLoopback served(*https, 443);
  RecordingProxy proxy;

  TempDir root;
  const ToolPaths tools = install_test_tools(root.path);
  fs::create_directories(root.path / "config" / "glib-2.0" / "settings");
  write_file(root.path / "config" / "glib-2.0" / "settings" / "keyfile",
             "[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='127.0.0.1'\nport=" +
                 std::to_string(proxy.port()) + "\n");
  const pid_t pid = spawn_vorn_under(VORN_BINARY, root.path,
                                     {{"GSETTINGS_BACKEND", "keyfile"},
                                      {"GIO_USE_PROXY_RESOLVER", "gnome"},
                                      {"XDG_CURRENT_DESKTOP", "GNOME"}});
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};

  const auto clip = exchange.wait_for("clip");
  ASSERT_TRUE(clip) << "the page never reported its clip";
  ASSERT_EQ((*clip)["ok"], true) << clip->dump();
  {
    std::lock_guard lock(exchange.mutex);
    exchange.go = true;
  }
  const auto upload = exchange.wait_for("upload");
  ASSERT_TRUE(upload) << "the page never reported its upload";
  EXPECT_EQ(*upload, json({{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(eventually([&] { return count_calls(tools, "update") == 1; })) << fake_calls(tools);

  std::set<std::string> targets;
  for (const auto& request : proxy.requests()) targets.insert(request.method + " " + request.target);
  EXPECT_EQ(targets, (std::set<std::string>{"CONNECT " + service + ":443", "CONNECT " + upload_host + ":443"}));
  // Every yt-dlp run (the probe, the download and the start-up update).
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  std::istringstream log(read_file(tools.dir / "proxy.log"));
  std::multiset<std::string> runs;
  for (std::string line; std::getline(log, line);) {
    const auto space = line.find(' ');
    runs.insert(line.substr(0, space));
    EXPECT_EQ(line.substr(space), " HTTPS_PROXY=" + address + " https_proxy=" + address + " HTTP_PROXY=" + address +
                                      " http_proxy=" + address + " ALL_PROXY=" + address + " all_proxy=" + address +
                                      // the settings' own default
                                      " NO_PROXY=localhost,127.0.0.0/8,::1 no_proxy=localhost,127.0.0.0/8,::1")
        << line;
  }
  EXPECT_EQ(runs, (std::multiset<std::string>{"download", "probe", "update"}));
}

}  // namespace
}  // namespace vorn::test
