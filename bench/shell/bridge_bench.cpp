// The bridge's own cost, as the page sees it: 1,000 sequential calls of a
// command that answers at once without network (yt_page with an id that
// isn't one), each timed by the page from invoke to the settled promise.
// Several vorn programs (say one built before a change and one after) run
// in turn, alternating, against the same loopback page; median and 99th
// percentile per program are printed.
//   shell_bridge_bench ROUNDS LABEL=VORN [LABEL=VORN…]   (inside sandbox.sh and xvfb-run)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_server.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int warm_up_calls = 50;
constexpr int timed_calls = 1000;

const std::string page = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>bench</title></head><body><script>
(async () => {
  const call = () => vorn.invoke("yt_page", { videoId: "not-an-id" }).catch((error) => error);
  for (let i = 0; i < )" + std::to_string(warm_up_calls) + R"(; ++i) await call();
  const times = [];
  for (let i = 0; i < )" + std::to_string(timed_calls) + R"(; ++i) {
    const start = performance.now();
    const answer = await call();
    times.push(performance.now() - start);
    if (answer !== "Not a YouTube video id.") { times.length = 0; times.push(String(answer)); break; }
  }
  if (!crossOriginIsolated) times.push("not cross-origin isolated");
  await fetch("/report", { method: "POST", body: JSON.stringify(times) });
})();
</script></body></html>)";

struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<nlohmann::json> last;
};

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

// One run of `program`: its page's timings in milliseconds, or nothing.
std::optional<std::vector<double>> run_once(const std::string& program, Reports& reports) {
  char home_template[] = "/tmp/vorn-bridge-bench-XXXXXX";
  const fs::path home = mkdtemp(home_template);
  {
    std::lock_guard lock(reports.mutex);
    reports.last.reset();
  }
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS"})
      unsetenv(name);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::optional<nlohmann::json> report;
  {
    std::unique_lock lock(reports.mutex);
    if (reports.changed.wait_for(lock, std::chrono::seconds(300), [&] { return reports.last.has_value(); }))
      report = reports.last;
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(home, ignored);
  if (!report || !report->is_array() || report->size() != timed_calls || !(*report)[0].is_number()) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), report ? report->dump().c_str() : "no report");
    return std::nullopt;
  }
  return report->get<std::vector<double>>();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROUNDS LABEL=VORN [LABEL=VORN...]\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  struct Program {
    std::string label, path;
    std::vector<double> times;
  };
  std::vector<Program> programs;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto equals = arg.find('=');
    programs.push_back({arg.substr(0, equals), arg.substr(equals + 1), {}});
  }

  Reports reports;
  auto server = vorn::test::make_https_server();
  server->Get("/clip", [](const httplib::Request&, httplib::Response& response) {
    // Cross-origin isolated, so that the page's clock resolves below a millisecond.
    response.set_header("Cross-Origin-Opener-Policy", "same-origin");
    response.set_header("Cross-Origin-Embedder-Policy", "require-corp");
    response.set_content(page, "text/html; charset=utf-8");
  });
  server->Post("/report", [&reports](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(reports.mutex);
    reports.last = nlohmann::json::parse(request.body, nullptr, false);
    reports.changed.notify_all();
    response.set_content("ok", "text/plain");
  });
  vorn::test::ServedOnLoopback served(*server, 443);

  for (int round = 0; round < rounds; ++round) {
    for (auto& program : programs) {
      auto times = run_once(program.path, reports);
      if (!times) return 1;
      program.times.insert(program.times.end(), times->begin(), times->end());
    }
  }
  std::printf("%d rounds of %d sequential yt_page calls per program, alternating\n", rounds, timed_calls);
  for (const auto& program : programs) {
    std::printf("%-8s median %.3f ms  p99 %.3f ms  (min %.3f, max %.3f)  %s\n", program.label.c_str(),
                percentile(program.times, 0.5), percentile(program.times, 0.99),
                *std::min_element(program.times.begin(), program.times.end()),
                *std::max_element(program.times.begin(), program.times.end()), program.path.c_str());
  }
  return 0;
}
