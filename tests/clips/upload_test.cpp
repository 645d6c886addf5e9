// upload_window against a loopback HTTPS server that answers for the upload
// host: what it sends, which files it accepts, and that the clip is gone
// after every attempt that got past the checks.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "app/paths.hpp"
#include "build_config.hpp"
#include "clips/commands.hpp"
#include "clips/upload.hpp"
#include "clips_fixture.hpp"
#include "test_server.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::run_task;

// One request as the server saw it. The body is kept as digest and size, so a mismatch prints a
// short line instead of the whole clip.
struct RecordedPut {
  std::string method;
  std::string target;
  httplib::Headers headers;
  std::string body_sha256;
  std::size_t body_size = 0;
};

// The upload host on port 443, answering every PUT with `status` (and a
// Location on the same host for a 3xx). GETs are recorded too, so that a
// redirect followed as a GET would show. While `holding`, a PUT's answer waits
// until the test calls release(): a slow upload, as far as the client can tell.
struct UploadServer {
  explicit UploadServer(int status, bool holding = false) : server(test::make_https_server()), holding(holding) {
    // Runs on the server's threads, so `mutex` guards everything it shares with the test. The
    // request is recorded before the wait, which is what lets a test see an upload that is still
    // held.
    auto record = [this, status](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock lock(mutex);
      received.push_back({request.method, request.target, request.headers, test::sha256_hex(request.body),
                          request.body.size()});
      changed.notify_all();
      // Waiting gives up the mutex, so `requests` and `release` still work while an answer is
      // held. `this->` is needed because the constructor's parameter has the same name as the
      // member.
      changed.wait(lock, [this] { return !this->holding; });
      response.status = status;
      if (status >= 300 && status < 400) {
        response.set_header("Location", "https://" + std::string(build::upload_host) + "/elsewhere");
      }
    };
    server->Put(".*", record);
    server->Get(".*", record);
    // Comes after both handlers are registered, so that no request can arrive before there is
    // something to answer it.
    served.emplace(*server, 443);
  }
  // A test that leaves early through a failed assertion may still be holding an answer; without
  // this the handler would wait for ever while the server is being torn down.
  ~UploadServer() { release(); }
  std::vector<RecordedPut> requests() {
    std::lock_guard lock(mutex);
    return received;
  }
  // Waits until `count` requests have arrived.
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex);
    // False after 20 seconds, so an upload that never arrives fails the test instead of hanging
    // it.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return received.size() >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    holding = false;
    changed.notify_all();
  }
  // Declared first, so that they outlive the server's threads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RecordedPut> received;
  std::unique_ptr<httplib::Server> server;
  bool holding;
  // Declared last and so destroyed first, while the server and the state its handlers use still
  // exist.
  std::optional<test::ServedOnLoopback> served;
};

std::string random_bytes(std::size_t size) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 generator(42);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

// GoogleTest builds a new fixture for each test, so each starts from an empty root. `root` must
// stay the first member, since `app` and `clips` are initialised from its path. The address
// carries an escaped slash in its query, which shows whether the client sends the query untouched.
struct UploadTest : ::testing::Test {
  test::TempDir root;
  AppHandle app = test::make_app(root.path);
  fs::path clips = test::clip_dir_of(root.path);
  std::string address = "https://" + std::string(build::upload_host) + "/bucket/clip.mp4?X-Goog-Signature=ab%2Fcd";

  // Creates the clip directory when needed and overwrites a clip of the same name, so loops can
  // call it again after an upload has removed the file.
  fs::path make_clip(const std::string& name, const std::string& bytes) {
    fs::create_directories(clips);
    test::write_file(clips / name, bytes);
    return clips / name;
  }
};

TEST_F(UploadTest, SendsTheFileWithOnePutAndRemovesIt) {
  UploadServer server(200);
  // With 4096-byte pieces, 300000 bytes make 73 full ones and a last one of 992.
  const std::string bytes = random_bytes(300000);  // many 4096-byte pieces and a short last one
  const fs::path clip = make_clip("0123456789abcdef.mp4", bytes);

  auto outcome = run_task(upload_window(app, clip.string(), address));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();

  // `run_task` has waited for the answer, and the server records before it answers, so the list is
  // complete here.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& put = requests[0];
  EXPECT_EQ(put.method, "PUT");
  // The escape %2F must arrive as written: decoding or re-encoding it would change the signed
  // query.
  EXPECT_EQ(put.target, "/bucket/clip.mp4?X-Goog-Signature=ab%2Fcd");
  EXPECT_EQ(put.body_size, bytes.size());
  EXPECT_EQ(put.body_sha256, test::sha256_hex(bytes));
  // An absent header gives nullopt, which tells it apart from one sent with an empty value.
  const auto header = [&](const char* name) -> std::optional<std::string> {
    auto found = put.headers.find(name);
    if (found == put.headers.end()) return std::nullopt;
    return found->second;
  };
  EXPECT_EQ(header("Content-Type"), "video/mp4");
  EXPECT_EQ(header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(header("Accept"), "*/*");
  // The length is known from the file, so the body goes with Content-Length and not in chunks.
  EXPECT_EQ(header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(header("Expect"), std::nullopt);
  EXPECT_EQ(header("User-Agent"), std::nullopt);
  EXPECT_EQ(header("Cookie"), std::nullopt);
  EXPECT_FALSE(fs::exists(clip));
}

// Success and failure alike use up the clip, so every round makes it anew.
TEST_F(UploadTest, AnswersTheStatusAndRemovesTheFileEitherWay) {
  const struct {
    int status;
    std::optional<std::string> message;  // nullopt: success
  } cases[] = {
      {200, std::nullopt},
      {204, std::nullopt},
      {403, "Upload failed (403 Forbidden)."},
      // Redirects are not followed: the clip goes only where the page said.
      {303, "Upload failed (303 See Other)."},
      {307, "Upload failed (307 Temporary Redirect)."},
      {500, "Upload failed (500 Internal Server Error)."},
  };
  for (const auto& c : cases) {
    // One server per round: it goes out of scope at the end, which frees port 443 for the next.
    UploadServer server(c.status);
    const fs::path clip = make_clip("clip.mp4", "small clip");
    auto outcome = run_task(upload_window(app, clip.string(), address));
    if (c.message) {
      ASSERT_FALSE(outcome.has_value()) << c.status;
      EXPECT_EQ(outcome.error(), *c.message);
    } else {
      EXPECT_TRUE(outcome.has_value()) << c.status << ": " << outcome.error();
    }
    // A followed redirect would come back to this same server, since its Location names the same
    // host, and would be counted as a second request.
    EXPECT_EQ(server.requests().size(), 1u) << c.status;
    EXPECT_FALSE(fs::exists(clip)) << c.status;
  }
}

TEST_F(UploadTest, ASendFailureIsReportedAndTheFileIsStillRemoved) {
  // Nobody listens on the upload host's port.
  const fs::path clip = make_clip("clip.mp4", "bytes");
  auto outcome = run_task(upload_window(app, clip.string(), address));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("Upload failed: error sending request")) << outcome.error();
  // The message names the full address, query included.
  EXPECT_NE(outcome.error().find("for url (" + address + ")"), std::string::npos) << outcome.error();
  EXPECT_FALSE(fs::exists(clip));
}

// Addresses that pass the prefix check but that the client can't send to
// fail the sending step: the "Upload failed: " lead-in, and the clip is gone.
TEST_F(UploadTest, AnAddressTheClientRefusesIsAFailedSend) {
  const std::string prefix = "https://" + std::string(build::upload_host) + "/";
  UploadServer server(200);
  // The second literal is split after \x01, since "\x01b" would be read as the single byte 0x1B.
  for (const std::string& unusable : {prefix + "a b.mp4", prefix + "a\x01" "b.mp4"}) {
    const fs::path clip = make_clip("clip.mp4", "bytes");
    auto outcome = run_task(upload_window(app, clip.string(), unusable));
    ASSERT_FALSE(outcome.has_value()) << unusable;
    EXPECT_TRUE(outcome.error().starts_with("Upload failed: ")) << outcome.error();
    EXPECT_FALSE(fs::exists(clip)) << unusable;
  }
  // The server was up all along, so zero requests means that the client refused the addresses
  // before sending anything.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(UploadTest, AcceptsOnlyFilesThatResolveIntoTheClipDirectory) {
  const fs::path outside = root.path / "outside";
  fs::create_directories(outside);
  fs::create_directories(clips / "sub");
  test::write_file(outside / "secret.mp4", "not a clip");

  enum class Expect { uploaded, refused, send_fails };
  struct Case {
    const char* name;
    std::function<fs::path()> prepare;  // gives the path to pass
    Expect expect;
    std::function<void()> check_after;
  };
  const Case cases[] = {
      {"through ..", [&] { make_clip("a.mp4", "a"); return clips / "sub" / ".." / "a.mp4"; }, Expect::uploaded,
       [&] { EXPECT_FALSE(fs::exists(clips / "a.mp4")); }},
      {"relative path", [&] {
         make_clip("r.mp4", "r");
         return fs::relative(clips / "r.mp4", fs::current_path());
       }, Expect::uploaded, [&] { EXPECT_FALSE(fs::exists(clips / "r.mp4")); }},
      {"link from outside into the directory", [&] {
         make_clip("b.mp4", "b");
         fs::create_symlink(clips / "b.mp4", outside / "link-in.mp4");
         return outside / "link-in.mp4";
       }, Expect::uploaded, [&] {
         // The link itself goes; its target stays.
         EXPECT_FALSE(fs::is_symlink(outside / "link-in.mp4"));
         EXPECT_TRUE(fs::exists(clips / "b.mp4"));
       }},
      {"link in the directory to a file outside", [&] {
         fs::create_symlink(outside / "secret.mp4", clips / "link-out.mp4");
         return clips / "link-out.mp4";
       }, Expect::refused, [&] {
         EXPECT_TRUE(fs::is_symlink(clips / "link-out.mp4"));
         EXPECT_TRUE(fs::exists(outside / "secret.mp4"));
       }},
      {"file outside", [&] { return outside / "secret.mp4"; }, Expect::refused,
       [&] { EXPECT_TRUE(fs::exists(outside / "secret.mp4")); }},
      {"outside through ..", [&] { return clips / ".." / ".." / ".." / "outside" / "secret.mp4"; }, Expect::refused,
       [&] { EXPECT_TRUE(fs::exists(outside / "secret.mp4")); }},
      {"sibling whose name extends the directory's", [&] {
         fs::create_directories(clips.parent_path() / "windows2");
         test::write_file(clips.parent_path() / "windows2" / "c.mp4", "c");
         return clips.parent_path() / "windows2" / "c.mp4";
       }, Expect::refused, [&] { EXPECT_TRUE(fs::exists(clips.parent_path() / "windows2" / "c.mp4")); }},
      {"missing file", [&] { return clips / "gone.mp4"; }, Expect::refused, [] {}},
      // vorn writes no subdirectory: only what lies directly in the clip
      // directory is a clip.
      {"file in a subdirectory", [&] {
         test::write_file(clips / "sub" / "in-sub.mp4", "s");
         return clips / "sub" / "in-sub.mp4";
       }, Expect::refused, [&] { EXPECT_TRUE(fs::exists(clips / "sub" / "in-sub.mp4")); }},
      {"a NUL byte after a clip's name", [&] {
         make_clip("n.mp4", "n");
         return fs::path((clips / "n.mp4").string() + std::string(1, '\0') + "x");
       }, Expect::refused, [&] { EXPECT_TRUE(fs::exists(clips / "n.mp4")); }},
      {"the directory itself", [&] { return clips; }, Expect::send_fails,
       [&] { EXPECT_TRUE(fs::is_directory(clips)); }},
  };
  UploadServer server(200);
  for (const auto& c : cases) {
    const std::size_t before = server.requests().size();
    const fs::path path = c.prepare();
    auto outcome = run_task(upload_window(app, path.string(), address));
    switch (c.expect) {
      case Expect::uploaded:
        EXPECT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
        EXPECT_EQ(server.requests().size(), before + 1) << c.name;
        break;
      case Expect::refused:
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_EQ(outcome.error(), "That file isn't one vorn downloaded.") << c.name;
        EXPECT_EQ(server.requests().size(), before) << c.name;
        break;
      case Expect::send_fails:
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_TRUE(outcome.error().starts_with("Upload failed: ")) << c.name << ": " << outcome.error();
        break;
    }
    c.check_after();
  }
}

// A call that finds no descriptor left for the check's lookups says so,
// rather than calling the user's clip none of vorn's.
TEST_F(UploadTest, ACheckWithoutDescriptorsSaysSo) {
  const fs::path clip = make_clip("clip.mp4", "bytes");
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  // A soft limit just above what is open, every descriptor below it taken.
  const struct rlimit lowered{static_cast<rlim_t>(highest) + 16, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<UniqueFd> taken;
  for (UniqueFd fd; (fd = UniqueFd(::dup(STDIN_FILENO)));) taken.push_back(std::move(fd));
  const int shortage = errno;
  auto checked = check_clip_ownership(clip.string(), clips);
  taken.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_EQ(shortage, EMFILE);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "Too many open files (os error 24)");
  EXPECT_TRUE(fs::exists(clip));
}

TEST_F(UploadTest, AMissingClipDirectoryIsCreatedBeforeTheCheck) {
  const fs::path outside = root.path / "elsewhere.mp4";
  test::write_file(outside, "x");
  // Neither the fixture nor `make_app` creates the clip directory; if it existed already, the
  // check below would prove nothing.
  ASSERT_FALSE(fs::exists(clips));
  auto outcome = run_task(upload_window(app, outside.string(), address));
  ASSERT_FALSE(outcome.has_value());
  // The answer is the ordinary refusal, not an error about a directory that couldn't be resolved.
  EXPECT_EQ(outcome.error(), "That file isn't one vorn downloaded.");
  EXPECT_TRUE(fs::is_directory(clips));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(UploadTest, AcceptsOnlyAddressesOnTheUploadHost) {
  const std::string host(build::upload_host);
  std::string upper_host = host;
  // toupper is defined only for unsigned char values and EOF, so a plain char that may be negative
  // is converted first.
  for (auto& c : upper_host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string address;
    bool accepted;
  } cases[] = {
      {"https://" + host + "/", true},  // the prefix alone
      {"https://" + host + "/b/o?x=1", true},
      {"HTTPS://" + host + "/b/o", false},
      {"https://" + upper_host + "/b/o", false},
      {"https://" + host + ":443/b/o", false},
      {"http://" + host + "/b/o", false},
      {"https://" + host, false},  // shorter than the prefix
      {"https://" + host + ".evil.example/b/o", false},
      {" https://" + host + "/b/o", false},
      {"", false},
  };
  UploadServer server(200);
  for (const auto& c : cases) {
    // Made in every round, because accepted addresses remove the clip and refused ones leave it.
    const fs::path clip = make_clip("clip.mp4", "bytes");
    auto outcome = run_task(upload_window(app, clip.string(), c.address));
    if (c.accepted) {
      EXPECT_TRUE(outcome.has_value()) << c.address << ": " << outcome.error();
      EXPECT_FALSE(fs::exists(clip)) << c.address;
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.address;
      EXPECT_EQ(outcome.error(), "Unexpected upload address.") << c.address;
      EXPECT_TRUE(fs::exists(clip)) << c.address;  // a refused call keeps the file
    }
  }
  // Both checks failing: the ownership message comes first.
  auto outcome = run_task(upload_window(app, (root.path / "nowhere.mp4").string(), "http://other.example/"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "That file isn't one vorn downloaded.");
}

// Whatever happens to the paths between the check, the open, the send and the
// removal, nothing outside the clip directory is read or removed, and nothing
// that could block is opened: each row answers at once.
TEST_F(UploadTest, NothingOutsideTheClipDirectoryIsReadOrRemoved) {
  const fs::path outside = root.path / "outside";
  const fs::path attacker = root.path / "attacker";
  const fs::path victim = root.path / "victim";
  for (const auto& dir : {outside, attacker, victim}) fs::create_directories(dir);
  test::write_file(outside / "secret.mp4", "secret");
  test::write_file(victim / ".bashrc", "the victim's own file");
  const std::string clip_bytes = random_bytes(200000);
  const std::string not_ours = "That file isn't one vorn downloaded.";

  struct Case {
    const char* name;
    std::function<fs::path()> prepare;              // gives the path to pass
    std::function<void()> between_check_and_open;  // when set, runs there
    std::function<void()> during_upload;           // when set, runs while the sink holds the answer
    std::optional<std::string> message;            // nullopt: success
    std::size_t requests;                          // what the sink saw
    std::function<void()> check_after;
  };
  const Case cases[] = {
      {"directory link re-pointed during a slow upload",
       [&] {
         // x → attacker/, whose .bashrc links to a clip; the page names x/.bashrc.
         make_clip("clip.mp4", clip_bytes);
         fs::create_symlink(clips / "clip.mp4", attacker / ".bashrc");
         fs::create_directory_symlink(attacker, root.path / "x");
         return root.path / "x" / ".bashrc";
       },
       nullptr,
       [&] {
         fs::remove(root.path / "x");
         fs::create_directory_symlink(victim, root.path / "x");
       },
       std::nullopt, 1,
       [&] {
         EXPECT_EQ(test::read_file(victim / ".bashrc"), "the victim's own file");
         EXPECT_FALSE(fs::is_symlink(attacker / ".bashrc"));  // the name that was checked goes
         EXPECT_TRUE(fs::exists(clips / "clip.mp4"));         // the link's target stays
       }},
      {"FIFO", [&] {
         fs::create_directories(clips);
         EXPECT_EQ(::mkfifo((clips / "fifo.mp4").c_str(), 0600), 0);
         return clips / "fifo.mp4";
       }, nullptr, nullptr, not_ours, 0, [&] { EXPECT_TRUE(fs::is_fifo(clips / "fifo.mp4")); }},
      {"socket", [&] {
         fs::create_directories(clips);
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = (clips / "socket.mp4").string();
         EXPECT_LT(path.size(), sizeof address.sun_path);
         path.copy(address.sun_path, sizeof address.sun_path - 1);
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
         return clips / "socket.mp4";
       }, nullptr, nullptr, not_ours, 0, [&] { EXPECT_TRUE(fs::is_socket(clips / "socket.mp4")); }},
      {"device", [&] {
         fs::create_directories(clips);
         EXPECT_EQ(::mknod((clips / "null.mp4").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
         return clips / "null.mp4";
       }, nullptr, nullptr, not_ours, 0, [&] { EXPECT_TRUE(fs::is_character_file(clips / "null.mp4")); }},
      {"file replaced by a link to a file outside between check and open",
       [&] { return make_clip("swapped.mp4", "clip"); },
       [&] {
         fs::remove(clips / "swapped.mp4");
         fs::create_symlink(outside / "secret.mp4", clips / "swapped.mp4");
       },
       nullptr, not_ours, 0,
       [&] {
         EXPECT_TRUE(fs::is_symlink(clips / "swapped.mp4"));
         EXPECT_EQ(test::read_file(outside / "secret.mp4"), "secret");
       }},
      {"file replaced by a FIFO between check and open", [&] { return make_clip("to-fifo.mp4", "clip"); },
       [&] {
         fs::remove(clips / "to-fifo.mp4");
         EXPECT_EQ(::mkfifo((clips / "to-fifo.mp4").c_str(), 0600), 0);
       },
       nullptr, not_ours, 0, [&] { EXPECT_TRUE(fs::is_fifo(clips / "to-fifo.mp4")); }},
      // The clip that was checked is the one sent, from where it now is.
      {"the clip directory moved out and replaced by a link between check and open",
       [&] { return make_clip("clip.mp4", clip_bytes); },
       [&] {
         fs::rename(clips, outside / "moved-windows");
         fs::create_directories(outside / "sub");
         test::write_file(outside / "sub" / "clip.mp4", "secret");
         fs::create_directory_symlink(outside / "sub", clips);
       },
       nullptr, std::nullopt, 1,
       [&] {
         EXPECT_FALSE(fs::exists(outside / "moved-windows" / "clip.mp4"));
         EXPECT_EQ(test::read_file(outside / "sub" / "clip.mp4"), "secret");
         fs::remove(clips);
         fs::rename(outside / "moved-windows", clips);
       }},
      // What a page could try with write access to the cache home: the clip
      // directory swapped for a link to the person's keys. The link is
      // removed, never followed, and a new clip directory takes its place.
      {"the clip directory swapped for a link to the person's keys",
       [&] {
         fs::create_directories(victim / ".ssh");
         test::write_file(victim / ".ssh" / "id_ed25519", "the victim's key");
         fs::create_directories(clips);
         fs::rename(clips, outside / "moved-away");
         fs::create_directory_symlink(victim / ".ssh", clips);
         return clips / "id_ed25519";
       },
       nullptr, nullptr, not_ours, 0,
       [&] {
         EXPECT_EQ(test::read_file(victim / ".ssh" / "id_ed25519"), "the victim's key");
         EXPECT_FALSE(fs::is_symlink(clips));
         EXPECT_TRUE(fs::is_directory(clips));
       }},
  };
  for (const auto& c : cases) {
    UploadServer server(200, c.during_upload != nullptr);
    const fs::path path = c.prepare();
    std::future<Result<void>> answer;
    if (c.between_check_and_open) {
      auto checked = check_clip_ownership(path.string(), clips);
      ASSERT_TRUE(checked.has_value()) << c.name;
      c.between_check_and_open();
      answer = asio::co_spawn(test::test_executor(), upload_checked_clip(std::move(*checked), address), asio::use_future);
    } else {
      answer = asio::co_spawn(test::test_executor(), upload_window(app, path.string(), address), asio::use_future);
    }
    if (c.during_upload) {
      ASSERT_TRUE(server.wait_for_requests(1)) << c.name;
      c.during_upload();
      server.release();
    }
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name << ": no answer";
    const auto outcome = answer.get();
    if (c.message) {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error(), *c.message) << c.name;
    } else {
      EXPECT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
    }
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), c.requests) << c.name;
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].body_sha256, test::sha256_hex(clip_bytes)) << c.name;
    }
    c.check_after();
  }
}

// Two calls for one clip (two pages, or two vorn processes): the one whose
// file the other already removed after its check answers with the OS error,
// as an open by name would, and sends nothing.
TEST_F(UploadTest, AClipRemovedAfterTheCheckIsAnsweredWithTheOsError) {
  UploadServer server(200);
  const fs::path clip = make_clip("0123456789abcdef.mp4", "bytes");
  auto checked = check_clip_ownership(clip.string(), clips);
  ASSERT_TRUE(checked.has_value()) << checked.error();
  // Plays the part of the other call, at the one moment when the check has passed and the file
  // isn't open yet.
  fs::remove(clip);

  auto outcome = run_task(upload_checked_clip(std::move(*checked), address));
  ASSERT_FALSE(outcome.has_value());
  // Error 2 is ENOENT. The text differs from the ownership refusal, since the path did pass that
  // check.
  EXPECT_EQ(outcome.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(server.requests().empty());
}

// A mount that hangs (a FUSE file system of the test's own inside the clip
// directory): calls whose paths hang there wait, as many as the runtime has
// workers, and a third, ordinary upload is still answered.
TEST_F(UploadTest, CallsHungOnAMountHoldUpNoOtherCall) {
  UploadServer server(200);
  const fs::path clip = make_clip("clip.mp4", "bytes");
  std::vector<std::future<Result<void>>> hung;
  {
    test::StallingFuseMount mount(clips / "mount");
    if (!mount.unavailable.empty()) GTEST_SKIP() << mount.unavailable;
    for (const char* name : {"a/hung.mp4", "b/hung.mp4"}) {
      hung.push_back(asio::co_spawn(test::test_executor(), upload_window(app, (mount.mountpoint / name).string(), address),
                                    asio::use_future));
    }
    ASSERT_TRUE(mount.wait_for_stalls(2)) << "the calls never reached the mount";

    auto ordinary = asio::co_spawn(test::test_executor(), upload_window(app, clip.string(), address), asio::use_future);
    ASSERT_EQ(ordinary.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the ordinary upload waited";
    const auto outcome = ordinary.get();
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(clip));
    for (auto& call : hung) EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  // The mount gone, the hung lookups fail: the calls are answered after all.
  for (auto& call : hung) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto outcome = call.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "That file isn't one vorn downloaded.");
  }
}

// Calls hung on a mount take every thread that such work may have: a
// further call, for a clip that is there, is refused for what it lacks and
// sends nothing. It isn't told that the clip is none of vorn's. The hung
// calls' clip directory is on the mount, so each hangs in its first step off
// the workers: no call holds a thread for a moment first, which would count
// as hung when it isn't.
TEST_F(UploadTest, ACallBeyondTheHungOnesIsRefusedForWantOfAThread) {
  UploadServer server(200);
  const fs::path clip = make_clip("clip.mp4", "bytes");
  const auto threads_now = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
  };
  const std::size_t before = threads_now();
  std::vector<std::future<Result<void>>> hung;
  {
    test::StallingFuseMount mount(clips / "mount");
    if (!mount.unavailable.empty()) GTEST_SKIP() << mount.unavailable;
    const AppHandle hung_apps[] = {test::with_cache_home(app, mount.mountpoint / "a/hung-cache"),
                                   test::with_cache_home(app, mount.mountpoint / "b/hung-cache")};
    for (std::size_t i = 0; i < own_thread_limit; ++i) {
      const AppHandle& hung_app = hung_apps[i % 2];
      const fs::path path = mount.mountpoint / (i % 2 ? "a" : "b") / ("hung" + std::to_string(i) + ".mp4");
      hung.push_back(
          asio::co_spawn(test::test_executor(), upload_window(hung_app, path.string(), address), asio::use_future));
    }
    ASSERT_TRUE(mount.wait_for_stalls(2)) << "the calls never reached the mount";
    for (int i = 0; i < 2000 && threads_now() < before + own_thread_limit; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(threads_now(), before + own_thread_limit) << "the calls never all hung";
    auto refused = asio::co_spawn(test::test_executor(), upload_window(app, clip.string(), address), asio::use_future);
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto outcome = refused.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), background_task_failed);
    EXPECT_TRUE(fs::exists(clip));
    EXPECT_TRUE(server.requests().empty());
  }
  for (auto& call : hung) ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Their threads gone, the next test finds every thread free.
  for (int i = 0; i < 2000 && threads_now() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The clip directory itself on a mount that hangs (the user's cache on a
// network file system that went away): calls that wait for it, as many as
// the runtime has workers, hold up no other call.
TEST_F(UploadTest, CallsWhoseClipDirectoryHangsHoldUpNoOtherCall) {
  UploadServer server(200);
  const fs::path clip = make_clip("clip.mp4", "bytes");
  std::vector<std::future<Result<void>>> hung;
  {
    test::StallingFuseMount mount(root.path / "mount");
    if (!mount.unavailable.empty()) GTEST_SKIP() << mount.unavailable;
    for (const char* cache : {"a/hung-cache", "b/hung-cache"}) {
      // The same tools; only the cache lies on the mount.
      const AppHandle hung_app = test::with_cache_home(app, mount.mountpoint / cache);
      const fs::path path = mount.mountpoint / cache / "x.mp4";
      hung.push_back(
          asio::co_spawn(test::test_executor(), upload_window(hung_app, path.string(), address), asio::use_future));
    }
    ASSERT_TRUE(mount.wait_for_stalls(2)) << "the calls never reached the mount";

    auto ordinary = asio::co_spawn(test::test_executor(), upload_window(app, clip.string(), address), asio::use_future);
    ASSERT_EQ(ordinary.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the ordinary upload waited";
    const auto outcome = ordinary.get();
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_FALSE(fs::exists(clip));
    for (auto& call : hung) EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  for (auto& call : hung) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(call.get().has_value());
  }
}

// Clips in the clip directory that can't be read as files: each is answered,
// nothing reaches the server, and the name stays (a directory is never
// removed; the FUSE file system refuses removals).
TEST_F(UploadTest, ClipsThatCantBeReadAreAnsweredAndNothingIsSent) {
  // The mount is the clip directory.
  test::StallingFuseMount mount(clips / "mount");
  if (!mount.unavailable.empty()) GTEST_SKIP() << mount.unavailable;
  const struct {
    const char* name;
    fs::path path;
    std::string message;
  } cases[] = {
      // FUSE, like btrfs, gives a directory the size 0: no empty PUT may
      // pass for the clip.
      {"a directory of size 0", mount.mountpoint / "a",
       "Upload failed: request or response body error for url (" + address + "): Is a directory (os error 21)"},
      // Reads that never return meet the upload's time limit.
      {"a clip whose reads stall", mount.mountpoint / "stalled.mp4",
       "Upload failed: error sending request for url (" + address + "): operation timed out"},
  };
  UploadServer server(200);
  for (const auto& c : cases) {
    auto checked = check_clip_ownership(c.path.string(), mount.mountpoint);
    ASSERT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
    auto upload = upload_checked_clip(std::move(*checked), address, std::chrono::seconds(2));
    auto answer = asio::co_spawn(test::test_executor(), std::move(upload), asio::use_future);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name << ": no answer";
    const auto outcome = answer.get();
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error(), c.message) << c.name;
    EXPECT_TRUE(fs::exists(c.path)) << c.name;
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

// The clip directory itself, on btrfs, where an empty directory has the size
// 0: the upload fails as on any other file system, and the directory stays.
TEST_F(UploadTest, TheClipDirectoryOnBtrfsIsNoClip) {
  test::BtrfsLoopMount mount(root.path / "btrfs.img", clips);
  if (!mount.unavailable.empty()) GTEST_SKIP() << mount.unavailable;
  struct stat status {};
  ASSERT_EQ(::stat(clips.c_str(), &status), 0);
  ASSERT_EQ(status.st_size, 0) << "this btrfs gives its empty directories a size";
  UploadServer server(200);
  auto outcome = run_task(upload_window(app, clips.string(), address));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "Upload failed: request or response body error for url (" + address + "): Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(clips));
  EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
}  // namespace vorn
