// However vorn is told to end (its window closed, Ctrl+Q, Ctrl+W, a
// termination signal), it ends within 2 s whatever it is doing, takes every tool
// process with it, leaves the tools directory whole, and the next launch in
// the same session works at once. The real program in a real window under
// Xvfb, on the test's session bus (the test runs under dbus-run-session),
// with the service, YouTube, the upload host and tools.test on loopback.
// Each row makes some work pending (warm-up probes that hang and queue on
// their locks, a clip download that hangs, an upload the sink never
// answers, an installation pass from a throttled server), then ends vorn.
// Closing the window, Ctrl+Q or Ctrl+W while a clip is fetched or uploaded asks
// first ("… Quit anyway?"); the row answers, and the 2 s count from there.
// Termination signals never ask. Some rows also do something to the
// download's launcher first (stop it, kill it) or run a tool deaf to
// termination signals, with a helper in a session of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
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
const std::string youtube(build::youtube_web_host);
const std::string upload_host(build::upload_host);
const std::string app_id(build::app_id);
const fs::path served_tools = fs::path(VORN_LOOPBACK_TOOLS_DIR) / "files";
const fs::path tool_members = fs::path(VORN_LOOPBACK_TOOLS_DIR) / "members";

// How long vorn may take to end: the bound it has to keep, not a guess.
constexpr auto ending_limit = 2s;
// A launch that doesn't get its page up in this time is stuck.
constexpr auto launch_watchdog = 30s;

// The page runs the plan the server gives it, one stage at a time: it waits
// until the server lets a stage go, starts its calls, and reports the
// outcomes of the calls it awaits.
const std::string service_page = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>clip</title></head><body><script>
const settle = (promise) => promise.then((value) => ({ ok: true }), (error) => ({ ok: false, error: String(error) }));
const report = (name, outcome) => fetch("/report", { method: "POST", body: JSON.stringify({ name, outcome }) });
const pause = () => new Promise((resolve) => setTimeout(resolve, 50));
(async () => {
  const plan = await fetch("/plan").then((r) => r.json());
  for (let stage = 0; stage < plan.length; ++stage) {
    while ((await fetch("/go?stage=" + stage).then((r) => r.text()).catch(() => "")) !== "go") await pause();
    const awaited = [];
    for (const call of plan[stage]) {
      const outcome = settle(vorn.invoke(call.command, call.args));
      if (call.awaited) awaited.push(outcome);
    }
    await report("stage " + stage, await Promise.all(awaited));
  }
})();
</script></body></html>)";

// What the servers and the test share. Reset for each row.
struct Exchange {
  std::mutex mutex;
  std::condition_variable changed;
  json plan = json::array();
  int go_stage = 0;                      // the last stage the page may start
  std::map<std::string, json> reports;
  int page_loads = 0;
  int sink_requests = 0;                 // uploads that reached the sink, never to be answered
  bool sink_released = false;            // the test is done: let the sink's handler return
  bool tools_held = false;               // tools.test waits until the test lets it answer
  bool tools_throttled = true;           // 64 KiB every 100 ms, or all at once
  std::map<std::string, std::size_t> tool_bytes_sent;

  void reset(json new_plan) {
    std::lock_guard lock(mutex);
    plan = std::move(new_plan);
    go_stage = 0;
    reports.clear();
    sink_requests = 0;
    sink_released = false;
    tools_held = false;
    tools_throttled = true;
    tool_bytes_sent.clear();
  }
  template <class F>
  bool wait_until(std::chrono::steady_clock::duration limit, F condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, condition);
  }
  template <class F>
  void change(F step) {
    std::lock_guard lock(mutex);
    step();
    changed.notify_all();
  }
};

bool for_host(const httplib::Request& request, const std::string& host, httplib::Response& response) {
  if (request.get_header_value("Host") == host) return true;
  response.status = 404;
  return false;
}

// One server on 443 answers for the service, YouTube, the upload host and tools.test.
void serve(httplib::Server& server, Exchange& exchange) {
  server.Get("/clip", [&exchange](const httplib::Request& request, httplib::Response& response) {
    if (!for_host(request, service, response)) return;
    exchange.change([&] { ++exchange.page_loads; });
    response.set_content(service_page, "text/html; charset=utf-8");
  });
  server.Get("/plan", [&exchange](const httplib::Request& request, httplib::Response& response) {
    if (!for_host(request, service, response)) return;
    std::lock_guard lock(exchange.mutex);
    response.set_content(exchange.plan.dump(), "application/json");
  });
  server.Get("/go", [&exchange](const httplib::Request& request, httplib::Response& response) {
    if (!for_host(request, service, response)) return;
    std::lock_guard lock(exchange.mutex);
    const int stage = std::stoi(request.get_param_value("stage"));
    response.set_content(stage <= exchange.go_stage ? "go" : "wait", "text/plain");
  });
  server.Post("/report", [&exchange](const httplib::Request& request, httplib::Response& response) {
    if (!for_host(request, service, response)) return;
    const json report = json::parse(request.body, nullptr, false);
    if (report.is_discarded() || !report.contains("name")) return void(response.status = 400);
    exchange.change([&] { exchange.reports[report["name"].get<std::string>()] = report.value("outcome", json()); });
    response.set_content("ok", "text/plain");
  });
  server.Get("/watch", [](const httplib::Request& request, httplib::Response& response) {
    if (!for_host(request, youtube, response)) return;
    response.set_content("<!DOCTYPE html><html><body>a watch page</body></html>", "text/html; charset=utf-8");
  });
  // The sink takes the whole upload and never answers while vorn runs.
  server.Put("/bucket/clip.mp4", [&exchange](const httplib::Request& request, httplib::Response& response) {
    if (!for_host(request, upload_host, response)) return;
    exchange.change([&] { ++exchange.sink_requests; });
    exchange.wait_until(patience, [&] { return exchange.sink_released; });
    response.status = 200;
  });
  server.Get(R"(/(ffmpeg\.zip|deno\.zip|yt-dlp_linux))", [&exchange](const httplib::Request& request,
                                                                     httplib::Response& response) {
    if (!for_host(request, "tools.test", response)) return;
    exchange.wait_until(patience, [&] { return !exchange.tools_held; });
    const std::string name = request.matches[1].str();
    auto bytes = std::make_shared<std::string>(read_file(served_tools / name));
    response.set_content_provider(bytes->size(), "application/octet-stream",
                                  [&exchange, bytes, name](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    bool throttled = true;
                                    exchange.change([&] { throttled = exchange.tools_throttled; });
                                    if (throttled) {
                                      std::this_thread::sleep_for(100ms);
                                      length = std::min<std::size_t>(length, 65536);
                                    }
                                    if (!sink.write(bytes->data() + offset, length)) return false;
                                    exchange.change([&] { exchange.tool_bytes_sent[name] = offset + length; });
                                    return true;
                                  });
  });
}

// ---------------------------------------------------------------- processes

// A process as /proc shows it; its start time tells it from a later one
// that got the same id.
struct ProcessSeen {
  pid_t pid = 0;
  pid_t parent = 0;
  unsigned long long start = 0;
  std::string name;
  char state = 0;
};

std::optional<ProcessSeen> read_process(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const auto open = stat.find('('), close = stat.rfind(')');
  if (!in || open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessSeen seen{.pid = pid, .name = stat.substr(open + 1, close - open - 1)};
  std::istringstream rest(stat.substr(close + 2));
  rest >> seen.state >> seen.parent;
  std::string skipped;
  for (int field = 5; field < 22; ++field) rest >> skipped;  // fields 5…21 of proc_pid_stat(5)
  rest >> seen.start;
  return seen;
}

// Every process below `root`, children, grandchildren and on.
std::vector<ProcessSeen> descendants_of(pid_t root) {
  std::vector<ProcessSeen> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto seen = read_process(std::stoi(name))) all.push_back(*seen);
  }
  std::vector<ProcessSeen> found;
  std::set<pid_t> family{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& process : all) {
      if (family.contains(process.parent) && !family.contains(process.pid)) {
        family.insert(process.pid);
        found.push_back(process);
        grew = true;
      }
    }
  }
  return found;
}

// Whether that very process still runs (a zombie has ended).
bool still_runs(const ProcessSeen& process) {
  const auto now = read_process(process.pid);
  return now && now->start == process.start && now->state != 'Z' && now->state != 'X';
}

std::string describe(const std::vector<ProcessSeen>& processes) {
  std::string text;
  for (const auto& process : processes) text += " " + process.name + "(" + std::to_string(process.pid) + ")";
  return text.empty() ? " (none)" : text;
}

// The exit status of `pid` if it ends by `deadline`.
std::optional<int> exit_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// What every thread of a stuck process is doing, for the failure message.
std::string stacks_of(pid_t pid) {
  // Every thread briefly, then the main thread's whole stack.
  const std::string command = "gdb -batch -p " + std::to_string(pid) +
                              " -ex 'thread apply all bt 12' -ex 'thread 1' -ex 'bt 100' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "(gdb didn't start)";
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), n);
  return output;
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// ---------------------------------------------------------------- the table

enum class Ending { close_window, ctrl_q, ctrl_w, sigterm, sigint, sighup };

// Asks vorn to end, as a window manager's close button, the person's keys
// or the session would.
bool end_vorn(Ending ending, pid_t pid, unsigned long window) {
  switch (ending) {
    case Ending::close_window: return request_close(window);
    case Ending::ctrl_q: return press_key_in_window(window, "q", {"Control_L"});
    case Ending::ctrl_w: return press_key_in_window(window, "w", {"Control_L"});
    case Ending::sigterm: return ::kill(pid, SIGTERM) == 0;
    case Ending::sigint: return ::kill(pid, SIGINT) == 0;
    case Ending::sighup: return ::kill(pid, SIGHUP) == 0;
  }
  return false;
}

// What happens to the launcher of the clip download's first attempt.
enum class LauncherFate { runs, stopped, killed };

struct Row {
  std::string name;
  Ending ending;
  std::vector<std::string> warm_ups;  // one yt_page call for each id
  bool clip_download = false;         // a yt_window call whose download runs (and hangs)
  bool upload = false;                // an upload_window call the sink never answers
  bool installation = false;          // vorn on a new machine, its first pass under way
  std::string download = "hang";      // what the stand-in's downloads do (tests/clips/fake-yt-dlp)
  // Killed: the call's second attempt then succeeds, and the call is
  // awaited before the ending.
  LauncherFate launcher = LauncherFate::runs;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// What closing the window, Ctrl+Q or Ctrl+W asks before it ends the row's work;
// empty when it acts at once (nothing but warm-ups, whose calls have
// answered, or a signal).
std::string quit_question(const Row& row) {
  if (row.ending == Ending::sigterm || row.ending == Ending::sigint || row.ending == Ending::sighup) return {};
  if (row.clip_download && row.upload) return "Clips are still being fetched and uploaded. Quit anyway?";
  if (row.clip_download) return "A clip is still being fetched. Quit anyway?";
  if (row.upload) return "A clip is still being uploaded. Quit anyway?";
  return {};
}

const std::vector<std::string> three_for_one_id(3, "aaaaaaaaaaa");
const std::vector<std::string> six_for_one_id(6, "aaaaaaaaaaa");
const std::vector<std::string> four_ids{"bbbbbbbbbbb", "ccccccccccc", "ddddddddddd", "eeeeeeeeeee"};

const std::vector<Row> rows{
    {.name = "CloseWindowWithThreeWarmUpsForOneId", .ending = Ending::close_window, .warm_ups = three_for_one_id},
    {.name = "CtrlQWithSixWarmUpsForOneId", .ending = Ending::ctrl_q, .warm_ups = six_for_one_id},
    {.name = "SigtermWithFourWarmUpsForDifferentIds", .ending = Ending::sigterm, .warm_ups = four_ids},
    {.name = "SigintWithAClipDownloadAndThreeWarmUps", .ending = Ending::sigint, .warm_ups = three_for_one_id,
     .clip_download = true},
    {.name = "SighupWithAnUploadAndFourWarmUps", .ending = Ending::sighup, .warm_ups = four_ids, .upload = true},
    {.name = "CloseWindowWithAClipDownloadAndAnUpload", .ending = Ending::close_window, .clip_download = true,
     .upload = true},
    {.name = "CtrlQWithAClipDownloadAndFourWarmUps", .ending = Ending::ctrl_q, .warm_ups = four_ids,
     .clip_download = true},
    {.name = "SigtermWithAnUploadAndSixWarmUps", .ending = Ending::sigterm, .warm_ups = six_for_one_id,
     .upload = true},
    {.name = "SigtermDuringAnInstallationWithThreeWarmUps", .ending = Ending::sigterm, .warm_ups = three_for_one_id,
     .installation = true},
    {.name = "CloseWindowDuringAnInstallationWithFourWarmUps", .ending = Ending::close_window, .warm_ups = four_ids,
     .installation = true},
    {.name = "CtrlQDuringAnInstallationWithAnUpload", .ending = Ending::ctrl_q, .upload = true, .installation = true},
    {.name = "SigtermWithAStoppedLauncherAndASessionHelper", .ending = Ending::sigterm, .clip_download = true,
     .download = "hang-with-session-helper", .launcher = LauncherFate::stopped},
    {.name = "SighupWithAToolDeafToSignalsAStoppedLauncherAndASessionHelper", .ending = Ending::sighup,
     .clip_download = true, .download = "deaf-with-session-helper", .launcher = LauncherFate::stopped},
    {.name = "SigintAfterALauncherKilledMidDownloadWithASessionHelper", .ending = Ending::sigint, .clip_download = true,
     .download = "hang-with-session-helper,ok", .launcher = LauncherFate::killed},
    {.name = "CtrlWWithThreeWarmUpsForOneId", .ending = Ending::ctrl_w, .warm_ups = three_for_one_id},
    {.name = "CtrlWWithAClipDownload", .ending = Ending::ctrl_w, .clip_download = true},
};

const std::string clip_link = "https://www.youtube.com/watch?v=fffffffffff";

// Stage 0: the clip download and the upload, which nobody awaits. Stage 1,
// once the download runs: the warm-ups, awaited (a yt_page answer means
// its warm-up was started).
json plan_for(const Row& row, const fs::path& held_clip) {
  json first = json::array(), second = json::array();
  if (row.clip_download) {
    first.push_back({{"command", "yt_window"}, {"args", {{"url", clip_link}, {"start", 1}, {"end", 3.5}}},
                     {"awaited", row.launcher == LauncherFate::killed}});
  }
  if (row.upload) {
    first.push_back({{"command", "upload_window"},
                     {"args", {{"path", held_clip.string()}, {"uploadUrl", "https://" + upload_host + "/bucket/clip.mp4"}}},
                     {"awaited", false}});
  }
  for (const auto& id : row.warm_ups) {
    second.push_back({{"command", "yt_page"}, {"args", {{"videoId", id}}}, {"awaited", true}});
  }
  return json::array({first, second});
}

// The servers and the display that every start of vorn here uses.
class EndingsOnLoopback : public testing::Test {
 protected:
  static inline Exchange* exchange = nullptr;
  static inline httplib::Server* https = nullptr;
  static inline ServedOnLoopback* served = nullptr;

  // One server and one display for every row; each row starts its own vorn.
  static void SetUpTestSuite() {
    keep_display_open();
    // Tool processes that outlive vorn come to this process, which can
    // then reap what it checked.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    exchange = new Exchange;
    https = make_https_server().release();
    serve(*https, *exchange);
    served = new ServedOnLoopback(*https, 443);
  }
  static void TearDownTestSuite() {
    exchange->change([] { exchange->sink_released = true; exchange->tools_held = false; });
    delete served;
    delete https;
    delete exchange;
  }
  void TearDown() override {
    exchange->change([] { exchange->sink_released = true; exchange->tools_held = false; });
  }

  static std::string session_bus() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus ? bus : "";
  }
};

class Endings : public EndingsOnLoopback, public testing::WithParamInterface<Row> {};

// Every entry of the tools directory that a pass could leave half-made.
std::vector<std::string> torn_entries(const fs::path& tools) {
  std::vector<std::string> torn;
  if (!fs::exists(tools)) return torn;
  for (const auto& entry : fs::directory_iterator(tools)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".part") || name.starts_with(".vorn-staged-")) torn.push_back(name);
  }
  return torn;
}

TEST_P(Endings, EndsWithinTwoSecondsAndTakesItsToolsAlong) {
  const Row& row = GetParam();
  const std::string bus = session_bus();
  ASSERT_FALSE(bus.empty()) << "run under dbus-run-session";
  TempDir root;
  const fs::path tools_dir = root.path / "data" / app_id / "tools";
  std::optional<ToolPaths> fake;
  if (!row.installation) {
    fake = install_test_tools(root.path);
    // Warm-up probes hang, so that the ones after them queue on the warm-up
    // queue and the per-id locks; the clip download's own probe comes first.
    // A killed launcher's call probes again for its second attempt.
    const std::string probes = row.launcher == LauncherFate::killed ? "ok" : row.clip_download ? "ok,hang" : "hang";
    set_fake_behaviour(*fake, "probe=" + probes + "\ndownload=" + row.download);
  }
  const fs::path clip_dir = clip_dir_of(root.path);
  fs::create_directories(clip_dir);
  const fs::path held_clip = clip_dir / "held.mp4";
  write_file(held_clip, std::string(1 << 20, 'c'));
  exchange->reset(plan_for(row, held_clip));
  exchange->change([&] { exchange->tools_held = row.installation; });

  const char* program = row.installation ? VORN_LOOPBACK_TOOLS_BINARY : VORN_BINARY;
  const EnvironmentChanges on_bus{{"DBUS_SESSION_BUS_ADDRESS", bus}};
  pid_t pid = spawn_vorn_under(program, root.path, on_bus);
  ASSERT_GT(pid, 0);
  ChildReaper reaper{pid};
  std::optional<WindowFacts> window;
  ASSERT_TRUE(eventually_within(launch_watchdog, [&] { return (window = find_window_of(pid)).has_value(); }));

  // Make the work pending, and see from outside that it is.
  if (row.clip_download) {
    ASSERT_TRUE(eventually([&] { return count_calls(*fake, "download") == 1; })) << fake_calls(*fake);
  }
  // The tool and helper of each download that starts a helper in a session
  // of its own.
  std::vector<ProcessSeen> session_family;
  const auto read_session_family = [&](std::size_t runs) {
    std::vector<std::pair<pid_t, pid_t>> lines;
    const bool complete = eventually([&] {
      lines.clear();
      std::ifstream in(fake->dir / "session.pids");
      for (pid_t tool = 0, helper = 0; in >> tool >> helper;) lines.emplace_back(tool, helper);
      return lines.size() >= runs;
    });
    for (std::size_t run = session_family.size() / 2; complete && run < runs; ++run) {
      for (const pid_t process : {lines[run].first, lines[run].second}) {
        if (auto seen = read_process(process)) session_family.push_back(*seen);
      }
    }
    return complete && session_family.size() == 2 * runs;
  };
  if (row.download.find("session-helper") != std::string::npos) {
    ASSERT_TRUE(read_session_family(1)) << fake_calls(*fake);
  }
  if (row.launcher != LauncherFate::runs) {
    const auto launcher = read_process(session_family.front().parent);
    ASSERT_TRUE(launcher && launcher->name == "vorn-launcher" && launcher->parent == pid)
        << "the download wasn't started through the launcher";
    if (row.launcher == LauncherFate::stopped) {
      ASSERT_EQ(::kill(launcher->pid, SIGSTOP), 0);
      ASSERT_TRUE(eventually([&] { return read_process(launcher->pid)->state == 'T'; }));
    } else {
      // The call goes on with its second attempt, and the first attempt's
      // processes, the helper that left for a session of its own included,
      // end within the bound while vorn runs on.
      ASSERT_EQ(::kill(launcher->pid, SIGKILL), 0);
      const auto killed_at = std::chrono::steady_clock::now();
      ASSERT_TRUE(exchange->wait_until(patience, [] { return exchange->reports.contains("stage 0"); }))
          << "the call was never answered; " << fake_calls(*fake);
      EXPECT_EQ(exchange->reports["stage 0"], json::array({{{"ok", true}}}));
      EXPECT_EQ(count_calls(*fake, "download"), 2) << fake_calls(*fake);
      std::vector<ProcessSeen> first_attempt = session_family;
      eventually_within(std::max<std::chrono::steady_clock::duration>(killed_at + ending_limit - std::chrono::steady_clock::now(), 0s),
                        [&] { return std::none_of(first_attempt.begin(), first_attempt.end(), still_runs); });
      std::erase_if(first_attempt, [](const ProcessSeen& process) { return !still_runs(process); });
      EXPECT_TRUE(first_attempt.empty()) << "still running " << ending_limit.count()
                                         << " s after the launcher was killed:" << describe(first_attempt);
    }
  }
  if (row.upload) {
    ASSERT_TRUE(exchange->wait_until(patience, [] { return exchange->sink_requests == 1; }))
        << "the upload never reached the sink";
  }
  exchange->change([] { exchange->go_stage = 1; });
  ASSERT_TRUE(exchange->wait_until(patience, [] { return exchange->reports.contains("stage 1"); }))
      << "the page never started its warm-ups";
  for (const json& outcome : exchange->reports["stage 1"]) {
    EXPECT_EQ(outcome, json({{"ok", true}})) << exchange->reports["stage 1"].dump();
  }
  if (row.installation) {
    // The pass is half way: ffmpeg is in, deno is arriving, and every
    // warm-up waits for the installation lock.
    exchange->change([] { exchange->tools_held = false; });
    ASSERT_TRUE(exchange->wait_until(patience, [] { return exchange->tool_bytes_sent["deno.zip"] >= 256 * 1024; }));
  } else if (!row.warm_ups.empty()) {
    // The first probe of each id hangs, two at most at once; every other
    // warm-up waits behind a lock.
    const std::set<std::string> ids(row.warm_ups.begin(), row.warm_ups.end());
    const int probes_started = row.clip_download + static_cast<int>(std::min<std::size_t>(ids.size(), 2));
    ASSERT_TRUE(eventually([&] { return count_calls(*fake, "probe") == probes_started; })) << fake_calls(*fake);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(count_calls(*fake, "probe"), probes_started) << fake_calls(*fake);
  }
  const auto family = descendants_of(pid);
  std::vector<ProcessSeen> tools;
  for (const auto& process : family) {
    if (process.name == "vorn-launcher") tools.push_back(process);
  }
  if (!row.installation && row.launcher != LauncherFate::killed) {
    EXPECT_FALSE(tools.empty()) << "no tool ran; the family was" << describe(family);
  }

  // The ending, and the question before it when work would be lost.
  ASSERT_TRUE(end_vorn(row.ending, pid, window->id));
  if (const std::string question = quit_question(row); !question.empty()) {
    std::optional<NoticeSeen> notice;
    ASSERT_TRUE(eventually_within(launch_watchdog, [&] {
      notice = read_notice(pid);
      return notice && notice->text == question;
    })) << "no question; the notification: " << (notice ? notice->text : std::string("(none)"));
    EXPECT_EQ(notice->buttons, (std::vector<std::string>{"Quit anyway", "Cancel"}));
    ASSERT_TRUE(press_notice_button(pid, "Quit anyway"));
  }
  const auto ended_at = std::chrono::steady_clock::now();
  const auto deadline = ended_at + ending_limit;
  const auto status = exit_by(pid, deadline);
  std::vector<ProcessSeen> left;
  // What still runs of the family seen before, and anything vorn started
  // after that look: once vorn is gone, its orphans come to this process.
  const auto find_left = [&] {
    left.clear();
    for (const auto& process : family) {
      if (still_runs(process)) left.push_back(process);
    }
    for (const auto& process : session_family) {
      const bool listed = std::any_of(left.begin(), left.end(), [&](const ProcessSeen& p) { return p.pid == process.pid; });
      if (!listed && still_runs(process)) left.push_back(process);
    }
    for (const auto& orphan : descendants_of(::getpid())) {
      const auto same = [&](const ProcessSeen& p) { return p.pid == orphan.pid; };
      const bool seen = std::any_of(family.begin(), family.end(), same) || std::any_of(left.begin(), left.end(), same);
      if (!seen && orphan.pid != pid && still_runs(orphan)) left.push_back(orphan);
    }
    return left.empty();
  };
  if (status) {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << status_text(*status);
    std::cout << "vorn ended " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - ended_at).count()
              << " ms after the ending\n";
    eventually_within(std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), 0s),
                      find_left);
  } else {
    find_left();
    ADD_FAILURE() << "vorn still runs " << ending_limit.count() << " s after the ending; its threads:\n"
                  << stacks_of(pid);
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(left.empty()) << "still running " << ending_limit.count() << " s after the ending:" << describe(left)
                            << "; the family was" << describe(family);
  for (const auto& process : left) {  // so that no later row meets them
    ::kill(process.pid, SIGKILL);
    ::kill(process.pid, SIGCONT);
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }  // the orphans that came to this process and ended

  // The tools directory is whole: nothing half-written, and what is there
  // is what was installed.
  EXPECT_EQ(torn_entries(tools_dir), std::vector<std::string>{});
  if (row.installation) {
    EXPECT_FALSE(fs::exists(tools_dir / ".pins"));
    EXPECT_TRUE(fs::exists(tools_dir / "ffmpeg")) << "the pass wasn't half way";
    for (const std::string tool : {"ffmpeg", "deno", "yt-dlp"}) {
      if (fs::exists(tools_dir / tool)) EXPECT_EQ(read_file(tools_dir / tool), read_file(tool_members / tool)) << tool;
    }
  } else {
    EXPECT_EQ(read_file(fake->yt_dlp), read_file(VORN_FAKE_YT_DLP));
  }

  // A relaunch in the same session, on the same directories, gets its page
  // at once (and, on a new machine, finishes the pass), then ends as well.
  const int loads_before = [] {
    std::lock_guard lock(exchange->mutex);
    return exchange->page_loads;
  }();
  exchange->reset(json::array());
  exchange->change([] { exchange->tools_throttled = false; });
  const pid_t again = spawn_vorn_under(program, root.path, on_bus);
  ASSERT_GT(again, 0);
  ChildReaper again_reaper{again};
  EXPECT_TRUE(exchange->wait_until(launch_watchdog, [&] { return exchange->page_loads > loads_before; }))
      << "the relaunch never loaded its page";
  std::optional<WindowFacts> again_window;
  ASSERT_TRUE(eventually_within(launch_watchdog, [&] { return (again_window = find_window_of(again)).has_value(); }))
      << "the relaunch never showed its window";
  if (row.installation) {
    EXPECT_TRUE(eventually_within(launch_watchdog, [&] { return fs::exists(tools_dir / ".pins"); }));
    for (const std::string tool : {"ffmpeg", "deno", "yt-dlp"}) {
      EXPECT_EQ(read_file(tools_dir / tool), read_file(tool_members / tool)) << tool;
    }
  }
  ASSERT_TRUE(request_close(again_window->id));
  const auto again_status = exit_by(again, std::chrono::steady_clock::now() + ending_limit);
  ASSERT_TRUE(again_status) << "the relaunch still runs " << ending_limit.count() << " s after its window closed";
  EXPECT_TRUE(WIFEXITED(*again_status) && WEXITSTATUS(*again_status) == 0) << status_text(*again_status);
}

INSTANTIATE_TEST_SUITE_P(Rows, Endings, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// A termination signal at any moment of a start ends vorn with status 0
// and leaves nothing running, once main has begun: right then, and at
// moments spread over the first 400 ms. The marked build of vorn writes one
// byte to the descriptor VORN_MAIN_MARK_FD names as soon as main's first
// lines have run, which tells the test whether main had begun when the
// signal went. (Before that, while the loader runs, the signal's default
// action is fine.)
TEST_F(EndingsOnLoopback, ATerminationSignalAtAnyMomentOfAStartEndsVornWithStatusZero) {
  const std::string bus = session_bus();
  ASSERT_FALSE(bus.empty()) << "run under dbus-run-session";
  TempDir root;
  const ToolPaths fake = install_test_tools(root.path);  // the start-up update runs a tool
  set_fake_behaviour(fake, "probe=ok\ndownload=hang");
  exchange->reset(json::array());
  exchange->change([] { exchange->tools_throttled = false; });

  // At the mark, then after these delays from the start.
  std::vector<std::optional<std::chrono::milliseconds>> moments{std::nullopt, std::nullopt, std::nullopt};
  for (int ms : {0, 1, 2, 5, 10, 15, 20, 30, 40, 50, 65, 80, 100, 125, 150, 200, 250, 300, 350, 400}) {
    moments.emplace_back(std::chrono::milliseconds(ms));
  }
  int begun_count = 0;
  for (const auto& moment : moments) {
    const std::string when = moment ? std::to_string(moment->count()) + " ms after the start" : "at main's mark";
    int mark[2];
    ASSERT_EQ(::pipe2(mark, O_CLOEXEC), 0);
    ::fcntl(mark[1], F_SETFD, 0);  // the write end reaches vorn
    const EnvironmentChanges changes{{"DBUS_SESSION_BUS_ADDRESS", bus}, {"VORN_MAIN_MARK_FD", std::to_string(mark[1])}};
    const pid_t pid = spawn_vorn_under(VORN_MARKED_START_BINARY, root.path, changes);
    ::close(mark[1]);
    ASSERT_GT(pid, 0);
    ChildReaper reaper{pid};
    pollfd marked{mark[0], POLLIN, 0};
    if (moment) {
      std::this_thread::sleep_for(*moment);
    } else {
      ASSERT_EQ(::poll(&marked, 1, static_cast<int>(std::chrono::milliseconds(launch_watchdog).count())), 1) << when;
    }
    // Main had begun if the byte is there before the signal goes.
    const bool begun = ::poll(&marked, 1, 0) == 1 && (marked.revents & POLLIN);
    const auto family = descendants_of(pid);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const auto ended_at = std::chrono::steady_clock::now();
    const auto deadline = ended_at + ending_limit;
    const auto status = exit_by(pid, deadline);
    ::close(mark[0]);
    if (!status) {
      ADD_FAILURE() << "vorn still runs " << ending_limit.count() << " s after SIGTERM " << when << "; its threads:\n"
                    << stacks_of(pid);
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      continue;
    }
    if (begun) {
      ++begun_count;
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << status_text(*status) << " for SIGTERM " << when;
    }
    std::vector<ProcessSeen> left;
    const auto find_left = [&] {
      left.clear();
      for (const auto& process : family) {
        if (still_runs(process)) left.push_back(process);
      }
      for (const auto& orphan : descendants_of(::getpid())) {
        const bool seen = std::any_of(left.begin(), left.end(), [&](const ProcessSeen& p) { return p.pid == orphan.pid; });
        if (!seen && still_runs(orphan)) left.push_back(orphan);
      }
      return left.empty();
    };
    eventually_within(std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), 0s),
                      find_left);
    EXPECT_TRUE(left.empty()) << "still running " << ending_limit.count() << " s after SIGTERM " << when << ":"
                              << describe(left);
    for (const auto& process : left) {
      ::kill(process.pid, SIGKILL);
      ::kill(process.pid, SIGCONT);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  // The scan reached past main's start (it always does at the mark).
  EXPECT_GE(begun_count, 3);
}

}  // namespace
}  // namespace vorn::test
