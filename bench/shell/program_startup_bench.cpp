// Times the real vorn program's start-up: from exec until its page's load
// event, as the page itself reports it to the loopback service. Unlike the
// start-up probe, this includes everything the program does before its
// window is up: the GtkApplication, its registration on the session bus
// (the bench runs under dbus-run-session), the start-up maintenance starting
// with current tools. Each program is started, timed and ended in turn, in
// alternation with the others, and their medians are compared. The ending
// is timed too: from SIGTERM, sent once the page has loaded, until the
// program has exited (its children ended by then, stuck or not).
//   shell_program_startup_bench RUNS NAME=VORN [NAME=VORN…]
//   (inside tests/support/sandbox.sh, xvfb-run and dbus-run-session)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clips_fixture.hpp"
#include "test_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string page =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>bench</title></head>"
    "<body onload=\"fetch('/loaded', { method: 'POST' })\"><h1>Clip page</h1>"
    "<p>A small page, like a first paint of the service.</p></body></html>";

struct LoadSignal {
  std::mutex mutex;
  std::condition_variable changed;
  int loads = 0;
  Clock::time_point last;
};

// Milliseconds from exec until the page reported its load; negative when it
// didn't within a minute. The program is ended afterwards either way, and
// `exit_ms` is how long it took from SIGTERM to its exit.
double time_start(const std::string& program, const fs::path& root, LoadSignal& signal, double& exit_ms) {
  int loads_before = 0;
  {
    std::lock_guard lock(signal.mutex);
    loads_before = signal.loads;
  }
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  double elapsed = -1;
  {
    std::unique_lock lock(signal.mutex);
    if (signal.changed.wait_for(lock, std::chrono::minutes(1), [&] { return signal.loads > loads_before; })) {
      elapsed = std::chrono::duration<double, std::milli>(signal.last - start).count();
    }
  }
  const auto ending = Clock::now();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  exit_ms = std::chrono::duration<double, std::milli>(Clock::now() - ending).count();
  // Let its web and network processes go before the next start.
  usleep(300'000);
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: shell_program_startup_bench RUNS NAME=VORN [NAME=VORN…]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  std::vector<std::pair<std::string, std::string>> programs;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto equals = arg.find('=');
    if (equals == std::string::npos) return 2;
    programs.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
  }

  LoadSignal signal;
  auto server = vorn::test::make_https_server();
  server->Get("/clip", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(page, "text/html; charset=utf-8");
  });
  server->Post("/loaded", [&signal](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(signal.mutex);
    ++signal.loads;
    signal.last = Clock::now();
    signal.changed.notify_all();
    response.set_content("ok", "text/plain");
  });
  vorn::test::ServedOnLoopback served(*server, 443);

  // One set of per-user directories with current tools, as after the first
  // day: the start-up maintenance only runs yt-dlp's (stand-in) self-update.
  vorn::test::TempDir root;
  for (const char* dir : {"home", "data", "cache", "config"}) fs::create_directories(root.path / dir);
  vorn::test::install_test_tools(root.path);

  double exit_ms = 0;
  for (const auto& [name, program] : programs) time_start(program, root.path, signal, exit_ms);  // warm caches
  std::vector<std::vector<double>> times(programs.size()), exit_times(programs.size());
  for (int run = 0; run < runs; ++run) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      const double ms = time_start(programs[p].second, root.path, signal, exit_ms);
      if (ms < 0) {
        std::fprintf(stderr, "run %d: %s never loaded its page\n", run, programs[p].first.c_str());
        return 1;
      }
      times[p].push_back(ms);
      exit_times[p].push_back(exit_ms);
    }
  }
  std::printf("runs: %d each, alternating; exec until the page's load event\n", runs);
  for (std::size_t p = 0; p < programs.size(); ++p) {
    std::printf("%-8s median %.0f ms  (min %.0f, max %.0f)  %s\n", programs[p].first.c_str(), median(times[p]),
                *std::min_element(times[p].begin(), times[p].end()),
                *std::max_element(times[p].begin(), times[p].end()), programs[p].second.c_str());
  }
  for (std::size_t p = 1; p < programs.size(); ++p) {
    std::printf("ratio %s / %s: %.2f\n", programs[0].first.c_str(), programs[p].first.c_str(),
                median(times[0]) / median(times[p]));
  }
  std::printf("SIGTERM until the exit\n");
  for (std::size_t p = 0; p < programs.size(); ++p) {
    std::printf("%-8s median %.1f ms  (min %.1f, max %.1f)\n", programs[p].first.c_str(), median(exit_times[p]),
                *std::min_element(exit_times[p].begin(), exit_times[p].end()),
                *std::max_element(exit_times[p].begin(), exit_times[p].end()));
  }
  return 0;
}
