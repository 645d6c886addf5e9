// Helpers shared by the tools tests: scratch directories, running tasks to
// completion, application handles over a scratch home, and ZIP archives.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app/handle.hpp"
#include "runtime/runtime.hpp"

namespace vorn::test {

// A fresh directory, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One runtime for the whole test program.
asio::any_io_executor test_executor();

// Runs a task on the runtime and waits for its result.
template <class T>
T run_task(Task<T> task) {
  return asio::co_spawn(test_executor(), std::move(task), asio::use_future).get();
}

// An application handle whose path resolver sees exactly `env`.
AppHandle make_app(std::map<std::string, std::string> env);
// Data and cache directories under `home` (XDG_DATA_HOME, XDG_CACHE_HOME).
AppHandle make_app_in(const std::filesystem::path& home);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Entry names of a directory, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

struct ZipEntry {
  std::string name;
  std::string content;
  bool deflate = true;
  bool encrypted = false;  // AES-256 with a password
};
// The bytes of a ZIP archive holding `entries`, made with libzip.
std::string make_zip(const std::vector<ZipEntry>& entries);

// libzip's text for one of its error codes.
std::string zip_error_text(int zip_error_code);

// Waits until the process is gone or a zombie; false if it still runs after a
// generous wait (which only a failure to kill it explains).
bool process_ends(int pid);

}  // namespace vorn::test
