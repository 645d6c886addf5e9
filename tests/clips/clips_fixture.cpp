#include "clips_fixture.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "build_config.hpp"
#include "test_server.hpp"

#ifndef VORN_FAKE_YT_DLP
#error "VORN_FAKE_YT_DLP must name the stand-in script"
#endif

namespace vorn::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vorn-clips-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer; `path` is
  // set only afterwards, from the name it made.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code error;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path, error);
}

asio::any_io_executor test_executor() {
  static auto runtime = start_runtime(2);
  return runtime_executor(*runtime);
}

AppHandle make_app(const fs::path& root) {
  auto paths = std::make_shared<PathResolver>();
  paths->app_id = std::string(build::app_id);
  // `root` is captured by value because the resolver keeps this function after `make_app` has
  // returned. Names other than these three count as unset.
  paths->env = [root](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return root.string();
    if (name == "XDG_DATA_HOME") return (root / "data").string();
    if (name == "XDG_CACHE_HOME") return (root / "cache").string();
    return std::nullopt;
  };
  return AppHandle{test_executor(), paths};
}

AppHandle with_cache_home(const AppHandle& app, const fs::path& cache) {
  AppHandle moved = app;
  moved.paths = std::make_shared<const PathResolver>(PathResolver{
      .app_id = app.paths->app_id, .env = [env = app.paths->env, cache](const std::string& name) {
        return name == "XDG_CACHE_HOME" ? std::optional<std::string>(cache.string()) : env(name);
      }});
  return moved;
}

fs::path clip_dir_of(const fs::path& root) { return root / "cache" / std::string(build::app_id) / "windows"; }

ToolPaths install_test_tools(const fs::path& root) { return install_test_tools(root, VORN_FAKE_YT_DLP); }

ToolPaths install_test_tools(const fs::path& root, const fs::path& fake_yt_dlp) {
  const fs::path dir = root / "data" / std::string(build::app_id) / "tools";
  fs::create_directories(dir);
  const ToolPaths tools = tool_paths(dir);
  fs::copy_file(fake_yt_dlp, tools.yt_dlp, fs::copy_options::overwrite_existing);
  fs::create_symlink("/usr/bin/ffmpeg", tools.ffmpeg);
  write_file(tools.deno, "#!/bin/sh\nexit 0\n");
  fs::permissions(tools.deno, fs::perms::owner_all, fs::perm_options::add);
  write_file(dir / pins_file_name, pins_text(pinned_tool_set()));
  set_fake_behaviour(tools, "");
  return tools;
}

void set_fake_behaviour(const ToolPaths& tools, const std::string& settings) {
  // The whole file is rewritten, so settings from an earlier call don't carry over.
  write_file(tools.dir / "fake-yt-dlp.conf", "source=" + source_video().string() + "\n" + settings + "\n");
}

std::string fake_calls(const ToolPaths& tools) {
  if (!fs::exists(tools.dir / "calls.log")) return "";
  return read_file(tools.dir / "calls.log");
}

int count_calls(const ToolPaths& tools, const std::string& kind) {
  std::istringstream lines(fake_calls(tools));
  int count = 0;
  // `kind` must be the whole first word: for "get", the lines "get" and "get x" count but "getter"
  // doesn't.
  for (std::string line; std::getline(lines, line);) count += line.starts_with(kind + " ") || line == kind;
  return count;
}

namespace {

std::string run_and_read(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), count);
  return output;
}

}  // namespace

fs::path source_video() {
  static std::once_flag made;
  static TempDir dir;
  const fs::path video = dir.path / "source.mp4";
  // If making the video throws, the flag stays unset and the next caller tries again.
  std::call_once(made, [&] {
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=20:size=320x240:rate=25 "
        "-f lavfi -i sine=frequency=440:duration=20 -c:v libx264 -preset ultrafast -c:a aac -shortest '" +
        video.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("couldn't make the test video");
  });
  return video;
}

std::optional<fs::path> real_ytdlp_root() {
  const char* set = std::getenv("VORN_REAL_YT_DLP");
  const fs::path root = set && *set ? fs::path(set) : fs::path("/opt/vorn-test/yt-dlp");
  if (!fs::exists(root / "usr/bin/yt-dlp") || !fs::exists(root / "usr/lib/python3/dist-packages/yt_dlp")) {
    return std::nullopt;
  }
  return root;
}

namespace {

// The two formats, made once per run.
struct SlowMedia {
  std::string video, audio;
};

const SlowMedia& slow_media() {
  static std::once_flag made;
  static TempDir dir;
  static SlowMedia media;
  std::call_once(made, [&] {
    const fs::path video = dir.path / "v.mp4", audio = dir.path / "a.m4a";
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=30 -t 30 -c:v libx264 -preset "
        "ultrafast -b:v 800k -g 30 -movflags +faststart '" + video.string() +
        "' && ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 30 -c:a aac -b:a 128k "
        "-movflags +faststart '" + audio.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("couldn't make the slow server's media");
    media.video = read_file(video);
    media.audio = read_file(audio);
  });
  return media;
}

}  // namespace

struct SlowMediaServer::State {
  std::size_t rate;
  std::atomic<std::uint64_t> video_sent{0};
  std::unique_ptr<httplib::Server> server = make_http_server();
  std::unique_ptr<ServedOnLoopback> served;
};

SlowMediaServer::SlowMediaServer(std::size_t rate) : state_(std::make_unique<State>()) {
  state_->rate = rate;
  const SlowMedia& media = slow_media();
  auto serve = [this](const std::string& bytes, const char* type, std::atomic<std::uint64_t>* count) {
    return [this, &bytes, type, count](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(
          bytes.size(), type, [this, &bytes, count](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // A twentieth of a second's worth at a time.
            const std::size_t piece = std::min(length, std::max<std::size_t>(1, state_->rate / 20));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!sink.write(bytes.data() + offset, piece)) return false;
            if (count) *count += piece;
            return true;
          });
    };
  };
  state_->server->Get("/v.mp4", serve(media.video, "video/mp4", &state_->video_sent));
  state_->server->Get("/a.m4a", serve(media.audio, "audio/mp4", nullptr));
  state_->served = std::make_unique<ServedOnLoopback>(*state_->server);
}

SlowMediaServer::~SlowMediaServer() = default;

std::string SlowMediaServer::info_json(const std::string& id) const {
  const std::string origin = "http://127.0.0.1:" + std::to_string(state_->served->port());
  return R"({"id": ")" + id + R"(", "title": "A test video", "extractor": "youtube", "extractor_key": "Youtube",
 "webpage_url": "https://www.youtube.com/watch?v=)" + id + R"(", "duration": 30,
 "formats": [
  {"format_id": "137", "url": ")" + origin + R"(/v.mp4", "ext": "mp4", "vcodec": "avc1.64001f", "acodec": "none",
   "height": 360, "width": 640, "fps": 30, "tbr": 820, "vbr": 820, "protocol": "https"},
  {"format_id": "140", "url": ")" + origin + R"(/a.m4a", "ext": "m4a", "vcodec": "none", "acodec": "mp4a.40.2",
   "abr": 130, "tbr": 130, "protocol": "https"}]}
)";
}

double SlowMediaServer::video_sent() const {
  return static_cast<double>(state_->video_sent) / static_cast<double>(slow_media().video.size());
}

double media_duration(const fs::path& file) {
  const std::string output = run_and_read("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                          file.string() + "'");
  return std::stod(output);
}

bool process_ended(int pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text;
    try {
      text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      return true;  // reaped between the open and the read (ESRCH)
    }
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  if (!file) throw std::runtime_error("couldn't write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  constexpr std::string_view digits = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first: the byte 0xAF gives "af".
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0x0F];
  }
  return hex;
}

StallingFuseMount::StallingFuseMount(fs::path where) : mountpoint(std::move(where)) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    unavailable = "no usable /dev/fuse";
    return;
  }
  // Built beside the clip tests' program, not beside every program that
  // shares these fixtures.
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error).parent_path() / "stalling_fuse_fs";
  if (error || ::access(program.c_str(), X_OK) != 0) {
    unavailable = "no FUSE test server at " + program.string();
    return;
  }
  fs::create_directories(mountpoint);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  server = ::fork();
  if (server == 0) {
    // Ends with the test process, however that ends: a server left behind
    // would keep the mount's hung calls hung.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(ready[1], STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), mountpoint.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  reports = UniqueFd(ready[0]);
  struct stat root {};
  if (read_report() != "ready" || ::stat(mountpoint.c_str(), &root) != 0) {
    unavailable = "the FUSE test server couldn't mount at " + mountpoint.string();
    return;
  }
  // An anonymous device: the connection is named by its minor number.
  connection = minor(root.st_dev);
}

std::string StallingFuseMount::read_report() {
  std::string line;
  char c = 0;
  while (true) {
    pollfd waiting{reports.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 20000) != 1 || ::read(reports.get(), &c, 1) != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
}

bool StallingFuseMount::wait_for_stalls(int count) {
  while (stalls < count) {
    if (read_report() != "stalled") return false;
    ++stalls;
  }
  return true;
}

StallingFuseMount::~StallingFuseMount() {
  if (server <= 0) return;
  if (unavailable.empty()) {
    // Aborting (where fusectl is mounted) fails every waiting request at
    // once; the server's end, below, does the same otherwise.
    std::ofstream abort("/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort");
    if (abort) abort << "1";
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  if (unavailable.empty()) ::umount2(mountpoint.c_str(), MNT_DETACH);
}

BtrfsLoopMount::BtrfsLoopMount(fs::path image, fs::path where) : mountpoint(std::move(where)) {
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
    unavailable = "no usable /dev/loop-control";
    return;
  }
  if (std::system("PATH=$PATH:/usr/sbin:/sbin; command -v mkfs.btrfs >/dev/null 2>&1") != 0) {
    unavailable = "mkfs.btrfs is missing (btrfs-progs)";
    return;
  }
  fs::create_directories(mountpoint);
  fs::create_directories(image.parent_path());
  // Sparse: 256 MiB is comfortably above btrfs's smallest file system.
  const std::string make = "truncate -s 256M '" + image.string() + "' && PATH=$PATH:/usr/sbin:/sbin mkfs.btrfs -q '" +
                           image.string() + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    unavailable = "mkfs.btrfs failed on " + image.string();
    return;
  }
  const std::string mount = "mount -o loop '" + image.string() + "' '" + mountpoint.string() + "' 2>&1";
  if (std::system(mount.c_str()) != 0) {
    unavailable = "mounting a btrfs loop image failed (loop devices or btrfs missing?)";
    return;
  }
}

BtrfsLoopMount::~BtrfsLoopMount() {
  // The loop device goes with the mount (mount -o loop sets it to clear itself).
  if (unavailable.empty() && ::umount2(mountpoint.c_str(), 0) != 0) ::umount2(mountpoint.c_str(), MNT_DETACH);
}

}  // namespace vorn::test
