/*
 * Provides what the tool tests share: scratch directories that delete themselves, apps with a
 * made-up environment, file and ZIP helpers, and a check that a process has ended. Most helpers
 * throw when their setup fails, so a test doesn't go on with missing files.
 */
#include "tools_test_support.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace vorn::test {
namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  // mkdtemp replaces the X characters in place with a unique suffix, so it needs a writable
  // string.
  std::string pattern = (fs::temp_directory_path() / "vorn-tools-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Tests leave read-only or odd entries behind; make everything removable.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    // The permissions are widened before the iterator steps into the directory. Links are left out
    // because changing permissions would follow them to a target outside. All errors are ignored,
    // since a destructor must not throw.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

asio::any_io_executor test_executor() {
  // One runtime is started on first use and shared by all later callers until the program ends.
  static auto runtime = start_runtime(2);
  return runtime_executor(*runtime);
}

AppHandle make_app(std::map<std::string, std::string> env) {
  // The lookup owns its copy of the map, and a name not in it reads as unset, whatever the real
  // environment holds.
  auto lookup = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
  return AppHandle{test_executor(), std::make_shared<const PathResolver>(PathResolver{"example.vorn.desktop", lookup})};
}

AppHandle make_app_in(const fs::path& home) {
  return make_app({{"HOME", home.string()},
                   {"XDG_DATA_HOME", (home / "data").string()},
                   {"XDG_CACHE_HOME", (home / "cache").string()}});
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("can't read " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  if (!file) throw std::runtime_error("can't write " + path.string());
}

std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string make_zip(const std::vector<ZipEntry>& entries) {
  ScratchDir scratch;
  const fs::path path = scratch.path() / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const ZipEntry& entry : entries) {
    // The source refers to the caller's bytes without copying them; zip_close reads them, so the
    // entries must live until then.
    zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    const zip_int64_t index = source ? zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW) : -1;
    if (index < 0 ||
        zip_set_file_compression(archive, index, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0 ||
        (entry.encrypted && zip_file_set_encryption(archive, index, ZIP_EM_AES_256, "password") != 0)) {
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  return read_file(path);
}

std::string zip_error_text(int zip_error_code) {
  zip_error_t error;
  zip_error_init_with_code(&error, zip_error_code);
  // The text belongs to the error object, so it is copied before that is released.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Polls for up to 3000 * 10 ms = 30 seconds. A zombie counts as ended, since it no longer runs and
// just waits for its parent to collect it.
bool process_ends(int pid) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    // The program name stands in parentheses and may contain some itself, so the last one is
    // sought. The state letter follows after a space: in "42 (a) b) Z" it is Z.
    const auto state_at = line.rfind(')');
    if (state_at != std::string::npos && state_at + 2 < line.size() && line[state_at + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace vorn::test
