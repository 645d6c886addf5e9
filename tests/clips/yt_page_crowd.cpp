// Makes many yt_page calls at once for one video, as a program of its own so
// that a test can start it with a descriptor limit of its choosing:
//   yt_page_crowd COUNT raise|keep [FAKE_YT_DLP]
// "raise" first raises the soft descriptor limit as vorn does at start.
// FAKE_YT_DLP is the stand-in to install (default: the source tree's), for
// a user who can't reach the source tree.
// Prints one line per distinct answer, "<how many>\t<answer>", where the
// answer is "page" for a page and the message otherwise, then
// "answered\t<how many>". Runs in the sandbox, against the test's server.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>

#include "clips/commands.hpp"
#include "clips_fixture.hpp"
#include "net/proxy.hpp"
#include "runtime/descriptor_limit.hpp"

int main(int argc, char** argv) {
  using namespace vorn;
  if (argc != 3 && argc != 4) return 2;
  const int count = std::atoi(argv[1]);
  if (std::string_view(argv[2]) == "raise") raise_descriptor_limit();

  test::TempDir root;
  const AppHandle app = test::make_app(root.path);
  if (argc == 4) {
    test::install_test_tools(root.path, argv[3]);
  } else {
    test::install_test_tools(root.path);
  }
  prepare_desktop_proxy();  // as vorn's start-up maintenance does

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> answers;
  int answered = 0;
  // One video for all, so that the warm-ups share one probe.
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(app.executor, yt_page(app, "abcdefghijk"), [&](std::exception_ptr failure, Result<std::string> page) {
      std::lock_guard lock(mutex);
      ++answers[failure ? "exception" : page ? "page" : page.error()];
      ++answered;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  changed.wait_for(lock, std::chrono::seconds(60), [&] { return answered == count; });
  for (const auto& [answer, times] : answers) std::printf("%d\t%s\n", times, answer.c_str());
  std::printf("answered\t%d\n", answered);
  std::fflush(stdout);
  // Warm-ups may still be queued; the runtime is not torn down under them.
  std::error_code ignored;
  std::filesystem::remove_all(root.path, ignored);
  std::_Exit(0);
}
