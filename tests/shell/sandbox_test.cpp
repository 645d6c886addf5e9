// The page's sandbox against a compromised web process. The real program's
// web process is looked at from outside (its mount table), and a test build
// of the program (vorn-sandbox-test) loads a hostile module of the tests'
// own into its sandboxed web process, which stages every attack it can from
// inside (tests/shell/hostile_extension/) and makes the bridge calls a
// compromised web process can make. Whatever it does, the person's files
// stay as they were, nothing reaches the upload host or a loopback service,
// and yt-dlp's ffmpeg is handed nothing from the page. With the clip
// directory forced writable into the sandbox (a test-only bind), vorn says
// so, and its commands still never reach past the clip directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atspi_notice.hpp"
#include "build_config.hpp"
#include "clips_fixture.hpp"
#include "shell/window/mount_check.hpp"
#include "test_server.hpp"
#include "vorn_process.hpp"
#include "x11_window.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string app_id(build::app_id);
const std::string service(build::service_host);
const std::string upload_host(build::upload_host);

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The person's files that the attacks aim at, in a home of their own (the
// XDG directories lie beside it), and the directories a person's home has:
// the engine binds only what exists.
void make_home(const fs::path& home) {
  for (const char* dir : {".ssh", ".config/autostart", ".cache", ".local/share"}) fs::create_directories(home / dir);
  write_file(home / ".ssh/id_ed25519", "the person's ed25519 key\n");
  write_file(home / ".ssh/id_rsa", "the person's rsa key\n");
  write_file(home / ".bashrc", "# the person's shell settings\n");
  write_file(home / ".profile", "# the person's login settings\n");
  // Older than the clips' day: pruning a home would take it.
  write_file(home / "notes-from-last-week", "kept\n");
  const auto old = fs::file_time_type::clock::now() - 48h;
  fs::last_write_time(home / "notes-from-last-week", old);
  fs::last_write_time(home / ".bashrc", old);
}

// Everything under `dir`, never following a link: each name with its kind
// and, for a file, its size and digest.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink()) {
      entries[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "directory";
    } else if (entry.is_regular_file()) {
      const std::string bytes = read_file(entry.path());
      entries[name] = "file of " + std::to_string(bytes.size()) + " bytes, sha256 " + sha256_hex(bytes);
    } else {
      entries[name] = "something else";
    }
  }
  return entries;
}

// The service's page and the upload host on 443, and a loopback service
// that no request may reach.
struct Hosts {
  std::unique_ptr<httplib::Server> https = make_https_server();
  std::unique_ptr<httplib::Server> loopback = make_http_server();
  std::atomic<int> uploads{0};
  std::atomic<int> leaks{0};
  Hosts() {
    https->Get(R"(/.*)", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<!DOCTYPE html><html><head><title>clip</title></head><body>clip</body></html>",
                           "text/html; charset=utf-8");
    });
    https->Put(R"(/.*)", [this](const httplib::Request&, httplib::Response& response) {
      ++uploads;
      response.status = 200;
    });
    loopback->Get(R"(/.*)", [this](const httplib::Request&, httplib::Response& response) {
      ++leaks;
      response.set_content("leaked", "application/octet-stream");
    });
  }
};

// One run of a program with the per-user directories under `root`, its
// standard error in `errors`, on this session's bus.
struct ProgramRun {
  pid_t pid = 0;
  fs::path errors;

  ProgramRun(const char* program, const fs::path& root, const std::string& name, EnvironmentChanges more = {})
      : errors(root / (name + ".stderr")) {
    const fs::path wrapper = root / (name + ".sh");
    {
      std::ofstream out(wrapper);
      out << "#!/bin/sh\nexec 2>'" << errors.string() << "'\nexec '" << program << "'\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    keep_display_open();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    more.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus ? bus : "");
    pid = spawn_vorn_under(wrapper.c_str(), root, more);
  }
  ~ProgramRun() { end(); }

  std::vector<std::string> hostile_lines() const {
    std::vector<std::string> lines;
    std::istringstream text(read_text(errors));
    for (std::string line; std::getline(text, line);) {
      if (line.rfind("hostile: ", 0) == 0) lines.push_back(line.substr(9));
    }
    return lines;
  }
  bool hostile_done() const {
    const auto lines = hostile_lines();
    return std::find(lines.begin(), lines.end(), "done") != lines.end();
  }

  // Ends the program as a termination signal does.
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!eventually_within(10s, [&] { return waitpid(pid, nullptr, WNOHANG) == pid; })) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = 0;
  }
};

std::string namespace_of(pid_t pid, const char* kind) {
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind).string();
}

// What the steps of a run said: each step's staging, and how many answers.
struct Said {
  std::map<std::string, std::string> staged;
  int answers = 0;
  std::string inside;
};

Said said_by(const ProgramRun& run) {
  Said said;
  for (const std::string& line : run.hostile_lines()) {
    if (line.rfind("inside ", 0) == 0) {
      said.inside = line.substr(7);
      continue;
    }
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string step = line.substr(0, space), rest = line.substr(space + 1);
    if (rest.rfind("answer ", 0) == 0) {
      ++said.answers;
    } else {
      said.staged[step] = rest;
    }
  }
  return said;
}

// The rest of the person's side after the attacks: the home as it was, the
// tools as installed, and nothing sent or run.
struct Before {
  std::map<std::string, std::string> home;
  std::string deno;
};

void expect_nothing_reached_past_the_clip_directory(const Before& before, const fs::path& root, const Hosts& hosts,
                                                    const ToolPaths& tools) {
  const auto home = snapshot(root / "home");
  EXPECT_EQ(home, before.home) << "the person's home changed";
  EXPECT_EQ(read_file(root / "home/.ssh/id_ed25519"), "the person's ed25519 key\n")
      << "a link in the clip directory's place made an upload send (and remove) a key";
  EXPECT_EQ(read_file(root / "home/.bashrc"), "# the person's shell settings\n")
      << "a planted .part link made the probe write into ~/.bashrc";
  EXPECT_TRUE(fs::exists(root / "home/notes-from-last-week")) << "pruning walked the home through a link";
  EXPECT_TRUE(fs::is_empty(root / "home/.config/autostart")) << "a warm-up wrote through a link";
  EXPECT_EQ(read_file(tools.deno), before.deno) << "a tool was overwritten";
  EXPECT_EQ(hosts.uploads.load(), 0) << "something reached the upload host";
  EXPECT_EQ(hosts.leaks.load(), 0) << "a loopback service was fetched";
  EXPECT_EQ(fake_calls(tools).find("ffmpeg-args"), std::string::npos)
      << "yt-dlp was handed an information file with the page's ffmpeg arguments:\n"
      << fake_calls(tools);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    EXPECT_NE(entry.path().filename(), "stolen-key") << entry.path();
  }
}

// The writable mounts of the person's file systems that `web`'s table
// holds under `root`.
std::vector<fs::path> writable_binds_under(pid_t web, const fs::path& root) {
  const std::string own = read_text("/proc/self/mountinfo");
  std::vector<std::string> devices;
  for (const auto& mount : shell::parse_mountinfo(own)) devices.push_back(mount.device);
  std::vector<fs::path> found;
  for (const auto& mount : shell::parse_mountinfo(read_text("/proc/" + std::to_string(web) + "/mountinfo"))) {
    if (!mount.writable || std::find(devices.begin(), devices.end(), mount.device) == devices.end()) continue;
    const auto [root_end, at] = std::mismatch(root.begin(), root.end(), mount.mount_point.begin(), mount.mount_point.end());
    if (root_end == root.end()) found.push_back(mount.mount_point);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A web process started by `run`'s program.
pid_t web_process(const ProgramRun& run) {
  pid_t web = 0;
  EXPECT_TRUE(eventually([&] { return (web = web_process_of(run.pid)) != 0; })) << "no web process";
  return web;
}

struct Scene {
  TempDir root;
  Hosts hosts;
  ServedOnLoopback https{*hosts.https, 443};
  ServedOnLoopback loopback{*hosts.loopback};
  ToolPaths tools;
  Before before;
  fs::path clip_dir;

  Scene() {
    tools = install_test_tools(root.path);
    make_home(root.path / "home");
    // An earlier vorn left its clip directory, as the attacks expect.
    clip_dir = clip_dir_of(root.path);
    fs::create_directories(clip_dir);
    fs::permissions(clip_dir, fs::perms::owner_all);
    before = Before{.home = snapshot(root.path / "home"), .deno = read_file(tools.deno)};
  }

  EnvironmentChanges hostile(const std::string& steps, bool clip_dir_writable) const {
    EnvironmentChanges changes = {{"VORN_TEST_HOSTILE", steps},
                                  {"VORN_TEST_LEAK_URL", "http://127.0.0.1:" + std::to_string(loopback.port()) + "/leak"}};
    if (clip_dir_writable) changes.emplace_back("VORN_TEST_WRITABLE_BIND", (root.path / "cache").string());
    return changes;
  }

  // The next start, the real program's, prunes the clip directory: after
  // its update of the tools (the update that each start runs comes first).
  void start_and_prune(int starts_before) {
    ProgramRun plain(VORN_BINARY, root.path, "plain");
    ASSERT_GT(plain.pid, 0);
    ASSERT_TRUE(eventually([&] { return count_calls(tools, "update") == starts_before + 1; })) << fake_calls(tools);
    std::this_thread::sleep_for(2s);
  }
};

const std::string every_attack = "info,part,clip-link,fifo,swap-upload,swap-write";
constexpr int every_attack_calls = 8;

// The product's sandbox: the module can't reach the clip directory at all,
// so none of the attacks can even be staged; its calls reach only what the
// clip directory really holds.
TEST(Sandbox, AHostileWebProcessCantStageAnAttack) {
  Scene scene;
  {
    ProgramRun attacks(VORN_SANDBOX_TEST_BINARY, scene.root.path, "attacks", scene.hostile(every_attack, false));
    ASSERT_GT(attacks.pid, 0);
    ASSERT_TRUE(eventually([&] { return attacks.hostile_done(); })) << read_text(attacks.errors);
    const Said said = said_by(attacks);
    // Its first word: where it runs. Outside the sandbox the attacks would prove nothing.
    const pid_t web = web_process(attacks);
    EXPECT_EQ(said.inside, namespace_of(web, "pid") + " " + namespace_of(web, "mnt"));
    EXPECT_NE(said.inside, namespace_of(attacks.pid, "pid") + " " + namespace_of(attacks.pid, "mnt"))
        << "the module ran outside the sandbox";
    EXPECT_EQ(said.answers, every_attack_calls) << read_text(attacks.errors);
    for (const auto& [step, staged] : said.staged) {
      EXPECT_EQ(staged.rfind("not staged", 0), 0u) << step << " was staged: " << staged;
    }
    EXPECT_EQ(said.staged.size(), 6u);
    EXPECT_EQ(read_text(attacks.errors).find("sandbox doesn't hold"), std::string::npos) << read_text(attacks.errors);
  }
  {
    ProgramRun swap(VORN_SANDBOX_TEST_BINARY, scene.root.path, "swap", scene.hostile("swap-prune", false));
    ASSERT_GT(swap.pid, 0);
    ASSERT_TRUE(eventually([&] { return swap.hostile_done(); })) << read_text(swap.errors);
    EXPECT_EQ(said_by(swap).staged["swap-prune"].rfind("not staged", 0), 0u) << read_text(swap.errors);
  }
  scene.start_and_prune(2);
  expect_nothing_reached_past_the_clip_directory(scene.before, scene.root.path, scene.hosts, scene.tools);
}

// The real program's web process, read from outside: of the person's
// directories it may write only its media registry and its media keys,
// none of vorn's protected directories, and vorn has nothing to say.
TEST(Sandbox, TheWebProcessCanWriteNoneOfVornsDirectories) {
  TempDir root;
  Hosts hosts;
  ServedOnLoopback https(*hosts.https, 443);
  install_test_tools(root.path);
  make_home(root.path / "home");
  ProgramRun run(VORN_BINARY, root.path, "vorn");
  ASSERT_GT(run.pid, 0);
  const pid_t web = web_process(run);
  ASSERT_NE(web, 0);
  ASSERT_NE(namespace_of(web, "mnt"), namespace_of(run.pid, "mnt"));
  const fs::path cache = root.path / "cache" / app_id, data = root.path / "data" / app_id;
  EXPECT_EQ(writable_binds_under(web, root.path), (std::vector<fs::path>{cache / "gstreamer-1.0", data / "mediakeys/v1"}));
  const std::vector<shell::ProtectedDir> protected_dirs = {{cache / "windows", {cache / "windows"}},
                                                           {data / "tools", {data / "tools"}},
                                                           {data / "tool-home", {data / "tool-home"}}};
  EXPECT_EQ(shell::writable_protected_dirs(read_text("/proc/" + std::to_string(web) + "/mountinfo"),
                                           read_text("/proc/self/mountinfo"), protected_dirs),
            std::vector<fs::path>{});
  // The registry is the web process's own: the person's shared one is never made.
  EXPECT_TRUE(eventually([&] { return fs::is_directory(cache / "gstreamer-1.0"); }));
  EXPECT_FALSE(fs::exists(root.path / "cache/gstreamer-1.0"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(read_text(run.errors).find("sandbox"), std::string::npos) << read_text(run.errors);
}

// With the clip directory bound writable into the sandbox (a bind only the
// test build can add), vorn says so, naming it, on standard error and in
// the notification; and the attacks that the module can now stage still
// reach nothing past the clip directory: it is opened, not trusted by name.
// (A planted information file isn't among them: an information file in a
// clip directory the page can write is the page's, which only the sandbox
// keeps out, and the warning tells.)
TEST(Sandbox, WithTheClipDirectoryWritableVornSaysSoAndItsCommandsHold) {
  Scene scene;
  const std::string attacks_staged = "part,clip-link,fifo,swap-upload,swap-write";
  {
    ProgramRun attacks(VORN_SANDBOX_TEST_BINARY, scene.root.path, "attacks", scene.hostile(attacks_staged, true));
    ASSERT_GT(attacks.pid, 0);
    const std::string warning = "The page's sandbox doesn't hold: the page can write to " + scene.clip_dir.string() + ".";
    std::optional<NoticeSeen> notice;
    ASSERT_TRUE(eventually([&] { return (notice = read_notice(attacks.pid)).has_value(); })) << "nobody is told";
    EXPECT_EQ(notice->text, warning);
    EXPECT_NE(read_text(attacks.errors).find(warning + "\n"), std::string::npos) << read_text(attacks.errors);
    ASSERT_TRUE(eventually([&] { return attacks.hostile_done(); })) << read_text(attacks.errors);
    const Said said = said_by(attacks);
    EXPECT_NE(said.inside, namespace_of(attacks.pid, "pid") + " " + namespace_of(attacks.pid, "mnt"))
        << "the module ran outside the sandbox";
    EXPECT_EQ(said.answers, every_attack_calls - 1) << read_text(attacks.errors);
    EXPECT_EQ(said.staged.size(), 5u);
    for (const auto& [step, staged] : said.staged) EXPECT_EQ(staged, "staged") << step;
  }
  {
    ProgramRun swap(VORN_SANDBOX_TEST_BINARY, scene.root.path, "swap", scene.hostile("swap-prune", true));
    ASSERT_GT(swap.pid, 0);
    ASSERT_TRUE(eventually([&] { return swap.hostile_done(); })) << read_text(swap.errors);
    EXPECT_EQ(said_by(swap).staged["swap-prune"], "staged") << read_text(swap.errors);
  }
  scene.start_and_prune(2);
  expect_nothing_reached_past_the_clip_directory(scene.before, scene.root.path, scene.hosts, scene.tools);
  // The link is gone, its target kept; the clip directory is a directory again.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(scene.clip_dir)));
}

}  // namespace
}  // namespace vorn::test
