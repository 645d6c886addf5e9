// A full installation pass of three downloads of realistic size over loopback
// HTTPS, against the same work done with curl, sha256sum and unzip in the
// same run. Prints both times per round, the medians, their ratio and the
// peak resident memory of the process that ran the passes.
//   bench_tools_install prepare DATA_DIR     make the three files (once)
//   bench_tools_install run DATA_DIR [ROUNDS] (inside tests/support/sandbox.sh)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "test_server.hpp"
#include "tools/digest.hpp"
#include "tools/install.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "bench_tools_install: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Executable-like content: `size` bytes of which about `random_share` are
// random and the rest runs of a repeated byte, so that deflate shrinks it to
// about that share, as it does with real executables.
std::string executable_like(std::size_t size, double random_share, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  constexpr std::size_t block = 4096;
  std::bernoulli_distribution take_random(random_share);
  for (std::size_t at = 0; at < size; at += block) {
    const std::size_t n = std::min(block, size - at);
    if (take_random(random)) {
      for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + at + i, &word, std::min<std::size_t>(8, n - i));
      }
    } else {
      std::memset(bytes.data() + at, static_cast<int>(random() & 0xff), n);
    }
  }
  return bytes;
}

void write_zip(const fs::path& path, const std::string& member, const std::string& content) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) fail("zip_open failed");
  zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
  if (!source || zip_file_add(archive, member.c_str(), source, ZIP_FL_ENC_RAW) < 0 || zip_close(archive) != 0) {
    fail("couldn't write " + path.string());
  }
}

void prepare(const fs::path& data) {
  fs::create_directories(data);
  std::printf("making the bench files in %s\n", data.c_str());
  write_zip(data / "ffmpeg.zip", "ffmpeg", executable_like(80'000'000, 0.42, 1));
  write_zip(data / "deno.zip", "deno", executable_like(100'000'000, 0.40, 2));
  std::ofstream(data / "yt-dlp_linux", std::ios::binary) << executable_like(41'000'000, 1.0, 3);
  std::ofstream digests(data / "digests");
  for (const char* name : {"ffmpeg.zip", "deno.zip", "yt-dlp_linux"}) {
    digests << vorn::sha256_hex(read_file(data / name)) << "\n";
    std::printf("  %-13s %6.1f MB\n", name, static_cast<double>(fs::file_size(data / name)) / 1e6);
  }
}

// Serves DATA over HTTPS from a child process (forked before any thread
// starts), so that the files it holds don't count in this process's memory.
pid_t start_server(const fs::path& data, int& port) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) fail("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    auto server = vorn::test::make_https_server();
    server->set_mount_point("/", data.string());
    const int bound = server->bind_to_any_port("127.0.0.1");
    if (::write(pipe_fds[1], &bound, sizeof bound) != sizeof bound) std::_Exit(1);
    ::close(pipe_fds[1]);
    server->listen_after_bind();
    std::_Exit(0);
  }
  ::close(pipe_fds[1]);
  if (::read(pipe_fds[0], &port, sizeof port) != sizeof port || port <= 0) fail("the server didn't start");
  ::close(pipe_fds[0]);
  return pid;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double run_shell(const std::string& script) {
  const auto start = Clock::now();
  pid_t pid = 0;
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) fail("spawn failed");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the curl pipeline failed: " + script);
  return seconds_since(start);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: bench_tools_install prepare|run DATA_DIR [ROUNDS]");
  const std::string mode = argv[1];
  const fs::path data = fs::absolute(argv[2]);
  if (mode == "prepare") {
    prepare(data);
    return 0;
  }
  if (mode != "run") fail("unknown mode " + mode);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  int port = 0;
  const pid_t server = start_server(data, port);
  const std::string base = "https://tools.test:" + std::to_string(port);

  // The digests were taken when the files were made, so that no large buffer
  // counts in this process's peak memory before the passes.
  std::ifstream digest_file(data / "digests");
  std::string ffmpeg, deno, ytdlp;
  if (!(digest_file >> ffmpeg >> deno >> ytdlp)) fail("no digests: run the prepare step first");
  const std::vector<vorn::ToolSpec> tools = {
      {"ffmpeg", "9.1", base + "/ffmpeg.zip", ffmpeg, {{"ffmpeg", "ffmpeg"}}, ""},
      {"deno", "2.9.8", base + "/deno.zip", deno, {{"deno", "deno"}}, ""},
      {"yt-dlp", "2026.11.23", base + "/yt-dlp_linux", ytdlp, {}, "yt-dlp"}};
  struct rusage before_passes;
  ::getrusage(RUSAGE_SELF, &before_passes);

  const fs::path work = data / "work";
  auto runtime = vorn::start_runtime(2);
  const vorn::AppHandle app{
      vorn::runtime_executor(*runtime),
      std::make_shared<const vorn::PathResolver>(vorn::PathResolver{
          "bench.vorn.desktop", [work](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME") return (work / "vorn").string();
            return std::nullopt;
          }})};

  const fs::path out = work / "curl";
  const std::string pipeline =
      "set -e; cd '" + out.string() + "'; "
      "curl -sS --fail -o ffmpeg.zip " + base + "/ffmpeg.zip; "
      "echo '" + tools[0].sha256 + "  ffmpeg.zip' | sha256sum -c --quiet; unzip -q -o ffmpeg.zip ffmpeg; "
      "curl -sS --fail -o deno.zip " + base + "/deno.zip; "
      "echo '" + tools[1].sha256 + "  deno.zip' | sha256sum -c --quiet; unzip -q -o deno.zip deno; "
      "curl -sS --fail -o yt-dlp " + base + "/yt-dlp_linux; "
      "echo '" + tools[2].sha256 + "  yt-dlp' | sha256sum -c --quiet; chmod 755 ffmpeg deno yt-dlp";

  std::vector<double> vorn_times, curl_times;
  std::printf("round  vorn ensure_tools   curl+sha256sum+unzip\n");
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(work);
    fs::create_directories(out);
    const auto start = Clock::now();
    auto paths = asio::co_spawn(app.executor, vorn::ensure_tools_with(app, tools), asio::use_future).get();
    vorn_times.push_back(seconds_since(start));
    if (!paths) fail("ensure_tools failed: " + paths.error());
    curl_times.push_back(run_shell(pipeline));
    std::printf("%5d  %15.3f s   %18.3f s\n", round + 1, vorn_times.back(), curl_times.back());
  }
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);

  const double vorn_median = median(vorn_times), curl_median = median(curl_times);
  std::printf("median: vorn %.3f s, curl+sha256sum+unzip %.3f s, ratio %.2f\n", vorn_median, curl_median,
              vorn_median / curl_median);
  std::printf("peak RSS of the installing process: %.1f MB (%.1f MB before the passes)\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0, static_cast<double>(before_passes.ru_maxrss) / 1024.0);

  runtime.reset();
  fs::remove_all(work);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return 0;
}
