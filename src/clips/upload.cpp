#include "clips/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include "build_config.hpp"
#include "clips/clip_dir.hpp"
#include "clips/commands.hpp"
#include "net/http.hpp"
#include "runtime/os_error.hpp"
#include "runtime/runtime.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds upload_limit{2700};
constexpr std::size_t upload_piece = 4096;
const std::string not_ours = "That file isn't one vorn downloaded.";

// An open file descriptor, closed when the last holder lets go.
struct OpenFile {
  int fd = -1;
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

struct OpenedClip {
  std::shared_ptr<OpenFile> file;
  std::uint64_t size = 0;
  bool is_checked = false;
};

// Opens `path` and reads its size; the error is the OS error text.
Result<OpenedClip> open_clip(const fs::path& path, const fs::path& checked_path, const fs::path& canonical_dir) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  OpenedClip clip{std::make_shared<OpenFile>(fd)};
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(os_error_text(errno));
  clip.size = static_cast<std::uint64_t>(status.st_size);
  clip.is_checked = is_checked_file(fd, checked_path, canonical_dir);
  return clip;
}

Task<void> remove_quietly(fs::path path) {
  // unlink, not remove: a directory that passed the checks must stay.
  // Named: GCC 12 destroys a lambda temporary passed to a coroutine twice.
  auto remove = [path] { return ::unlink(path.c_str()); };
  co_await run_blocking(std::move(remove));
}

Task<Result<void>> send_clip(const OpenedClip& clip, const std::string& upload_url) {
  auto client = make_http_client(upload_limit);
  if (!client) co_return std::unexpected(client.error());

  HttpRequest request;
  request.method = "PUT";
  request.url = upload_url;
  request.headers = {{"Content-Type", "video/mp4"}};
  request.read_body = false;
  request.body = HttpBody{
      .length = clip.size,
      .max_piece = upload_piece,
      .read = [file = clip.file](std::span<char> piece) -> Result<std::size_t> {
        while (true) {
          const ssize_t count = ::read(file->fd, piece.data(), piece.size());
          if (count >= 0) return static_cast<std::size_t>(count);
          if (errno != EINTR) return std::unexpected(os_error_text(errno));
        }
      },
  };
  auto response = co_await http_send(*client, std::move(request));
  if (!response) {
    if (response.error().failure == HttpFailure::status) {
      co_return std::unexpected("Upload failed (" + status_with_reason(response.error().status) + ").");
    }
    // Everything from here on, an address the client can't use included,
    // is a failed send; only a client that can't be made is reported bare.
    co_return std::unexpected("Upload failed: " + response.error().text);
  }
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected("Upload failed (" + status_with_reason(response->status) + ").");
  }
  co_return ok();
}

}  // namespace

std::string upload_prefix() { return "https://" + std::string(build::upload_host) + "/"; }

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  auto part = path.begin();
  for (const auto& wanted : prefix) {
    if (part == path.end() || *part != wanted) return false;
    ++part;
  }
  return true;
}

bool is_checked_file(int fd, const fs::path& checked_path, const fs::path& canonical_dir) {
  struct stat opened {};
  struct stat checked {};
  // lstat: a link put in the checked file's place is not the checked file.
  if (::fstat(fd, &opened) != 0 || ::lstat(checked_path.c_str(), &checked) != 0) return false;
  if (opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino) return false;
  // The kernel's own name for the open file must still lie in the clip
  // directory, which catches a directory above it swapped for a link.
  std::error_code error;
  const fs::path opened_path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  return !error && path_starts_with(opened_path, canonical_dir);
}

Task<Result<void>> upload_clip(AppHandle app, std::string path, std::string upload_url, std::string prefix) {
  auto dir = clip_dir(app);
  if (!dir) co_return std::unexpected(dir.error());

  // A path with a NUL byte names no file; the system calls would read it
  // only up to the NUL, so it is refused here rather than cut short.
  if (path.find('\0') != std::string::npos) co_return std::unexpected(not_ours);
  std::error_code error;
  const fs::path canonical_file = fs::canonical(path, error);
  if (error) co_return std::unexpected(not_ours);
  const fs::path canonical_dir = fs::canonical(*dir, error);
  if (error || !path_starts_with(canonical_file, canonical_dir)) co_return std::unexpected(not_ours);

  if (!upload_url.starts_with(prefix)) co_return std::unexpected(std::string("Unexpected upload address."));

  auto open = [&path, &canonical_file, &canonical_dir] { return open_clip(path, canonical_file, canonical_dir); };
  auto opened = co_await run_blocking(std::move(open));
  Result<void> outcome;
  if (!opened) {
    outcome = std::unexpected(std::string(background_task_failed));
  } else if (!*opened) {
    outcome = std::unexpected(opened->error());
  } else if (!(*opened)->is_checked) {
    // Something replaced the file after the check: send nothing and leave
    // whatever is there now alone.
    co_return std::unexpected(not_ours);
  } else {
    outcome = co_await send_clip(**opened, upload_url);
  }
  co_await remove_quietly(path);
  co_return outcome;
}

Task<Result<void>> upload_window(AppHandle app, std::string path, std::string upload_url) {
  return upload_clip(std::move(app), std::move(path), std::move(upload_url), upload_prefix());
}

}  // namespace vorn
