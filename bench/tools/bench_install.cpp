// A full installation pass of three downloads of realistic size over loopback
// HTTPS, against the same work done with curl, sha256sum and unzip in the
// same run. Prints both times per round, the medians, their ratio and the
// peak resident memory of the process that ran the passes.
//   bench_tools_install prepare DATA_DIR     make the three files (once) and
//                                            DATA_DIR/tools.json, a tool set
//                                            pinning them at https://tools.test/
//   bench_tools_install run DATA_DIR [ROUNDS] (inside tests/support/sandbox.sh)
//   bench_tools_install exec DATA_DIR VORN APP_ID [ROUNDS]
//       (inside the sandbox, under an X server): the real program VORN, built
//       with DATA_DIR/tools.json as its tool set, timed from exec until its
//       start-up maintenance has written .pins, alternating with the curl
//       pipeline; vorn's own start-up (exec to its first download request),
//       and its peak RSS against a start of the same program with current
//       tools, observed for as long.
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
#include <ctime>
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
// POSIX leaves this declaration to the program. The shell gets the list unchanged, while
// start_vorn filters it first.
extern char** environ;

namespace {

// Being noreturn, it lets callers use a checked value straight after the test without a return of
// their own.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "bench_tools_install: %s\n", message.c_str());
  std::exit(1);
}

// A file that can't be opened gives an empty string, not an error.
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
  // A fixed seed repeats the same content on every prepare with the same standard library.
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  constexpr std::size_t block = 4096;
  // The choice is made per block, not per byte. For 80,000,000 bytes there are 19,532 blocks, the
  // last of 1,024 bytes, and a share of 0.42 makes about 8,200 of them random.
  std::bernoulli_distribution take_random(random_share);
  for (std::size_t at = 0; at < size; at += block) {
    const std::size_t n = std::min(block, size - at);
    if (take_random(random)) {
      for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t word = random();
        // The last copy is cut to what is left of the block, so a size that isn't a multiple of 8
        // doesn't write past the end of the string.
        std::memcpy(bytes.data() + at + i, &word, std::min<std::size_t>(8, n - i));
      }
    } else {
      // One random value fills the whole block, a run that deflate reduces to almost nothing.
      std::memset(bytes.data() + at, static_cast<int>(random() & 0xff), n);
    }
  }
  return bytes;
}

void write_zip(const fs::path& path, const std::string& member, const std::string& content) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) fail("zip_open failed");
  // The last argument 0 leaves the buffer with the caller. libzip doesn't copy it and reads it
  // only in zip_close, so content must live until then.
  zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
  // The order matters: adding only registers the member, and zip_close does the compressing and
  // writing. A full disk therefore shows up in the last of the three tests.
  if (!source || zip_file_add(archive, member.c_str(), source, ZIP_FL_ENC_RAW) < 0 || zip_close(archive) != 0) {
    fail("couldn't write " + path.string());
  }
}

void prepare(const fs::path& data) {
  fs::create_directories(data);
  std::printf("making the bench files in %s\n", data.c_str());
  write_zip(data / "ffmpeg.zip", "ffmpeg", executable_like(80'000'000, 0.42, 1));
  write_zip(data / "deno.zip", "deno", executable_like(100'000'000, 0.40, 2));
  // This file is served without an archive, so a share of 1.0 makes every block random and nothing
  // depends on how well it would compress.
  std::ofstream(data / "yt-dlp_linux", std::ios::binary) << executable_like(41'000'000, 1.0, 3);
  // One digest per line in the order ffmpeg, deno, yt-dlp. The run and exec modes read them back
  // by position, so the order must stay the same in all three places.
  std::ofstream digests(data / "digests");
  std::vector<std::string> sums;
  for (const char* name : {"ffmpeg.zip", "deno.zip", "yt-dlp_linux"}) {
    sums.push_back(vorn::sha256_hex(read_file(data / name)));
    digests << sums.back() << "\n";
    std::printf("  %-13s %6.1f MB\n", name, static_cast<double>(fs::file_size(data / name)) / 1e6);
  }
  // These addresses carry no port, so a program built with this set connects to 443, the port
  // exec_rounds asks for.
  std::ofstream(data / "tools.json")
      << "[\n"
      << "  {\"name\": \"ffmpeg\", \"version\": \"9.1\", \"download_url\": \"https://tools.test/ffmpeg.zip\",\n"
      << "   \"sha256\": \"" << sums[0] << "\", \"members\": [[\"ffmpeg\", \"ffmpeg\"]], \"file_name\": \"\"},\n"
      << "  {\"name\": \"deno\", \"version\": \"2.9.8\", \"download_url\": \"https://tools.test/deno.zip\",\n"
      << "   \"sha256\": \"" << sums[1] << "\", \"members\": [[\"deno\", \"deno\"]], \"file_name\": \"\"},\n"
      << "  {\"name\": \"yt-dlp\", \"version\": \"2026.11.23\", \"download_url\": \"https://tools.test/yt-dlp_linux\",\n"
      << "   \"sha256\": \"" << sums[2] << "\", \"members\": [], \"file_name\": \"yt-dlp\"}\n"
      << "]\n";
}

// Serves DATA over HTTPS from a child process (forked before any thread
// starts), so that the files it holds don't count in this process's memory.
//   port: 0 picks a free one. request_log: when not empty, each request
//   appends "<CLOCK_MONOTONIC ns> <path>" there as it arrives.
pid_t start_server(const fs::path& data, int& port, const fs::path& request_log = {}) {
  // The pipe brings the bound port back from the child and also makes the parent wait: its read
  // returns only once the child has bound its socket or died.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) fail("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    auto server = vorn::test::make_https_server();
    server->set_mount_point("/", data.string());
    if (!request_log.empty()) {
      // Returning Unhandled lets the request go on to the mounted directory, so logging doesn't
      // replace the file's answer.
      server->set_pre_routing_handler([request_log](const httplib::Request& request, httplib::Response&) {
        timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // Opened anew for each request, so the line is on file as soon as the statement ends.
        // Append mode also keeps working after install_with_vorn empties the log between rounds.
        std::ofstream(request_log, std::ios::app)
            << (static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec) << " " << request.path << "\n";
        return httplib::Server::HandlerResponse::Unhandled;
      });
    }
    // A given port is taken or the result is -1, with no fallback to another one. The -1 goes
    // through the pipe too, and the parent rejects it.
    const int bound = port ? (server->bind_to_port("127.0.0.1", port) ? port : -1) : server->bind_to_any_port("127.0.0.1");
    if (::write(pipe_fds[1], &bound, sizeof bound) != sizeof bound) std::_Exit(1);
    ::close(pipe_fds[1]);
    server->listen_after_bind();
    // Skips the exit handlers and static destructors that the child inherited from the parent
    // through fork.
    std::_Exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its own write end, so a child that died before writing gives end of file
  // here instead of a read that blocks forever.
  if (::read(pipe_fds[0], &port, sizeof port) != sizeof port || port <= 0) fail("the server didn't start");
  ::close(pipe_fds[0]);
  return pid;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The time includes the start of the shell and of each command in the script, from before the
// spawn until the shell has been reaped.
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

// Takes a copy to sort and returns the upper middle value: of five rounds the third smallest, of
// four also the third. It needs at least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Same clock and unit as the server's request log. CLOCK_MONOTONIC is shared by all processes of
// the machine, so a stamp from the server child can be subtracted from one taken here.
long long monotonic_ns() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A field of /proc/PID/status in KiB ("VmHWM"), or -1.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The rest of the line looks like "   123456 kB"; stol skips the leading blanks and stops at
    // the unit. A process that has ended but isn't reaped has no such line, and the -1 then loses
    // against any earlier peak in the callers' max.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts VORN with its per-user directories under `home` and its output
// discarded.
pid_t start_vorn(const fs::path& vorn, const fs::path& home, const fs::path& runtime_dir) {
  std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_CACHE_HOME=" + (home / "cache").string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_RUNTIME_DIR=" + runtime_dir.string()};
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    // Drops the inherited values of what was set above, and any other XDG variable, so no name
    // occurs twice and the user's own directories don't leak in. The rest, such as DISPLAY, passes
    // through.
    if (text.starts_with("HOME=") || text.starts_with("XDG_")) continue;
    env.emplace_back(text);
  }
  std::vector<char*> envp;
  // Only filled once env is complete: growing the vector could move the strings and leave these
  // pointers dangling.
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = vorn.string();
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &files, nullptr, argv, envp.data()) != 0) fail("couldn't start " + program);
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// SIGKILL can't be caught or ignored, so the wait is sure to end. The wait also reaps the process,
// so no zombie stays behind between rounds.
void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct VornRound {
  double to_pins = 0;      // exec until .pins holds the pins
  double to_request = 0;   // exec until the first download request arrived
  long peak_kib = 0;       // VmHWM when .pins was complete
};

// Starts vorn and polls about once a millisecond until .pins has its full size, then kills it.
// Both times count from the same stamp, taken just before the spawn.
VornRound install_with_vorn(const fs::path& vorn, const fs::path& home, const fs::path& runtime_dir,
                            const fs::path& pins, std::uintmax_t pins_size, const fs::path& request_log) {
  // Emptied before the start, so the first line in the log belongs to this round.
  std::ofstream(request_log, std::ios::trunc).close();
  const long long start = monotonic_ns();
  const pid_t pid = start_vorn(vorn, home, runtime_dir);
  VornRound round;
  std::error_code error;
  for (;;) {
    const long peak = status_kib(pid, "VmHWM");
    round.peak_kib = std::max(round.peak_kib, peak);
    // While the file is missing, file_size sets error and returns the largest possible value, so
    // the loop goes on. Comparing the size, not mere existence, passes over a file that is only
    // partly written.
    if (fs::file_size(pins, error) == pins_size && !error) break;
    // WNOHANG returns 0 while vorn runs and its pid once it has ended, so an early exit is
    // reported at once and not after the 300 s limit.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) fail("vorn ended before writing .pins");
    if (monotonic_ns() - start > 300'000'000'000LL) fail("vorn didn't install the tools within 300 s");
    ::usleep(1000);
  }
  round.to_pins = static_cast<double>(monotonic_ns() - start) / 1e9;
  // Read once more while the process still exists, to catch growth since the last poll; after stop
  // the value is gone.
  round.peak_kib = std::max(round.peak_kib, status_kib(pid, "VmHWM"));
  stop(pid);
  std::ifstream log(request_log);
  long long first = 0;
  // Takes only the leading time stamp of the first line, which is the first request that was
  // logged.
  if (!(log >> first)) fail("no download request was logged");
  round.to_request = static_cast<double>(first - start) / 1e9;
  return round;
}

// The peak RSS of a start with current tools, observed for `seconds`.
long peak_with_current_tools(const fs::path& vorn, const fs::path& home, const fs::path& runtime_dir, double seconds) {
  const long long start = monotonic_ns();
  const pid_t pid = start_vorn(vorn, home, runtime_dir);
  long peak = 0;
  // Watched for as long as the installation took, so that both peaks come from equally long runs.
  // The caller must leave the home of that installation in place, since its tools are what makes
  // this start a current one.
  while (static_cast<double>(monotonic_ns() - start) / 1e9 < seconds) {
    peak = std::max(peak, status_kib(pid, "VmHWM"));
    ::usleep(1000);
  }
  peak = std::max(peak, status_kib(pid, "VmHWM"));
  stop(pid);
  return peak;
}

int exec_rounds(const fs::path& data, const fs::path& vorn, const std::string& app_id, int rounds) {
  const fs::path work = data / "work";
  // Cleared before the server starts, because the request log lives in this directory.
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path request_log = work / "requests.log";
  int port = 443;
  const pid_t server = start_server(data, port, request_log);

  std::ifstream digest_file(data / "digests");
  std::string ffmpeg, deno, ytdlp;
  if (!(digest_file >> ffmpeg >> deno >> ytdlp)) fail("no digests: run the prepare step first");
  const std::string base = "https://tools.test";
  const fs::path out = work / "curl";
  // With set -e the first failing command ends the script, and run_shell then reports it. Each
  // file is fetched, checked and unpacked before the next one begins. sha256sum -c expects the
  // digest, two blanks and the file name.
  const std::string pipeline =
      "set -e; cd '" + out.string() + "'; "
      "curl -sS --fail -o ffmpeg.zip " + base + "/ffmpeg.zip; "
      "echo '" + ffmpeg + "  ffmpeg.zip' | sha256sum -c --quiet; unzip -q -o ffmpeg.zip ffmpeg; "
      "curl -sS --fail -o deno.zip " + base + "/deno.zip; "
      "echo '" + deno + "  deno.zip' | sha256sum -c --quiet; unzip -q -o deno.zip deno; "
      "curl -sS --fail -o yt-dlp " + base + "/yt-dlp_linux; "
      "echo '" + ytdlp + "  yt-dlp' | sha256sum -c --quiet; chmod 755 ffmpeg deno yt-dlp";

  const fs::path home = work / "home";
  const fs::path runtime_dir = work / "runtime";
  // Must agree with the XDG_DATA_HOME that start_vorn sets, which is the data directory under
  // home.
  const fs::path pins = home / "data" / app_id / "tools" / ".pins";
  // 194 bytes: three SHA-256 digests of 64 hex characters and 2 bytes more. Another number of
  // tools needs another size here, or the wait for .pins runs into its time limit.
  const std::uintmax_t pins_size = 3 * 64 + 2;
  std::vector<double> to_pins, to_request, curl_times, budget;
  std::vector<double> growth_mib;
  std::printf("round  vorn exec->.pins  vorn start-up  curl pipeline  peak RSS install / current\n");
  for (int round = 0; round < rounds; ++round) {
    // Both sides begin each round with nothing installed. The curl directory is made again below
    // because the script changes into it.
    fs::remove_all(home);
    fs::remove_all(out);
    fs::create_directories(home);
    fs::create_directories(out);
    fs::create_directories(runtime_dir);
    // The XDG base directory specification asks for a runtime directory that only its owner can
    // access.
    fs::permissions(runtime_dir, fs::perms::owner_all);
    VornRound vorn_round;
    double curl = 0;
    // Alternating which side goes first, so that neither always meets a
    // warmer page cache or a quieter machine.
    if (round % 2 == 0) {
      vorn_round = install_with_vorn(vorn, home, runtime_dir, pins, pins_size, request_log);
      curl = run_shell(pipeline);
    } else {
      curl = run_shell(pipeline);
      vorn_round = install_with_vorn(vorn, home, runtime_dir, pins, pins_size, request_log);
    }
    // Has to follow the installation in either order of the sides, since it starts vorn on the
    // home just filled.
    const long current_kib = peak_with_current_tools(vorn, home, runtime_dir, vorn_round.to_pins);
    to_pins.push_back(vorn_round.to_pins);
    to_request.push_back(vorn_round.to_request);
    curl_times.push_back(curl);
    // The goal grants vorn the pipeline's time plus its own start-up. With 2.0 s for curl and 0.5
    // s of start-up the budget is 2.5 s, and 2.25 s to .pins would be a ratio of 0.90.
    budget.push_back(curl + vorn_round.to_request);
    growth_mib.push_back(static_cast<double>(vorn_round.peak_kib - current_kib) / 1024.0);
    std::printf("%5d  %14.3f s  %11.3f s  %11.3f s  %8.1f / %.1f MiB\n", round + 1, vorn_round.to_pins,
                vorn_round.to_request, curl, static_cast<double>(vorn_round.peak_kib) / 1024.0,
                static_cast<double>(current_kib) / 1024.0);
  }
  // The budget is the median of the per-round sums, so it can differ from the sum of the two
  // medians printed before it. Curl times 1, 2, 3 with start-ups 3, 1, 1 give sums 4, 3, 4: median
  // 4, though the medians add up to 3.
  std::printf("median: vorn exec->.pins %.3f s; curl pipeline %.3f s + vorn start-up %.3f s = %.3f s; "
              "ratio %.2f (goal <= 1)\n",
              median(to_pins), median(curl_times), median(to_request), median(budget),
              median(to_pins) / median(budget));
  std::printf("median peak RSS growth over a start with current tools: %.1f MiB (goal < 32 MiB)\n",
              median(growth_mib));
  fs::remove_all(work);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: bench_tools_install prepare|run DATA_DIR [ROUNDS]");
  const std::string mode = argv[1];
  // Made absolute because the pipeline changes directory and the path is handed to other
  // processes.
  const fs::path data = fs::absolute(argv[2]);
  if (mode == "prepare") {
    prepare(data);
    return 0;
  }
  if (mode == "exec") {
    if (argc < 5) fail("usage: bench_tools_install exec DATA_DIR VORN APP_ID [ROUNDS]");
    return exec_rounds(data, fs::absolute(argv[3]), argv[4], argc > 5 ? std::atoi(argv[5]) : 5);
  }
  if (mode != "run") fail("unknown mode " + mode);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  // 0 asks for a free port; start_server writes the one it got back through the reference, and the
  // addresses below need it. The call also has to stay ahead of start_runtime, as it forks.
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
  // ru_maxrss is a high-water mark that never falls, so this earlier reading shows how much of the
  // final figure was there before any pass.
  struct rusage before_passes;
  ::getrusage(RUSAGE_SELF, &before_passes);

  const fs::path work = data / "work";
  auto runtime = vorn::start_runtime(2);
  const vorn::AppHandle app{
      vorn::runtime_executor(*runtime),
      std::make_shared<const vorn::PathResolver>(vorn::PathResolver{
          "bench.vorn.desktop", [work](const std::string& name) -> std::optional<std::string> {
            // Puts vorn's data under work, so that clearing work at the start of a round also
            // removes the tools it installed.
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
    // The clock is read as soon as get returns, before the result is checked.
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
  // Linux gives ru_maxrss in KiB, hence the 1024. RUSAGE_SELF leaves out child processes, so
  // neither the server nor curl and unzip count here.
  std::printf("peak RSS of the installing process: %.1f MB (%.1f MB before the passes)\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0, static_cast<double>(before_passes.ru_maxrss) / 1024.0);

  // The runtime is released first, then the directory its passes wrote to is removed, and the
  // server is ended last.
  runtime.reset();
  fs::remove_all(work);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return 0;
}
