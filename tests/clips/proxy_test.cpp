// The desktop's proxy: set through GSettings in a settings store of the
// test's own (GLib's keyfile backend under XDG_CONFIG_HOME, read by the
// "gnome" proxy resolver module of glib-networking, which answers only when
// the desktop says it is GNOME), the way GNOME Settings sets it. A tool
// download, yt_page, an upload and yt_window's stand-in yt-dlp must go out
// through a recording proxy on loopback, and go direct once the setting is
// gone. GLib reads where its settings are once per process, so each suite
// runs in a process of its own (tests/clips/CMakeLists.txt), in the sandbox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "clips/commands.hpp"
#include "clips_fixture.hpp"
#include "net/http.hpp"
#include "recording_proxy.hpp"
#include "test_server.hpp"
#include "tools/install.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::run_task;

// The sandbox gives each test program a network of its own, so a fixed port
// is free, and the settings can name it before anything starts.
constexpr int proxy_port = 3128;
const std::string proxy_user = "vorn user";
const std::string proxy_password = "pa:ss@w/rd";
// As GLib writes the credentials into the proxy's address.
const std::string proxy_with_credentials = "http://vorn%20user:pa%3Ass%40w%2Frd@127.0.0.1:3128";

const std::string video_id = "dQw4w9WgXcQ";
const std::string watch_link = "https://" + std::string(build::youtube_web_host) + "/watch?v=" + video_id;

// The desktop's proxy settings as GNOME Settings stores them. The HTTPS
// proxy is left empty, so HTTPS goes by the HTTP proxy and its credentials.
const std::string manual_with_credentials =
    "[system/proxy]\n"
    "mode='manual'\n"
    "ignore-hosts=['localhost', '127.0.0.0/8', '::1', '*.corp.test']\n"
    "[system/proxy/http]\n"
    "host='127.0.0.1'\n"
    "port=3128\n"
    "use-authentication=true\n"
    "authentication-user='vorn user'\n"
    "authentication-password='pa:ss@w/rd'\n";

// Points GLib at a settings file of this process's own holding `keyfile`
// and makes the desktop's proxy settings the ones it reads. Before anything
// in the process asks GLib for a proxy or a setting.
void use_desktop_settings(const std::string& keyfile) {
  static bool done = false;
  ASSERT_FALSE(done) << "GLib reads these places once per process: one suite per run";
  done = true;
  static test::TempDir config;
  fs::create_directories(config.path / "glib-2.0" / "settings");
  test::write_file(config.path / "glib-2.0" / "settings" / "keyfile", keyfile);
  ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("GIO_USE_PROXY_RESOLVER", "gnome", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
}

struct Received {
  std::string method, host, target;
};

// One HTTPS server on port 443 for every served name: the watch page (GET
// on the YouTube web host), uploads (PUT) and tool files (GET on tools.test).
struct Services {
  Services() : server(test::make_https_server()) {
    auto record = [this](const httplib::Request& request, httplib::Response& response) {
      std::string host = request.get_header_value("Host");
      host = host.substr(0, host.find(':'));
      {
        std::lock_guard lock(mutex);
        received.push_back({request.method, host, request.target});
      }
      if (request.method == "PUT") return;  // 200, nothing more
      auto file = tool_files.find(request.path);
      if (host == "tools.test" && file != tool_files.end()) {
        response.set_content(file->second, "application/octet-stream");
      } else {
        response.set_content("<html>the watch page</html>", "text/html");
      }
    };
    server->Get(".*", record);
    server->Put(".*", record);
    served.emplace(*server, 443);
  }
  std::vector<Received> requests() {
    std::lock_guard lock(mutex);
    return received;
  }
  const std::map<std::string, std::string> tool_files = {
      {"/ffmpeg", "#!/bin/sh\necho ffmpeg\n"}, {"/deno", "#!/bin/sh\necho deno\n"}, {"/yt-dlp", "#!/bin/sh\necho yt-dlp\n"}};
  std::mutex mutex;
  std::vector<Received> received;
  std::unique_ptr<httplib::Server> server;
  std::optional<test::ServedOnLoopback> served;
};

// A plain HTTP server for other.example on port 80.
struct PlainService {
  PlainService() : server(test::make_http_server()) {
    server->Get(".*", [](const httplib::Request&, httplib::Response& response) { response.set_content("plain", "text/plain"); });
    served.emplace(*server, 80);
  }
  std::unique_ptr<httplib::Server> server;
  std::optional<test::ServedOnLoopback> served;
};

// Everything a suite does, each step once; the suites differ in the settings
// and in what they expect to see.
struct ProxyRoutes : ::testing::Test {
  test::RecordingProxy proxy{proxy_port};
  Services services;
  PlainService plain;
  test::TempDir root;
  AppHandle app = test::make_app(root.path);
  ToolPaths tools = test::install_test_tools(root.path);
  test::TempDir elsewhere;  // a home whose tools aren't there yet

  Result<void> download_tools() {
    static std::vector<ToolSpec> set;
    set.clear();
    for (const char* name : {"ffmpeg", "deno", "yt-dlp"}) {
      const std::string path = std::string("/") + name;
      set.push_back(ToolSpec{.name = name, .version = "1", .download_url = "https://tools.test" + path,
                             .sha256 = test::sha256_hex(services.tool_files.at(path)), .members = {}, .file_name = name});
    }
    auto installed = run_task(ensure_tools_with(test::make_app(elsewhere.path), std::span<const ToolSpec>(set)));
    if (!installed) return std::unexpected(installed.error());
    return {};
  }
  Result<void> watch_page() {
    auto page = run_task(yt_page(app, video_id));
    if (!page) return std::unexpected(page.error());
    if (*page != "<html>the watch page</html>") return std::unexpected("another page: " + *page);
    return {};
  }
  Result<void> upload() {
    const fs::path clips = test::clip_dir_of(root.path);
    fs::create_directories(clips);
    test::write_file(clips / "0123456789abcdef.mp4", std::string(100000, 'x'));
    const std::string address = "https://" + std::string(build::upload_host) + "/bucket/clip.mp4";
    return run_task(upload_window(app, (clips / "0123456789abcdef.mp4").string(), address));
  }
  Result<void> plain_page() {
    auto plain_get = []() -> Task<Result<void>> {
      auto client = make_http_client(std::chrono::seconds(20));
      if (!client) co_return std::unexpected(client.error());
      HttpRequest request;
      request.url = "http://other.example/plain";
      auto response = co_await http_send(*client, std::move(request));
      if (!response) co_return std::unexpected(response.error().text);
      if (response->body != "plain") co_return std::unexpected("another body: " + response->body);
      co_return Result<void>{};
    };
    return run_task(plain_get());
  }
  Result<ClipFile> clip() { return run_task(yt_window(app, watch_link, 1.0, 2.0)); }

  // vorn's own requests, each with the requests a proxy sees for it.
  struct Step {
    std::string name;
    Result<void> (ProxyRoutes::*run)();
    std::vector<std::string> through_proxy;
  };
  static std::vector<Step> steps() {
    const std::string youtube = std::string(build::youtube_web_host) + ":443";
    const std::string upload_host = std::string(build::upload_host) + ":443";
    return {
        {"tool download", &ProxyRoutes::download_tools,
         {"CONNECT tools.test:443", "CONNECT tools.test:443", "CONNECT tools.test:443"}},
        // Its warm-up runs the stand-in yt-dlp, which sends nothing.
        {"yt_page", &ProxyRoutes::watch_page, {"CONNECT " + youtube}},
        {"upload_window", &ProxyRoutes::upload, {"CONNECT " + upload_host}},
        {"plain HTTP", &ProxyRoutes::plain_page, {"GET http://other.example/plain"}},
    };
  }
  // Runs the step and gives its outcome and what the proxy saw of it.
  std::pair<Result<void>, std::vector<test::ProxiedRequest>> run(const Step& step) {
    const std::size_t before = proxy.requests().size();
    auto outcome = (this->*step.run)();
    auto seen = proxy.requests();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    return {std::move(outcome), std::move(seen)};
  }
  static std::vector<std::string> targets(const std::vector<test::ProxiedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& request : requests) out.push_back(request.method + " " + request.target);
    return out;
  }

  // The proxy variables each yt-dlp run had, one line per run.
  std::vector<std::string> tool_proxy_lines() {
    std::vector<std::string> lines;
    if (!fs::exists(tools.dir / "proxy.log")) return lines;
    std::istringstream log(test::read_file(tools.dir / "proxy.log"));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }
};

// --- the desktop's proxy, with credentials --------------------------------------

struct DesktopProxySet : ProxyRoutes {
  static void SetUpTestSuite() {
    use_desktop_settings(manual_with_credentials);
    // A proxy variable left over in the environment: the desktop's setting,
    // which the page follows, decides.
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  }
};

TEST_F(DesktopProxySet, VornsOwnRequestsGoThroughItWithItsCredentials) {
  for (const auto& step : steps()) {
    SCOPED_TRACE(step.name);
    auto [outcome, seen] = run(step);
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(targets(seen), step.through_proxy);
    for (const auto& request : seen) EXPECT_EQ(request.credentials, proxy_user + ":" + proxy_password);
  }
  EXPECT_EQ(services.requests().size(), 5u);  // three tool files, the page, the upload
}

TEST_F(DesktopProxySet, YtDlpStartsWithItInItsEnvironment) {
  auto clipped = clip();
  ASSERT_TRUE(clipped.has_value()) << clipped.error();
  const std::string proxy_vars = " HTTPS_PROXY=" + proxy_with_credentials + " https_proxy=" + proxy_with_credentials +
                                 " HTTP_PROXY=" + proxy_with_credentials + " http_proxy=" + proxy_with_credentials +
                                 " ALL_PROXY=" + proxy_with_credentials + " all_proxy=" + proxy_with_credentials +
                                 " NO_PROXY=localhost,127.0.0.0/8,::1,.corp.test" +
                                 " no_proxy=localhost,127.0.0.0/8,::1,.corp.test";
  EXPECT_EQ(tool_proxy_lines(), (std::vector<std::string>{"probe" + proxy_vars, "download" + proxy_vars}));
  // The argument lists are as ever, with no trace of the credentials.
  EXPECT_EQ(test::fake_calls(tools).find(proxy_password), std::string::npos);
  EXPECT_EQ(test::fake_calls(tools).find("pa%3Ass"), std::string::npos);
}

// --- the setting removed ------------------------------------------------------------

struct DesktopProxyRemoved : ProxyRoutes {
  static void SetUpTestSuite() { use_desktop_settings("[system/proxy]\nmode='none'\n"); }
};

TEST_F(DesktopProxyRemoved, EverythingGoesDirect) {
  for (const auto& step : steps()) {
    SCOPED_TRACE(step.name);
    auto [outcome, seen] = run(step);
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(targets(seen), std::vector<std::string>{});
  }
  EXPECT_EQ(services.requests().size(), 5u);
  auto clipped = clip();
  ASSERT_TRUE(clipped.has_value()) << clipped.error();
  EXPECT_EQ(tool_proxy_lines(), (std::vector<std::string>{"probe", "download"}));
}

// --- a proxy in the environment alone -------------------------------------------------

struct EnvironmentProxyOnly : ProxyRoutes {
  static void SetUpTestSuite() {
    use_desktop_settings("[system/proxy]\nmode='none'\n");
    ::unsetenv("XDG_CURRENT_DESKTOP");  // no desktop settings: GLib reads the environment
    ::setenv("https_proxy", "http://127.0.0.1:3128", 1);
  }
};

TEST_F(EnvironmentProxyOnly, IsTakenAsBeforeAndPassedOnUnchanged) {
  auto [outcome, seen] = run(steps()[1]);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(targets(seen), steps()[1].through_proxy);
  auto clipped = clip();
  ASSERT_TRUE(clipped.has_value()) << clipped.error();
  // Only what the environment gave: nothing added in other names or cases.
  EXPECT_EQ(tool_proxy_lines(), (std::vector<std::string>{"probe https_proxy=http://127.0.0.1:3128",
                                                          "download https_proxy=http://127.0.0.1:3128"}));
}

// --- a proxy that refuses the credentials ----------------------------------------------

// Standard error of the whole process, kept in a file while it lives.
struct CapturedStderr {
  CapturedStderr() {
    saved = ::dup(2);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 2);
    ::close(file);
  }
  ~CapturedStderr() { release(); }
  std::string release() {
    if (saved >= 0) {
      ::dup2(saved, 2);
      ::close(saved);
      saved = -1;
    }
    return test::read_file(path);
  }
  test::TempDir dir;
  fs::path path = dir.path / "stderr";
  int saved = -1;
};

struct DesktopProxyRefusing : ProxyRoutes {
  static void SetUpTestSuite() { use_desktop_settings(manual_with_credentials); }
};

TEST_F(DesktopProxyRefusing, EachMessageNamesTheFailureAndNoneShowsThePassword) {
  proxy.refuse_all();
  CapturedStderr stderr_text;
  // libcurl's own words name the proxy's refusal of a tunnel; plain HTTP
  // gets the proxy's answer as the status.
  const std::string tunnel = "CONNECT tunnel failed, response 407";
  const std::vector<std::string> named = {tunnel, tunnel, tunnel,
                                          "HTTP status client error (407 Proxy Authentication Required) for url "
                                          "(http://other.example/plain)"};
  std::string messages;
  const auto all_steps = steps();
  for (std::size_t i = 0; i < all_steps.size(); ++i) {
    SCOPED_TRACE(all_steps[i].name);
    auto [outcome, seen] = run(all_steps[i]);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_NE(outcome.error().find(named[i]), std::string::npos) << outcome.error();
    messages += outcome.error() + "\n";
    // Nothing is tried around the proxy: one request, and the tool download
    // stops at its first file.
    EXPECT_EQ(seen.size(), 1u);
  }
  EXPECT_EQ(services.requests().size(), 0u);
  auto clipped = clip();  // the stand-in sends nothing, so this one succeeds
  if (!clipped) messages += clipped.error();
  messages += stderr_text.release();

  for (const std::string& secret : {proxy_password, std::string("pa%3Ass"), std::string("vorn%20user:")}) {
    EXPECT_EQ(messages.find(secret), std::string::npos) << messages;
  }
  EXPECT_EQ(test::fake_calls(tools).find("pa%3Ass"), std::string::npos);
}

// --- a proxy that can't be reached ---------------------------------------------------

struct DesktopProxyUnreachable : ProxyRoutes {
  static void SetUpTestSuite() {
    // Plain HTTP goes to a port where nothing listens; HTTPS to a host that
    // has no address.
    use_desktop_settings(
        "[system/proxy]\nmode='manual'\n"
        "[system/proxy/http]\nhost='127.0.0.1'\nport=9\n"
        "[system/proxy/https]\nhost='proxy.invalid'\nport=3128\n");
  }
};

TEST_F(DesktopProxyUnreachable, TheMessageNamesTheProxy) {
  auto page = watch_page();
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), "Couldn't open the YouTube page: error sending request for url (" + watch_link +
                              "&hl=en): Could not resolve proxy: proxy.invalid");
  auto plain_text = plain_page();
  ASSERT_FALSE(plain_text.has_value());
  EXPECT_TRUE(plain_text.error().starts_with(
      "error sending request for url (http://other.example/plain): Failed to connect to 127.0.0.1 port 9"))
      << plain_text.error();
  EXPECT_EQ(services.requests().size(), 0u);
}

}  // namespace
}  // namespace vorn
