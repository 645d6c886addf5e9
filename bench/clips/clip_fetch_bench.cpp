// yt_window against the same download run from a shell:
//   clip_fetch_bench YT_DLP_ROOT ROUNDS [RATE]
// YT_DLP_ROOT holds the real yt-dlp, extracted from Debian's package
// (dpkg-deb -x). A loopback HTTP server offers a 30-second video (3.5 MB)
// at RATE bytes a second per response (unthrottled without it) as the
// two formats YouTube would (H.264 video alone, AAC audio alone); yt-dlp's
// probe is a wrapper that prints an information file naming them, the
// download is the real yt-dlp cutting with Debian's ffmpeg. Each round runs
// fetch_clip for the whole 30 s (its information file removed first, so it
// probes again) and `sh -c` with the same probe and the same download
// command line, alternating who goes first; medians and their ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "build_config.hpp"
#include "clips/download.hpp"
#include "runtime/runtime.hpp"
#include "test_server.hpp"
#include "tools/tool_set.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Copies the stream's whole buffer in one go, in binary mode so no byte is translated. A file that
// can't be opened gives an empty string rather than an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Makes `text` one literal word for `sh`. Nothing is special inside single quotes except the quote
// itself, so each one closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Takes its own copy to sort, so the caller's order stays. With an even count it gives the upper
// of the two middle values: four rounds give index 2, the third smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: clip_fetch_bench YT_DLP_ROOT ROUNDS [RATE]\n";
    return 2;
  }
  // Made absolute because the path is written into the yt-dlp wrapper script, where a relative one
  // would depend on the directory the script is run from.
  const fs::path real = fs::absolute(argv[1]);
  const int rounds = std::stoi(argv[2]);
  const std::size_t rate = argc == 4 ? std::stoul(argv[3]) : 0;
  // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char pattern[] = "/tmp/vorn-clip-bench-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);

  // The media, and a server that sends it as fast as it can.
  const fs::path video = root / "v.mp4", audio = root / "a.m4a";
  // At 30 frames a second, `-g 30` puts a keyframe at least once a second. The bit rates set the
  // size: 800 kbit/s and 128 kbit/s over 30 s make about 3.0 MB and 0.5 MB.
  const std::string make =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=30 -t 30 -c:v libx264 -preset ultrafast "
      "-b:v 800k -g 30 -movflags +faststart " + quoted(video.string()) +
      " && ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 30 -c:a aac -b:a 128k "
      "-movflags +faststart " + quoted(audio.string());
  if (std::system(make.c_str()) != 0) return 1;
  // The request handlers keep references to these two strings, so they must be declared before the
  // server and stay unchanged while it runs.
  const std::string video_bytes = read_all(video), audio_bytes = read_all(audio);
  auto server = vorn::test::make_http_server();
  auto serve = [rate](const std::string& bytes, const char* type) {
    return [rate, &bytes, type](const httplib::Request&, httplib::Response& response) {
      if (rate == 0) {
        response.set_content(bytes, type);
        return;
      }
      response.set_content_provider(bytes.size(), type,
                                    [rate, &bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      // Twenty pieces a second, one after each 50 ms sleep: a RATE
                                      // of 1,000,000 sends 50,000 bytes at a time. The lower bound
                                      // of 1 keeps a RATE under 20 from giving empty pieces that
                                      // never finish, and `length` caps the last piece.
                                      const std::size_t piece = std::min(length, std::max<std::size_t>(1, rate / 20));
                                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                      return sink.write(bytes.data() + offset, piece);
                                    });
    };
  };
  server->Get("/v.mp4", serve(video_bytes, "video/mp4"));
  server->Get("/a.m4a", serve(audio_bytes, "audio/mp4"));
  vorn::test::ServedOnLoopback served(*server);
  // The port is known only once the server is up, so the information file, which holds both media
  // addresses, has to be written after this.
  const std::string origin = "http://127.0.0.1:" + std::to_string(served.port());
  const fs::path info = root / "info.json";
  std::ofstream(info) << R"({"id": "dQw4w9WgXcQ", "title": "A test video", "extractor": "youtube",
 "extractor_key": "Youtube", "webpage_url": "https://www.youtube.com/watch?v=dQw4w9WgXcQ", "duration": 30,
 "formats": [
  {"format_id": "137", "url": ")" << origin << R"(/v.mp4", "ext": "mp4", "vcodec": "avc1.64001f", "acodec": "none",
   "height": 360, "width": 640, "fps": 30, "tbr": 820, "vbr": 820, "protocol": "https"},
  {"format_id": "140", "url": ")" << origin << R"(/a.m4a", "ext": "m4a", "vcodec": "none", "acodec": "mp4a.40.2",
   "abr": 130, "tbr": 130, "protocol": "https"}]}
)";

  // The tools directory of an application under `root`, current for
  // ensure_tools: the probe prints the information file, the download is
  // the real yt-dlp.
  auto paths = std::make_shared<vorn::PathResolver>();
  paths->app_id = std::string(vorn::build::app_id);
  // Answers from `root` for these three names and reports every other variable as unset, so the
  // user's own environment doesn't reach the path lookup.
  paths->env = [root](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return root.string();
    if (name == "XDG_DATA_HOME") return (root / "data").string();
    if (name == "XDG_CACHE_HOME") return (root / "cache").string();
    return std::nullopt;
  };
  auto runtime = vorn::start_runtime(2);
  const vorn::AppHandle app{vorn::runtime_executor(*runtime), paths};
  const fs::path dir = *vorn::tools_dir(*app.paths);
  fs::create_directories(dir);
  const vorn::ToolPaths tools = vorn::tool_paths(dir);
  // Tells a probe from a download by the third argument. The shell's probe runs `--ignore-config
  // --no-playlist -J`, so it gets the file; its download has `--load-info-json` third and goes on
  // to the real yt-dlp. Moving `-J` in a probe's command line would break this.
  std::ofstream(tools.yt_dlp) << "#!/bin/sh\nif [ \"$3\" = -J ]; then cat " << quoted(info.string())
                              << "; exit 0; fi\nPYTHONPATH=" << quoted((real / "usr/lib/python3/dist-packages").string())
                              << " exec python3 " << quoted((real / "usr/bin/yt-dlp").string()) << " \"$@\"\n";
  fs::create_symlink("/usr/bin/ffmpeg", tools.ffmpeg);
  std::ofstream(tools.deno) << "#!/bin/sh\nexit 0\n";
  // Files made by ofstream aren't executable. ffmpeg is left out because it is a symlink, and the
  // change would be applied to the system's binary behind it.
  for (const auto& tool : {tools.yt_dlp, tools.deno}) fs::permissions(tool, fs::perms::owner_all, fs::perm_options::add);
  std::ofstream(dir / vorn::pins_file_name, std::ios::binary) << vorn::pins_text(vorn::pinned_tool_set());

  const fs::path shell_dir = root / "shell";
  fs::create_directories(shell_dir);
  const std::string link = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
  // Builds probe and download as one `sh` line joined by `&&`, so the download runs only after a
  // successful probe. The round number in the output name gives each run a new file.
  auto shell_command = [&](int round) {
    const fs::path shell_info = shell_dir / "info.json";
    std::vector<std::string> download = {
        "--ignore-config", "--no-progress", "--load-info-json", shell_info.string(), "-f",
        std::string(vorn::clip_format_selector), "--merge-output-format", "mp4", "--remux-video", "mp4",
        "--download-sections", vorn::section_text(0, 30), "--ffmpeg-location", tools.ffmpeg.string(),
        "--js-runtimes", "deno:" + tools.deno.string(), "-o",
        (shell_dir / ("clip" + std::to_string(round) + ".%(ext)s")).string()};
    // An assignment before a command holds for that command alone, so PATH is set again after the
    // `&&`. The tools directory comes first in it.
    std::string text = "PATH=" + quoted(dir.string() + ":" + std::getenv("PATH")) + " " + quoted(tools.yt_dlp.string()) +
                       " --ignore-config --no-playlist -J --js-runtimes " + quoted("deno:" + tools.deno.string()) +
                       " -- " + quoted(link) + " > " + quoted(shell_info.string()) + " && PATH=" +
                       quoted(dir.string() + ":" + std::getenv("PATH")) + " " + quoted(tools.yt_dlp.string());
    for (const auto& arg : download) text += " " + quoted(arg);
    return text + " > /dev/null 2> " + quoted((shell_dir / "stderr").string());
  };

  std::vector<double> by_vorn, by_shell;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      // Round 0 runs vorn on turn 0 and the shell on turn 1; in round 1 the second comparison is
      // false, so the shell goes first.
      const bool vorn_turn = (turn == 0) == (round % 2 == 0);
      const auto start = Clock::now();
      if (vorn_turn) {
        std::error_code ignored;
        fs::remove(root / "cache" / std::string(vorn::build::app_id) / "windows" / "info-dQw4w9WgXcQ.json", ignored);
        // The coroutine runs on the runtime's executor while this thread blocks in get(), so the
        // measured time covers the fetch from start to end.
        auto clip = asio::co_spawn(app.executor, vorn::fetch_clip(app, link, 0, 30, vorn::DownloadLimits{}),
                                   asio::use_future)
                        .get();
        // Taken before the outcome is looked at, which keeps the clean-up out of the figure. A
        // failed turn's time is in the medians too, so read them together with the failure count.
        by_vorn.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!clip) {
          std::cerr << "vorn: " << clip.error() << "\n";
          ++failures;
        } else {
          fs::remove(clip->path);
        }
      } else {
        const int status = std::system(shell_command(round).c_str());
        by_shell.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (status != 0) {
          std::cerr << "shell: " << read_all(shell_dir / "stderr") << "\n";
          ++failures;
        }
        // The name ends in .mp4 because yt-dlp fills in `%(ext)s` after merging and remuxing to
        // mp4.
        fs::remove(shell_dir / ("clip" + std::to_string(round) + ".mp4"));
      }
    }
  }
  // A ratio below 1 means vorn was faster: 4.0 s against 5.0 s prints 0.800.
  std::printf("30 s section at %zu B/s, %d rounds: yt_window %.3f s, shell %.3f s, ratio %.3f; %d failures\n", rate, rounds,
              median(by_vorn), median(by_shell), median(by_vorn) / median(by_shell), failures);
  fs::remove_all(root);
  return failures ? 1 : 0;
}
