// yt_page against a loopback HTTPS server that answers for the YouTube web
// host: the request it sends, how answers become text or messages, and the
// warm-up it leaves running.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "build_config.hpp"
#include "clips/commands.hpp"
#include "clips/video_info.hpp"
#include "clips/yt_page.hpp"
#include "clips_fixture.hpp"
#include "test_server.hpp"

namespace vorn {
namespace {

// Sanitizer builds change what a test can measure: shadow memory counts in
// the memory peak, and every thread runs several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif

namespace fs = std::filesystem;
using test::run_task;

// Copies of the target and headers, so the test can still read them once the handler has returned
// and the server has dropped its request.
struct RecordedGet {
  std::string target;
  httplib::Headers headers;
};

// The YouTube web host on port 443; `answer` fills each response.
struct WatchServer {
  // The route is registered before `served` starts answering on port 443. The pattern ".*" takes
  // whatever path the client asks for, so a wrong target is recorded and shows up in a comparison
  // instead of vanishing into a 404. The handler holds `this`, so the object must stay where it
  // was built.
  explicit WatchServer(std::function<void(httplib::Response&)> answer) : server(test::make_https_server()) {
    server->Get(".*", [this, answer](const httplib::Request& request, httplib::Response& response) {
      {
        // The inner scope ends the lock before `answer` runs, so an answer that takes its time
        // doesn't hold up requests().
        std::lock_guard lock(mutex);
        received.push_back({request.target, request.headers});
      }
      answer(response);
    });
    served.emplace(*server, 443);
  }
  std::vector<RecordedGet> requests() {
    std::lock_guard lock(mutex);
    return received;
  }
  std::unique_ptr<httplib::Server> server;
  // Optional because serving may begin only in the constructor body, after the route is in place.
  // It is declared after `server`, so it is destroyed first, while the server it was given still
  // exists.
  std::optional<test::ServedOnLoopback> served;
  std::mutex mutex;
  std::vector<RecordedGet> received;
};

struct YtPageTest : ::testing::Test {
  // Comes first because `app` and `tools` are initialised from its path, and members are set up in
  // the order of their declaration.
  test::TempDir root;
  AppHandle app = test::make_app(root.path);
  ToolPaths tools = test::install_test_tools(root.path);
  // The address up to the id. A test appends the id for the link that a warm-up probes, and also
  // "&hl=en" for the page address named in error messages.
  std::string watch = "https://" + std::string(build::youtube_web_host) + "/watch?v=";
};

// Waits for the detached warm-up to log its probe.
bool warm_up_probed(const ToolPaths& tools) {
  // Gives up after 1000 rounds of 20 ms, about 20 seconds, and then returns false so that the
  // caller's expectation fails instead of the test hanging.
  for (int i = 0; i < 1000; ++i) {
    if (test::count_calls(tools, "probe") > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Follows one successful call from both ends: what the caller gets, what the server received, and
// then what the background warm-up leaves in the call log and the clip directory.
TEST_F(YtPageTest, SendsABrowserRequestAndWarmsUpTheVideo) {
  WatchServer server([](httplib::Response& response) { response.set_content("<html>watch</html>", "text/html"); });
  auto page = run_task(yt_page(app, "dQw4w9WgXcQ"));
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(*page, "<html>watch</html>");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/watch?v=dQw4w9WgXcQ&hl=en");
  // Gives nullopt for a missing header, which keeps it apart from one sent with an empty value.
  // httplib compares header names without regard to case, so the spelling on the wire isn't tested
  // here.
  const auto header = [&](const char* name) -> std::optional<std::string> {
    auto found = requests[0].headers.find(name);
    if (found == requests[0].headers.end()) return std::nullopt;
    return found->second;
  };
  EXPECT_EQ(header("User-Agent"),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15");
  EXPECT_EQ(header("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(header("Cookie"), "CONSENT=YES+1");
  EXPECT_EQ(header("Accept"), "*/*");

  // The warm-up probes the plain watch link, without hl.
  ASSERT_TRUE(warm_up_probed(tools));
  // Compares the whole log, so a second probe or a download would fail the test as well.
  EXPECT_EQ(test::fake_calls(tools), "probe " + watch + "dQw4w9WgXcQ\n");
  // The logged probe doesn't yet mean that its file is written, so the file gets a wait of its
  // own, again up to about 20 seconds.
  for (int i = 0; i < 1000 && !fs::exists(test::clip_dir_of(root.path) / "info-dQw4w9WgXcQ.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::exists(test::clip_dir_of(root.path) / "info-dQw4w9WgXcQ.json"));
}

// The first check ties the function to the build constant, the second checks the text itself. An
// empty tag would be found at position 0, so it can't make the second check pass by accident.
TEST_F(YtPageTest, TheUserAgentLeavesOutTheProductTag) {
  EXPECT_EQ(youtube_user_agent(), std::string(build::browser_user_agent));
  EXPECT_EQ(youtube_user_agent().find(std::string(build::product_tag)), std::string::npos);
}

TEST_F(YtPageTest, TurnsAnswersIntoTextOrMessages) {
  // U+FFFD in UTF-8. In the repaired case the byte FF, which UTF-8 never uses, becomes one such
  // character, and the cut-off sequence E2 82 at the end becomes one for its two bytes together.
  // That body is written as two literals because "\xFFb" would be read as a single, longer hex
  // escape.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    int status;
    std::string body;
    // Holds either kind of outcome: a value is the exact text wanted, an error is the beginning of
    // the message wanted.
    Result<std::string> expected;
  } cases[] = {
      {"ok", 200, "<p>caf\xC3\xA9</p>", "<p>caf\xC3\xA9</p>"},
      {"no content", 204, "", ""},
      {"invalid utf-8 repaired", 200, "a\xFF" "b\xE2\x82", "a" + fffd + "b" + fffd},
      {"a redirect status without a target is no failure", 302, "moved", "moved"},
      {"not found", 404, "gone",
       std::unexpected("Couldn't open the YouTube page: HTTP status client error (404 Not Found) for url (" + watch +
                       "abcdefghijk&hl=en)")},
      {"server error", 503, "busy",
       std::unexpected("Couldn't open the YouTube page: HTTP status server error (503 Service Unavailable) for url (" +
                       watch + "abcdefghijk&hl=en)")},
  };
  for (const auto& c : cases) {
    // Built anew in each round, so the previous server has released port 443 by then. The handler
    // may refer to `c` because the server ends with the same round.
    WatchServer server([&c](httplib::Response& response) {
      response.status = c.status;
      // The header claims Latin-1 on purpose. The two UTF-8 bytes of the accented letter must
      // still come back unchanged, which shows that the body is read as UTF-8 whatever the charset
      // says.
      if (!c.body.empty()) response.set_content(c.body, "text/html; charset=iso-8859-1");
    });
    auto page = run_task(fetch_watch_page("https://" + std::string(build::youtube_web_host), "abcdefghijk"));
    if (c.expected) {
      ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error();
      EXPECT_EQ(*page, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(page.has_value()) << c.name;
      // The shared phrase and status come first; the client may add detail
      // after the address.
      EXPECT_TRUE(page.error().starts_with(c.expected.error())) << c.name << ": " << page.error();
    }
  }
}

TEST_F(YtPageTest, NoServerMeansTheSendFailed) {
  auto page = run_task(yt_page(app, "abcdefghijk"));
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().starts_with("Couldn't open the YouTube page: error sending request for url (" + watch +
                                       "abcdefghijk&hl=en)"))
      << page.error();
  // The warm-up runs all the same.
  EXPECT_TRUE(warm_up_probed(tools));
}

// Ten and twelve letters are refused, and so are eleven characters with a space, a dot or a plus
// among them. The two accented ids make sure that neither a count of characters nor a count of
// bytes is enough by itself.
TEST_F(YtPageTest, RefusesIdsOutsideTheRule) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"", false},
      {"abcdefghij", false},
      {"abcdefghijkl", false},
      {"abcde ghijk", false},
      {"abcde.ghijk", false},
      {"abcde+ghijk", false},
      {"abcdefghij\xC3\xA9", false},  // 11 characters, 12 bytes
      {"abcdefghi\xC3\xA9", false},   // 11 bytes, not ASCII
      {"-----______", true},
      {"AbCdEfGhIjK", true},
  };
  for (const auto& c : cases) {
    auto page = run_task(yt_page(app, c.id));
    if (c.valid) {
      // Nobody serves the page here, so a valid id gets as far as sending.
      ASSERT_FALSE(page.has_value());
      EXPECT_TRUE(page.error().starts_with("Couldn't open the YouTube page: ")) << c.id << ": " << page.error();
    } else {
      ASSERT_FALSE(page.has_value()) << c.id;
      EXPECT_EQ(page.error(), "Not a YouTube video id.") << c.id;
    }
  }
  // Only the two valid ids started a warm-up.
  for (int i = 0; i < 1000 && test::count_calls(tools, "probe") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string calls = test::fake_calls(tools);
  EXPECT_TRUE(calls == "probe " + watch + "-----______\nprobe " + watch + "AbCdEfGhIjK\n" ||
              calls == "probe " + watch + "AbCdEfGhIjK\nprobe " + watch + "-----______\n")
      << calls;
}

// A body that trickles in never ends the call later than the one limit for
// the whole request allows: the call fails with the body error alone.
TEST_F(YtPageTest, ASlowBodyRunsIntoTheWholeRequestLimit) {
  // Lets the provider stop soon after the client has given up, instead of running out its 60
  // rounds. It is declared before the server, whose thread reads it, so it outlives that thread's
  // use of it.
  std::atomic<bool> finished{false};
  WatchServer server([&finished](httplib::Response& response) {
    response.set_chunked_content_provider("text/html", [&finished](std::size_t, httplib::DataSink& sink) {
      // One byte a second for up to 60 seconds. The steady progress means that a limit on idle
      // time alone wouldn't fire; the page would then arrive whole and the test would fail.
      for (int i = 0; i < 60 && !finished; ++i) {
        if (!sink.write("<", 1)) return false;
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      sink.done();
      return true;
    });
  });
  auto page = run_task(fetch_watch_page("https://" + std::string(build::youtube_web_host), "abcdefghijk"));
  finished = true;
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().starts_with("request or response body error")) << page.error();
}

// --- pages too large to hold ------------------------------------------------------

// A figure from /proc/self/status ("VmRSS", "VmHWM"), in bytes.
std::uint64_t status_bytes(std::string_view field) {
  std::istringstream lines(test::read_file("/proc/self/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;  // given in kB
    }
  }
  return 0;
}

// Starts the peak (VmHWM) afresh from the current size; false where the
// kernel doesn't offer that.
bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

// A page without end in sight is cut off as soon as it passes 64 MiB, and
// one whose head announces more is refused at once: the call gets the
// body error alone, and the memory taken stays near the limit. A body of
// exactly 64 MiB is still a page.
TEST_F(YtPageTest, APageLargerThan64MiBIsNotHeld) {
  constexpr std::size_t mib = 1024 * 1024;
  constexpr std::size_t limit = 64 * mib;
  // A client without a limit would take all of this: enough to fail the
  // memory bound, and an end, so that such a client ends the test instead
  // of the machine.
  constexpr std::size_t most_sent = 256 * mib;
  const std::string piece(64 * 1024, 'x');
  const struct {
    const char* name;
    std::optional<std::size_t> announced;  // Content-Length; none: chunked
    std::size_t length;
    bool taken;
  } cases[] = {
      {"endless", std::nullopt, most_sent, false},
      {"announced larger", limit + 1, limit + 1, false},
      {"exactly the limit", limit, limit, true},
  };
  for (const auto& c : cases) {
    std::atomic<std::size_t> sent{0};
    WatchServer server([&](httplib::Response& response) {
      auto provide = [&, length = c.length](std::size_t offset, httplib::DataSink& sink) {
        const std::size_t size = std::min(piece.size(), length - offset);
        if (!sink.write(piece.data(), size)) return false;
        sent += size;
        if (offset + size == length && !c.announced) sink.done();
        return true;
      };
      if (c.announced) {
        response.set_content_provider(*c.announced, "text/html", [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          return provide(offset, sink);
        });
      } else {
        response.set_chunked_content_provider("text/html", provide);
      }
    });
    const bool peak_measured = reset_peak_memory();
    const std::uint64_t before = status_bytes("VmRSS");
    auto page = run_task(yt_page(app, "abcdefghijk"));
    const std::uint64_t peak = status_bytes("VmHWM");
    if (c.taken) {
      ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error();
      EXPECT_EQ(page->size(), c.length) << c.name;
      continue;
    }
    ASSERT_FALSE(page.has_value()) << c.name << ": a page of " << page->size() << " bytes";
    EXPECT_EQ(page.error(), "request or response body error for url (" + watch + "abcdefghijk&hl=en): the body is larger than 64 MiB")
        << c.name;
    EXPECT_LE(sent.load(), limit + 16 * mib) << c.name << ": the transfer went on after the limit";
    if (sanitized_build) {
      std::cout << "A sanitizer's shadow memory and quarantine count in the peak; the memory bound is not checked.\n";
    } else if (peak_measured) {
      EXPECT_LT(peak - std::min(peak, before), limit + 32 * mib) << c.name << ": the call took this much memory";
    } else {
      std::cout << "The kernel doesn't reset the memory peak here; the memory bound is not checked.\n";
    }
  }
}

// --- more pending calls than descriptors --------------------------------------------

// Holds every request until all `expected` are in, or until none has come
// for a second, then answers each with a small page: the calls pile up as
// behind a slow page. None is held past half of yt_page's 20 seconds from
// the first arrival, so that on a slow machine a call that came early still
// gets its answer in time.
struct SlowWatchServer {
  explicit SlowWatchServer(int expected) : server(test::make_https_server()) {
    server->new_task_queue = [expected] { return new httplib::ThreadPool(expected + 16); };
    // cpp-httplib listens with a backlog of 5: the kernel drops the SYNs of
    // the calls beyond it, and each waits for TCP to send its SYN again (1 s,
    // then 3 s, 7 s, 15 s…), which a loaded machine stretched past yt_page's
    // time limit. Linux takes a second listen() on the bound socket as a new
    // backlog.
    server->set_socket_options([this](socket_t socket) {
      httplib::default_socket_options(socket);
      listening = socket;
    });
    server->Get(".*", [this, expected](const httplib::Request&, httplib::Response& response) {
      std::unique_lock lock(mutex);
      const auto now = std::chrono::steady_clock::now();
      if (arrived++ == 0) first = now;
      latest = now;
      changed.notify_all();
      const auto held = [&] {
        const auto at = std::chrono::steady_clock::now();
        return arrived < expected && at - latest < std::chrono::seconds(1) && at - first < std::chrono::seconds(10);
      };
      while (held()) changed.wait_for(lock, std::chrono::milliseconds(100));
      response.set_content("<html>slow</html>", "text/html");
    });
    served.emplace(*server, 443);
    if (::listen(listening, expected + 16) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  }
  // Declared before the server, so that they outlive the handlers that the
  // server's stop waits for.
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  std::chrono::steady_clock::time_point first;
  std::chrono::steady_clock::time_point latest;
  socket_t listening = -1;
  std::unique_ptr<httplib::Server> server;
  std::optional<test::ServedOnLoopback> served;
};

// yt_page_crowd and the stand-in it installs, copied where a user without
// privileges can run them: the checkout may lie in a home that only root
// may enter (Debian makes /root 0700).
struct ReachableCrowd {
  ReachableCrowd() {
    constexpr auto open_to_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir.path, open_to_all);
    for (const auto& [from, to] : {std::pair<fs::path, fs::path>{VORN_YT_PAGE_CROWD, program}, {VORN_FAKE_YT_DLP, fake_yt_dlp}}) {
      fs::copy_file(from, to);
      fs::permissions(to, open_to_all);
    }
  }
  test::TempDir dir;
  fs::path program = dir.path / "yt_page_crowd";
  fs::path fake_yt_dlp = dir.path / "fake-yt-dlp";
};

bool owns_a_process(uid_t id) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    struct stat info{};
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) && ::stat(entry.path().c_str(), &info) == 0 &&
        info.st_uid == id) {
      return true;
    }
  }
  return false;
}

// The thread limit binds only a user without privileges, and counts all of
// that user's threads: so a user id that no account has and no process runs
// as. Copies of this test running side by side (two checkouts' suites) start
// their search at different ids.
uid_t idle_user_id() {
  constexpr uid_t first = 64000, count = 1000;
  for (uid_t i = 0; i < count; ++i) {
    const uid_t id = first + (static_cast<uid_t>(::getpid()) + i) % count;
    if (::getpwuid(id) == nullptr && !owns_a_process(id)) return id;
  }
  return first + count - 1;
}

// Runs the crowd with `files` as its descriptor limit and, when `threads` is
// given, as a user without privileges allowed that many threads; gives what
// it printed, answer by answer.
std::map<std::string, int> run_crowd(const ReachableCrowd& crowd, int calls, struct rlimit files, std::optional<rlim_t> threads) {
  const std::string count = std::to_string(calls);
  const uid_t user = threads ? idle_user_id() : 0;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || ::chdir(crowd.dir.path.c_str()) != 0) ::_exit(126);
    if (threads) {
      const struct rlimit tasks{*threads, *threads};
      if (::setrlimit(RLIMIT_NPROC, &tasks) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 ||
          ::setuid(user) != 0) {
        ::_exit(126);
      }
    }
    ::execl(crowd.program.c_str(), crowd.program.c_str(), count.c_str(), "raise", crowd.fake_yt_dlp.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string printed;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::map<std::string, int> answers;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    if (line.starts_with("answered\t")) {
      answers["answered"] = std::stoi(line.substr(tab + 1));
    } else {
      answers[line.substr(tab + 1)] = std::stoi(line.substr(0, tab));
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) answers["ended with status " + std::to_string(status)] = 1;
  return answers;
}

// A thousand calls to a slow page. With the soft descriptor limit of 1024
// raised to a high hard one, each gets the page. Where the hard limit is
// 1024 too, or threads run out, the calls that find none left say so, and
// none blames the name lookup.
TEST_F(YtPageTest, CallsBeyondTheDescriptorOrThreadLimitSaySo) {
  if (sanitized_build) {
    GTEST_SKIP() << "Under a sanitizer 1,000 TLS handshakes at once outlast the test server's patience; "
                    "the run without sanitizers checks the descriptor messages.";
  }
  constexpr int calls = 1000;
  struct rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // This process serves all the calls, and the first case's calls take a
  // few thousand descriptors.
  constexpr rlim_t wanted = 8 * 1024;
  if (own.rlim_max < wanted) {
    GTEST_SKIP() << "the hard descriptor limit here is " << own.rlim_max << ", below " << wanted;
  }
  const struct rlimit raised{wanted, own.rlim_max};
  if (own.rlim_cur < wanted) {
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }

  const std::string lead = "Couldn't open the YouTube page: error sending request for url (" + watch + "abcdefghijk&hl=en): ";
  const struct {
    const char* name;
    struct rlimit files;
    std::optional<rlim_t> threads;
    std::set<std::string> refusals;  // the answers besides the page; none: every call gets it
  } cases[] = {
      {"soft 1024, hard high", {1024, own.rlim_max}, std::nullopt, {}},
      {"soft and hard 1024", {1024, 1024}, std::nullopt, {lead + "too many open files: vorn has no descriptor left for this request"}},
      {"100 threads", {wanted, own.rlim_max}, 100, {lead + "no thread for the transfer", lead + "no thread for the name lookup"}},
  };
  const ReachableCrowd crowd;
  for (const auto& c : cases) {
    SlowWatchServer server(calls);
    auto answers = run_crowd(crowd, calls, c.files, c.threads);
    std::string seen;
    for (const auto& [answer, times] : answers) seen += "\n  " + std::to_string(times) + " × " + answer;
    EXPECT_EQ(answers["answered"], calls) << c.name << seen;
    answers.erase("answered");
    const int pages = answers["page"];
    int refused = 0;
    for (const auto& refusal : c.refusals) refused += answers[refusal];
    if (c.refusals.empty()) {
      EXPECT_EQ(pages, calls) << c.name << seen;
    } else {
      EXPECT_GT(refused, 0) << c.name << ": the limit should have been reached" << seen;
      EXPECT_GT(pages, 0) << c.name << ": the calls that got through should get the page" << seen;
      EXPECT_EQ(pages + refused, calls) << c.name << ": every other answer should say what ran out" << seen;
    }
  }
}

// --- warm-ups as background work ----------------------------------------------

// "<running> <niceness>" for each probe the stand-in ran, in order.
std::vector<std::pair<int, int>> probe_records(const ToolPaths& tools) {
  std::vector<std::pair<int, int>> records;
  // No log yet counts as no probes, so callers can poll this from the moment they start a warm-up.
  if (!fs::exists(tools.dir / "probes.log")) return records;
  std::istringstream lines(test::read_file(tools.dir / "probes.log"));
  // A pair is added only when both numbers were read; a last line that holds just the first one
  // ends the loop without a record.
  for (int running, niceness; lines >> running >> niceness;) records.emplace_back(running, niceness);
  return records;
}

// The niceness this test runs at (the suite may itself run under nice), and
// a warm-up's: ten more, up to the highest, 19.
int test_niceness() { return ::getpriority(PRIO_PROCESS, 0); }
int warm_up_niceness() { return std::min(test_niceness() + 10, 19); }

bool info_files_appear(const fs::path& clips, const std::vector<std::string>& ids) {
  // All files must be there in the same round; the wait ends after 3000 rounds of 10 ms, about 30
  // seconds.
  for (int i = 0; i < 3000; ++i) {
    if (std::ranges::all_of(ids, [&](const auto& id) { return fs::exists(clips / ("info-" + id + ".json")); })) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(YtPageTest, WarmUpsProbeAtMostTwoAtATimeAtALowerPriorityAndEachWritesItsFile) {
  test::set_fake_behaviour(tools, "probe=slow");
  const std::vector<std::string> ids = {"warmupaaaa1", "warmupaaaa2", "warmupaaaa3", "warmupaaaa4", "warmupaaaa5"};
  for (const auto& id : ids) start_warm_up(app, id);
  ASSERT_TRUE(info_files_appear(test::clip_dir_of(root.path), ids));

  const auto records = probe_records(tools);
  ASSERT_EQ(records.size(), ids.size());
  int most_running = 0;
  for (const auto& [running, niceness] : records) {
    most_running = std::max(most_running, running);
    EXPECT_EQ(niceness, warm_up_niceness());
  }
  EXPECT_EQ(most_running, 2);
  for (const auto& id : ids) EXPECT_EQ(test::count_calls(tools, "probe " + watch + id), 1) << id;
}

TEST_F(YtPageTest, ACommandsProbeNeverWaitsForAWarmUpThatHasNotStarted) {
  test::set_fake_behaviour(tools, "probe=slow");
  start_warm_up(app, "warmupbbbb1");
  start_warm_up(app, "warmupbbbb2");
  for (int i = 0; i < 3000 && probe_records(tools).size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(probe_records(tools).size(), 2u) << "both warm-up slots should be taken";
  start_warm_up(app, "warmupbbbb3");  // waits for a slot

  const fs::path clips = test::clip_dir_of(root.path);
  auto info = run_task(fetch_video_info(tools, clips, "https://youtu.be/warmupbbbb3", "warmupbbbb3"));
  ASSERT_TRUE(info.has_value()) << info.error();
  // The command's own probe ran; it didn't wait for the queued warm-up to
  // run one for it.
  EXPECT_EQ(test::count_calls(tools, "probe https://youtu.be/warmupbbbb3"), 1);
  EXPECT_EQ(test::count_calls(tools, "probe " + watch + "warmupbbbb3"), 0);
  EXPECT_EQ(probe_records(tools).back().second, test_niceness()) << "a command's probe runs at normal priority";
}

}  // namespace
}  // namespace vorn
