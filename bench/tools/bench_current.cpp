// ensure_tools when the tools are current: what every tool user pays before
// each use. Prints the median and mean time of a call, and the share of the
// certificate bundle's generation in it.
//   bench_tools_current [CALLS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app/handle.hpp"
#include "runtime/runtime.hpp"
#include "tools/install.hpp"
#include "tools/root_certs.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Sorts its own by-value copy, so the caller's samples keep their order. Index size / 2 is the
// upper of the two middle values when the count is even: 2000 samples give sorted element 1000,
// not an average. The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The 0.0 start value makes accumulate sum in double; an int 0 would cut the fraction off every
// partial sum.
double mean(const std::vector<double>& values) {
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// Awaits the calls one after another, so each sample spans a single ensure_tools and leaves out
// the wait on the future in main.
vorn::Task<std::vector<double>> time_calls(vorn::AppHandle app, int calls) {
  std::vector<double> micros;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    auto paths = co_await vorn::ensure_tools(app);
    const auto end = Clock::now();
    if (!paths) {
      std::fprintf(stderr, "ensure_tools failed: %s\n", paths.error().c_str());
      // Ends the whole process, so that the time of a failed call never reaches the samples.
      std::exit(1);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  co_return micros;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, and home may
  // be taken from it only afterwards.
  std::string scratch = (fs::temp_directory_path() / "vorn-bench-XXXXXX").string();
  if (!::mkdtemp(scratch.data())) return 1;
  const fs::path home = scratch;

  // A tools directory that holds the current pinned set.
  const fs::path dir = home / "data" / "bench.vorn.desktop" / "tools";
  fs::create_directories(dir);
  // Each temporary stream closes at the end of its statement, so the files are complete before the
  // first call.
  for (const char* tool : {"ffmpeg", "deno", "yt-dlp"}) std::ofstream(dir / tool) << tool;
  std::ofstream(dir / ".pins", std::ios::binary) << vorn::pins_text(vorn::pinned_tool_set());

  auto runtime = vorn::start_runtime(2);
  const vorn::AppHandle app{
      vorn::runtime_executor(*runtime),
      std::make_shared<const vorn::PathResolver>(vorn::PathResolver{
          "bench.vorn.desktop", [home](const std::string& name) -> std::optional<std::string> {
            // Points the data directory at the scratch home, matching the path built above; every
            // other variable looks unset.
            if (name == "XDG_DATA_HOME") return (home / "data").string();
            return std::nullopt;
          }})};

  auto run = [&](int n) { return asio::co_spawn(app.executor, time_calls(app, n), asio::use_future).get(); };
  run(20);  // warm-up; the first call also writes cacert.pem
  const auto micros = run(calls);

  std::vector<double> generation;
  // The clock stops before the sample is stored and the bundle is checked, so only the generation
  // is timed.
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    const std::string bundle = vorn::cacert_pem();
    generation.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (bundle.empty()) return 1;
  }

  std::printf("ensure_tools, tools current: median %.1f us, mean %.1f us per call (%d calls)\n", median(micros),
              mean(micros), calls);
  std::printf("  of which cacert.pem generation (%zu certificates, %zu bytes): median %.1f us\n",
              vorn::root_certificates().size(), vorn::cacert_pem().size(), median(generation));
  // The runtime is released before the directory its calls worked in is deleted.
  runtime.reset();
  fs::remove_all(home);
  return 0;
}
