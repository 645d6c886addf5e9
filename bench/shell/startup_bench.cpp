// Times vorn's start-up against WebKitGTK's MiniBrowser: each run is one
// process, from its start to its exit after the first finished load of the
// same page on https://SERVICE_HOST/clip (served here on loopback). The two
// alternate, so both see the same machine load; medians are printed. Given
// another probe (say one built before a change), it runs in the same
// alternation, and its median is compared too.
//   shell_startup_bench [RUNS] [OTHER_PROBE]   (inside tests/support/sandbox.sh and xvfb-run)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_server.hpp"

namespace {

const char* mini_browser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

const std::string page =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>bench</title></head>"
    "<body><h1>Clip page</h1><p>A small page, like a first paint of the service.</p></body></html>";

// Wall time of one child from fork to exit, in milliseconds; negative on failure.
double time_run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  auto server = vorn::test::make_https_server();
  server->Get("/clip", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(page, "text/html; charset=utf-8");
  });
  vorn::test::ServedOnLoopback served(*server, 443);

  char home_template[] = "/tmp/vorn-bench-XXXXXX";
  const std::string home = mkdtemp(home_template);
  setenv("HOME", home.c_str(), 1);
  const std::string url = std::string("https://") + VORN_SERVICE_HOST + "/clip";

  const std::string other_probe = argc > 2 ? argv[2] : "";
  std::vector<double> vorn_ms, mini_ms, other_ms;
  time_run({VORN_PROBE});  // warm the page cache for all
  if (!other_probe.empty()) time_run({other_probe});
  for (int i = 0; i < runs; ++i) {
    const double o = other_probe.empty() ? 0 : time_run({other_probe});
    const double v = time_run({VORN_PROBE});
    const double m = time_run({mini_browser, "--exit-after-load", url});
    if (v < 0 || m < 0 || o < 0) {
      std::fprintf(stderr, "run %d failed (vorn %.0f, MiniBrowser %.0f, other %.0f)\n", i, v, m, o);
      return 1;
    }
    vorn_ms.push_back(v);
    mini_ms.push_back(m);
    other_ms.push_back(o);
  }
  const double v = median(vorn_ms), m = median(mini_ms);
  std::printf("runs: %d each, alternating\n", runs);
  std::printf("vorn (shell start-up probe)   median %.0f ms  (min %.0f, max %.0f)\n", v,
              *std::min_element(vorn_ms.begin(), vorn_ms.end()), *std::max_element(vorn_ms.begin(), vorn_ms.end()));
  std::printf("MiniBrowser --exit-after-load median %.0f ms  (min %.0f, max %.0f)\n", m,
              *std::min_element(mini_ms.begin(), mini_ms.end()), *std::max_element(mini_ms.begin(), mini_ms.end()));
  std::printf("ratio vorn / MiniBrowser: %.2f\n", v / m);
  if (!other_probe.empty()) {
    const double o = median(other_ms);
    std::printf("other probe (%s) median %.0f ms  (min %.0f, max %.0f)\n", other_probe.c_str(), o,
                *std::min_element(other_ms.begin(), other_ms.end()),
                *std::max_element(other_ms.begin(), other_ms.end()));
    std::printf("ratio other / MiniBrowser: %.2f; vorn / other: %.2f\n", o / m, v / o);
  }
  return 0;
}
