// Figures for the clip commands, measured inside the test sandbox where the
// upload host and the YouTube web host are served from loopback:
//   clips_bench upload SIZE_MIB ROUNDS  upload_window of a SIZE_MIB file against
//                                 `curl -T` of the same file to the same
//                                 OpenSSL sink: throughput of both, and vorn's
//                                 peak resident memory growth during its upload
//   clips_bench pages N DELAY_MS ROUNDS  N concurrent yt_page calls against a
//                                 server that answers each after DELAY_MS,
//                                 with the stand-in yt-dlp's probes costing
//                                 ~300 ms of CPU each: time until the calls
//                                 settle and until every warm-up has written
//                                 its file, alternating with the same fetches
//                                 without warm-ups; medians
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "build_config.hpp"
#include "clips/clip_dir.hpp"
#include "clips/commands.hpp"
#include "clips/yt_page.hpp"
#include "runtime/runtime.hpp"
#include "tools/tool_set.hpp"
#include "test_server.hpp"
#include "tls_sink.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User and system CPU seconds of this process (RUSAGE_SELF) or of its waited-for
// children (RUSAGE_CHILDREN) so far.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Resets VmHWM to the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

vorn::AppHandle make_app(const fs::path& root, const asio::any_io_executor& executor) {
  auto paths = std::make_shared<vorn::PathResolver>();
  paths->app_id = std::string(vorn::build::app_id);
  paths->env = [root](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return root.string();
    if (name == "XDG_DATA_HOME") return (root / "data").string();
    if (name == "XDG_CACHE_HOME") return (root / "cache").string();
    return std::nullopt;
  };
  return vorn::AppHandle{executor, paths};
}

void write_random_file(const fs::path& path, std::size_t mib) {
  std::ofstream file(path, std::ios::binary);
  std::mt19937_64 generator(7);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::size_t i = 0; i < mib; ++i) {
    for (auto& word : block) word = generator();
    file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int bench_upload(std::size_t mib, int rounds) {
  // The sink runs in a child process, so that its buffers don't count
  // towards vorn's memory.
  const pid_t server = vorn::bench::start_tls_sink(443, vorn::test::test_cert_dir());
  if (server < 0) {
    std::cerr << "the upload sink didn't start\n";
    return 1;
  }
  const fs::path root = fs::temp_directory_path() / ("vorn-bench-" + std::to_string(::getpid()));
  auto runtime = vorn::start_runtime(2);
  const auto app = make_app(root, vorn::runtime_executor(*runtime));
  const fs::path dir = *vorn::clip_dir(app);
  const fs::path original = root / "original.mp4";
  write_random_file(original, mib);
  const double megabytes = static_cast<double>(mib) * 1048576 / 1e6;
  const std::string address = "https://" + std::string(vorn::build::upload_host) + "/bench/clip.mp4";

  // Each round uploads a fresh copy (vorn deletes what it sent) with both,
  // the one going first alternating, so that both see the same page cache
  // and the same neighbours' load.
  std::vector<double> curl_seconds, vorn_seconds, ratios, curl_cpu, vorn_cpu;
  long rss_growth_kib = 0;
  int failures = 0;
  auto run_curl = [&] {
    const fs::path copy = root / "curl.mp4";
    fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
    const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    const std::string curl = "curl -sS --fail -o /dev/null -T '" + copy.string() +
                             "' -H 'Content-Type: video/mp4' -H 'Expect:' '" + address + "'";
    if (::system(curl.c_str()) != 0) ++failures;
    curl_seconds.push_back(seconds_since(start));
    curl_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu_before);
  };
  auto run_vorn = [&] {
    const fs::path clip = dir / "bench.mp4";
    fs::copy_file(original, clip, fs::copy_options::overwrite_existing);
    reset_peak_rss();
    const long rss_before = status_kib("VmRSS");
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const auto start = Clock::now();
    auto outcome = asio::co_spawn(vorn::runtime_executor(*runtime),
                                  vorn::upload_window(app, clip.string(), address), asio::use_future)
                       .get();
    vorn_seconds.push_back(seconds_since(start));
    vorn_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu_before);
    rss_growth_kib = std::max(rss_growth_kib, status_kib("VmHWM") - rss_before);
    if (!outcome) {
      ++failures;
      std::cerr << "upload_window failed: " << outcome.error() << "\n";
    }
  };
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      run_curl();
      run_vorn();
    } else {
      run_vorn();
      run_curl();
    }
    ratios.push_back(curl_seconds.back() / vorn_seconds.back());
  }
  const double curl_median = median(curl_seconds), vorn_median = median(vorn_seconds);
  std::printf("upload of %zu MiB to a loopback HTTPS sink (OpenSSL, 1 MiB reads), median of %d alternating rounds\n",
              mib, rounds);
  std::printf("  curl -T        %7.2f s  %8.1f MB/s\n", curl_median, megabytes / curl_median);
  std::printf("  upload_window  %7.2f s  %8.1f MB/s\n", vorn_median, megabytes / vorn_median);
  std::printf("  throughput ratio vorn/curl: %.3f of the medians, %.3f median of the rounds' (goal >= 0.95)\n",
              curl_median / vorn_median, median(ratios));
  // What the sending side costs does not depend on what else the machine
  // runs at the time, unlike the wall-clock figures.
  std::printf("  CPU seconds of the sender per upload: curl %.2f, vorn %.2f, ratio curl/vorn %.3f\n",
              median(curl_cpu), median(vorn_cpu), median(curl_cpu) / median(vorn_cpu));
  std::printf("  vorn peak RSS growth during an upload: %.1f MiB (goal < 16 MiB)\n",
              static_cast<double>(rss_growth_kib) / 1024);
  if (failures) std::printf("  %d transfers failed\n", failures);

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(root);
  return failures ? 1 : 0;
}

// A tools directory that ensure_tools finds current: the clip tests'
// stand-in yt-dlp, set so that each probe costs about 300 ms of CPU time (a
// real yt-dlp run costs more), and dummy ffmpeg and deno.
void provision_tools(const vorn::AppHandle& app) {
  const fs::path dir = *vorn::tools_dir(*app.paths);
  fs::create_directories(dir);
  fs::copy_file(VORN_FAKE_YT_DLP, dir / "yt-dlp", fs::copy_options::overwrite_existing);
  for (const char* name : {"ffmpeg", "deno"}) {
    std::ofstream(dir / name) << "#!/bin/sh\nexit 0\n";
    fs::permissions(dir / name, fs::perms::owner_all, fs::perm_options::add);
  }
  std::ofstream(dir / vorn::pins_file_name, std::ios::binary) << vorn::pins_text(vorn::pinned_tool_set());
  std::ofstream(dir / "fake-yt-dlp.conf") << "probe-cpu-ms=300\n";
}

int count_info_files(const fs::path& clips) {
  std::error_code error;
  int count = 0;
  for (auto it = fs::directory_iterator(clips, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    count += name.starts_with("info-") && name.ends_with(".json");
  }
  return count;
}

struct Burst {
  double settled = 0;  // until the last call has its answer
  double warmed = 0;   // until every warm-up has written its information file
  int failed = 0;
};

// N calls at once from a fresh home. With warm-ups, waits for all of them to
// finish too, so that none runs into the next round.
Burst run_burst(const asio::any_io_executor& executor, const fs::path& root, int calls, bool warm_up) {
  fs::remove_all(root);
  const auto app = make_app(root, executor);
  if (warm_up) provision_tools(app);
  Burst burst;
  const auto start = Clock::now();
  std::vector<std::future<vorn::Result<std::string>>> pages;
  for (int i = 0; i < calls; ++i) {
    char id[24];
    std::snprintf(id, sizeof id, "bench%06d", i);
    auto call = warm_up ? vorn::yt_page(app, id)
                        : vorn::fetch_watch_page("https://" + std::string(vorn::build::youtube_web_host), id);
    pages.push_back(asio::co_spawn(executor, std::move(call), asio::use_future));
  }
  for (auto& page : pages) {
    auto text = page.get();
    if (!text) {
      ++burst.failed;
      std::cerr << text.error() << "\n";
    }
  }
  burst.settled = seconds_since(start);
  if (warm_up) {
    const fs::path clips = *vorn::clip_dir(app);
    while (count_info_files(clips) < calls && seconds_since(start) < 120) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    burst.warmed = seconds_since(start);
    if (count_info_files(clips) < calls) {
      std::cerr << "only " << count_info_files(clips) << " warm-ups wrote their file\n";
      ++burst.failed;
    }
  }
  return burst;
}

int bench_pages(int calls, int delay_ms, int rounds) {
  auto server = vorn::test::make_https_server();
  // Enough server threads that the server never makes calls queue.
  server->new_task_queue = [calls] { return new httplib::ThreadPool(static_cast<std::size_t>(calls) + 4); };
  // cpp-httplib listens with a backlog of 5. Calls connecting at once
  // overflow it, and the kernel drops their SYNs, which are only sent again
  // a second later: the figure would measure that wait. Linux takes a second
  // listen() on the bound socket as a new backlog.
  socket_t listening = -1;
  server->set_socket_options([&listening](socket_t socket) {
    httplib::default_socket_options(socket);
    listening = socket;
  });
  server->Get("/watch", [delay_ms](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    response.set_content(std::string(500000, 'x'), "text/html");
  });
  vorn::test::ServedOnLoopback served(*server, 443);
  if (::listen(listening, calls + 16) != 0) {
    std::perror("listen");
    return 1;
  }

  const fs::path root = fs::temp_directory_path() / ("vorn-bench-" + std::to_string(::getpid()));
  auto runtime = vorn::start_runtime(2);
  const auto executor = vorn::runtime_executor(*runtime);
  std::vector<double> settled, warmed, fetched;
  int failed = 0;
  std::printf("%d concurrent calls, each answered after %d ms (500 kB body); probes cost ~300 ms of CPU\n", calls,
              delay_ms);
  std::printf("round  yt_page settled  warm-ups done  fetches alone\n");
  for (int round = 0; round < rounds; ++round) {
    // Alternating which kind goes first, so that neither always meets a
    // cooler machine.
    Burst pages, fetches;
    if (round % 2 == 0) {
      pages = run_burst(executor, root, calls, true);
      fetches = run_burst(executor, root, calls, false);
    } else {
      fetches = run_burst(executor, root, calls, false);
      pages = run_burst(executor, root, calls, true);
    }
    failed += pages.failed + fetches.failed;
    settled.push_back(pages.settled);
    warmed.push_back(pages.warmed);
    fetched.push_back(fetches.settled);
    std::printf("%5d  %13.2f s  %11.2f s  %11.2f s\n", round + 1, pages.settled, pages.warmed, fetches.settled);
  }
  std::printf("median: %d yt_page calls settled after %.2f s (goal <= 1.3 s), all %d warm-ups written after %.2f s;\n"
              "        the same watch-page fetches without warm-ups %.2f s; %d failures\n",
              calls, median(settled), calls, median(warmed), median(fetched), failed);
  fs::remove_all(root);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "upload" && argc == 4) return bench_upload(std::stoul(argv[2]), std::stoi(argv[3]));
  if (mode == "pages" && argc == 5) return bench_pages(std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]));
  std::cerr << "usage: clips_bench upload SIZE_MIB ROUNDS | clips_bench pages CALLS DELAY_MS ROUNDS\n";
  return 2;
}
