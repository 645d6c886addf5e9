#include "tools/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>  // rename
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "net/http.hpp"
#include "runtime/os_error.hpp"
#include "runtime/runtime.hpp"
#include "tools/digest.hpp"
#include "tools/root_certs.hpp"
#include "tools/tools_dir_lock.hpp"
#include "tools/zip_archive.hpp"

namespace vorn {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds download_time_limit{600};

// A file descriptor that is closed on every way out.
struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int descriptor) : fd(descriptor) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and gives close's error number (0 on success), since a write
  // error can first show up at close.
  int close() {
    const int result = ::close(fd);
    fd = -1;
    return result == 0 ? 0 : errno;
  }
};

Result<void> os_failure(int error_number) { return std::unexpected(os_error_text(error_number)); }

// Creates or truncates `path` (mode 0666 before the umask) and writes `bytes`.
Result<void> write_whole_file(const fs::path& path, std::string_view bytes) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) return os_failure(errno);
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (const int error = file.close()) return os_failure(error);
  return ok();
}

// The whole content of a regular file, or nothing when it can't be read.
std::optional<std::string> read_whole_file(const fs::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;
  std::string content;
  struct stat status;
  if (::fstat(file.fd, &status) == 0 && S_ISREG(status.st_mode)) content.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

Result<void> create_tools_dir(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);  // mkdir with 0777 before the umask
  if (error) return std::unexpected(os_error_text(error));
  return ok();
}

// Brings cacert.pem up to date; an identical file is not touched.
Result<void> refresh_cacert(const fs::path& dir) {
  const std::string bundle = cacert_pem();
  const fs::path bundle_path = dir / cacert_file_name;
  if (read_whole_file(bundle_path) == bundle) return ok();
  return write_whole_file(bundle_path, bundle);
}

bool is_regular_file_followed(const fs::path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Current: .pins holds exactly the pins text and the three tools are regular
// files (symbolic links followed). Installed tools are not hashed again.
bool tools_current(const ToolPaths& paths, const std::string& pins) {
  return read_whole_file(paths.dir / pins_file_name) == pins && is_regular_file_followed(paths.yt_dlp) &&
         is_regular_file_followed(paths.ffmpeg) && is_regular_file_followed(paths.deno);
}

// Verifies one download against its digest and installs what it holds.
// Nothing is written unless the digest matches.
Result<void> install_download(const ToolSpec& tool, std::string_view body, const fs::path& dir) {
  if (sha256_hex(body) != tool.sha256) {
    return std::unexpected("A video tool download didn't match its checksum (" + tool.download_url + ").");
  }
  if (tool.members.empty()) return install_file(dir / tool.file_name, body);

  auto archive = open_zip_archive(body);
  if (!archive) return std::unexpected(archive.error());
  for (const auto& [member, installed_name] : tool.members) {
    auto content = read_zip_member(archive->get(), member);
    if (!content) {
      if (content.error().stage == ZipMemberError::Stage::open) {
        return std::unexpected(member + ": " + content.error().text);
      }
      return std::unexpected(content.error().text);
    }
    if (auto installed = install_file(dir / installed_name, *content); !installed) return installed;
  }
  return ok();
}

// Flattens the outcome of blocking work: its own error, or the runtime's.
template <class T>
Result<T> flatten(Result<Result<T>> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(*outcome);
}

}  // namespace

AsyncMutex& install_lock() {
  static AsyncMutex* const lock = new AsyncMutex();  // outlives every task, so never destroyed
  return *lock;
}

Result<void> install_file(const fs::path& target, std::string_view bytes) {
  fs::path temporary = target;
  temporary.replace_extension("part");
  if (auto written = write_whole_file(temporary, bytes); !written) return written;
  while (::chmod(temporary.c_str(), 0755) != 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) return os_failure(errno);
  return ok();
}

Task<Result<ToolPaths>> ensure_tools(AppHandle app) { return ensure_tools_with(std::move(app), pinned_tool_set()); }

Task<Result<ToolPaths>> ensure_tools_with(AppHandle app, std::span<const ToolSpec> tools) {
  auto dir = tools_dir(*app.paths);
  if (!dir) co_return std::unexpected(dir.error());
  const ToolPaths paths = tool_paths(*dir);

  const AsyncMutex::Guard guard = co_await install_lock().lock();

  // Blocking work gets copies of what it needs: it may still run after this
  // task was abandoned. (Each co_await stands in a statement of its own, away
  // from conditions, where GCC 12 mishandles temporaries.)
  auto create_first = [dir = paths.dir] { return create_tools_dir(dir); };
  auto created_first = flatten(co_await run_blocking(std::move(create_first)));
  if (!created_first) co_return std::unexpected(created_first.error());

  // Other vorn processes write the same files: everything from here on, the
  // check included, runs while no other process runs a pass on this
  // directory. A process that waited finds the tools current.
  const ToolsDirLock dir_lock = co_await lock_tools_dir(paths.dir, runtime_lock_file(*app.paths, paths.dir));

  auto refresh = [dir = paths.dir] { return refresh_cacert(dir); };
  auto refreshed = flatten(co_await run_blocking(std::move(refresh)));
  if (!refreshed) co_return std::unexpected(refreshed.error());

  const std::string pins = pins_text(tools);
  auto check = [paths, pins] { return tools_current(paths, pins); };
  auto current = co_await run_blocking(std::move(check));
  if (current && *current) co_return paths;

  auto create = [dir = paths.dir] { return create_tools_dir(dir); };
  auto created = flatten(co_await run_blocking(std::move(create)));
  if (!created) co_return std::unexpected(created.error());

  auto client = make_http_client(download_time_limit);
  if (!client) co_return std::unexpected(client.error());

  for (const ToolSpec& tool : tools) {
    HttpRequest request;
    request.url = tool.download_url;
    auto response = co_await http_send(*client, std::move(request));
    if (!response) {
      if (response.error().failure == HttpFailure::body) co_return std::unexpected(response.error().text);
      co_return std::unexpected("Couldn't download the video tools (" + response.error().text +
                                "). Check your connection and try again.");
    }
    // The body moves into the blocking work and is freed when it ends.
    auto install = [tool, body = std::make_shared<const std::string>(std::move(response->body)), dir = paths.dir] {
      return install_download(tool, *body, dir);
    };
    auto installed = flatten(co_await run_blocking(std::move(install)));
    if (!installed) co_return std::unexpected(installed.error());
  }

  auto record = [path = paths.dir / pins_file_name, pins] { return write_whole_file(path, pins); };
  auto recorded = flatten(co_await run_blocking(std::move(record)));
  if (!recorded) co_return std::unexpected(recorded.error());
  co_return paths;
}

}  // namespace vorn
