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

constexpr std::size_t upload_piece = 4096;
const std::string not_ours = "That file isn't one vorn downloaded.";

// The kernel's name for an open descriptor: reading it as a link gives the
// file's canonical path, opening it opens that very file.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The directory part and the last component of a path, as the kernel splits
// it. A path ending in "/" names the directory itself (".").
std::pair<std::string, std::string> split_last_component(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  std::string directory = path.substr(0, slash + 1);  // "/" stays "/"
  std::string name = path.substr(slash + 1);
  if (name.empty()) name = ".";
  return {std::move(directory), std::move(name)};
}

// The answer to a lookup of the page's path that failed: the ownership
// message, unless vorn itself had no descriptor left for it.
std::string lookup_failure(int error_number) {
  return error_number == EMFILE || error_number == ENFILE ? os_error_text(error_number) : not_ours;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the file behind `fd` is the clip directory or lies directly in
// it: the directory that now holds the file under the kernel's name for it
// is the clip directory (same device and inode), and that name there leads
// to the very file. Names are never trusted alone: a link swapped for a
// directory on the way changes the directory's identity, not just its name.
bool lies_in(int fd, int clip_dir_fd) {
  struct stat file {};
  struct stat clips {};
  if (::fstat(fd, &file) != 0 || ::fstat(clip_dir_fd, &clips) != 0) return false;
  if (same_file(file, clips)) return true;
  std::error_code error;
  const fs::path where = fs::read_symlink(descriptor_path(fd), error);
  if (error || !where.is_absolute() || !where.has_filename()) return false;
  const UniqueFd holder(::open(where.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat held {};
  struct stat named {};
  return holder && ::fstat(holder.get(), &held) == 0 && same_file(held, clips) &&
         ::fstatat(holder.get(), where.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, file);
}

// Whether the checked name, looked up now, leads to the checked file.
bool leads_to_checked_file(const CheckedClip& clip) {
  struct stat checked {};
  struct stat now {};
  return ::fstat(clip.file.get(), &checked) == 0 && ::fstatat(clip.directory.get(), clip.name.c_str(), &now, 0) == 0 &&
         same_file(now, checked);
}

struct OpenedClip {
  std::shared_ptr<UniqueFd> file;  // shared with the request body's reader
  std::uint64_t size = 0;
  bool is_regular = false;  // else a directory, which the check lets through
  bool is_checked = false;  // false: the name leads elsewhere now; nothing was opened
};

// Opens the checked file for reading. The error is the OS error text.
Result<OpenedClip> open_checked(const CheckedClip& clip) {
  struct stat checked {};
  if (::fstat(clip.file.get(), &checked) != 0) return std::unexpected(os_error_text(errno));
  struct stat now {};
  if (::fstatat(clip.directory.get(), clip.name.c_str(), &now, 0) != 0) {
    const int error = errno;
    // Gone altogether (another call's upload removed it, say): the open
    // fails as it would by name. Anything still there is not the checked file.
    if (error == ENOENT && ::fstatat(clip.directory.get(), clip.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(os_error_text(error));
    }
    return OpenedClip{};
  }
  if (!same_file(now, checked) || !lies_in(clip.file.get(), clip.clip_dir.get())) return OpenedClip{};
  // Through the check's descriptor, so the file opened is the checked one
  // even if the name changes meanwhile. Only regular files and directories
  // pass the check, but O_NONBLOCK keeps any open from waiting.
  UniqueFd file(::open(descriptor_path(clip.file.get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return std::unexpected(os_error_text(errno));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return std::unexpected(os_error_text(errno));
  if (!same_file(opened, checked)) return OpenedClip{};
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenedClip{std::make_shared<UniqueFd>(std::move(file)), static_cast<std::uint64_t>(opened.st_size),
                    S_ISREG(opened.st_mode), true};
}

// Every call that looks a name up or opens, reads or closes a file on the
// page's path runs on a thread of its own: on a hung mount (a network or FUSE
// file system) it may never return, and must then hold up only its own call.
Task<void> remove_name(const CheckedClip& clip, std::shared_ptr<UniqueFd> opened) {
  // unlinkat without AT_REMOVEDIR: a directory that passed the checks stays,
  // and a link is removed, not its target.
  // Named: GCC 12 destroys a lambda temporary passed to a coroutine twice.
  auto remove = [&clip, opened = std::move(opened)]() mutable {
    opened.reset();  // closing may wait for the file system too
    // A name that leads elsewhere by now was put there by someone else.
    if (!leads_to_checked_file(clip)) return -1;
    return ::unlinkat(clip.directory.get(), clip.name.c_str(), 0);
  };
  co_await run_on_own_thread(std::move(remove));
}

Task<Result<void>> send_clip(const OpenedClip& clip, const std::string& upload_url,
                             std::chrono::milliseconds time_limit) {
  auto client = make_http_client(time_limit);
  if (!client) co_return std::unexpected(client.error());
  // A directory can't be read as a file. Some file systems (btrfs, FUSE)
  // give it the size 0, which would send an empty body and succeed, so it
  // fails here, as its first read would, before anything is sent.
  if (!clip.is_regular) {
    co_return std::unexpected("Upload failed: " + http_body_error_text(upload_url, os_error_text(EISDIR)));
  }

  HttpRequest request;
  request.method = "PUT";
  request.url = upload_url;
  request.headers = {{"Content-Type", "video/mp4"}};
  request.read_body = false;
  // A redirected PUT would send the clip to an address nobody checked.
  request.follow_redirects = false;
  request.body = HttpBody{
      .length = clip.size,
      .max_piece = upload_piece,
      .read = [file = clip.file](std::span<char> piece) -> Result<std::size_t> {
        while (true) {
          const ssize_t count = ::read(file->get(), piece.data(), piece.size());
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

Result<CheckedClip> check_clip_ownership(const std::string& path, const fs::path& clip_dir) {
  // A path with a NUL byte names no file; the system calls would read it
  // only up to the NUL, so it is refused here rather than cut short.
  if (path.find('\0') != std::string::npos) return std::unexpected(not_ours);
  const auto [directory_path, name] = split_last_component(path);
  CheckedClip clip;
  clip.name = name;
  // O_PATH looks things up without opening them: a device's driver never
  // sees an open. (A lookup on a hung mount can still wait for good, so the
  // command runs this check on a thread of its own.)
  clip.directory = UniqueFd(::open(directory_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!clip.directory) return std::unexpected(lookup_failure(errno));
  clip.file = UniqueFd(::openat(clip.directory.get(), name.c_str(), O_PATH | O_CLOEXEC));
  if (!clip.file) return std::unexpected(lookup_failure(errno));
  struct stat status {};
  if (::fstat(clip.file.get(), &status) != 0) return std::unexpected(not_ours);
  // A FIFO, socket or device is never a clip, and opening one could block.
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return std::unexpected(not_ours);
  // The clip directory opened without following a link in its place.
  auto clips = open_clip_dir(clip_dir);
  if (!clips) return std::unexpected(not_ours);
  clip.clip_dir = std::move(*clips);
  if (!lies_in(clip.file.get(), clip.clip_dir.get())) return std::unexpected(not_ours);
  return clip;
}

Task<Result<void>> upload_checked_clip(CheckedClip clip, std::string upload_url, std::chrono::milliseconds time_limit) {
  auto open = [&clip] { return open_checked(clip); };
  auto opened = co_await run_on_own_thread(std::move(open));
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
    outcome = co_await send_clip(**opened, upload_url, time_limit);
  }
  std::shared_ptr<UniqueFd> file;
  if (opened && *opened) file = std::move((*opened)->file);
  co_await remove_name(clip, std::move(file));
  co_return outcome;
}

Task<Result<void>> upload_clip(AppHandle app, std::string path, std::string upload_url, std::string prefix) {
  auto dir = co_await clip_dir_off_workers(app);
  if (!dir) co_return std::unexpected(dir.error());
  const fs::path& clips = *dir;
  auto check = [&path, &clips] { return check_clip_ownership(path, clips); };
  auto checked = co_await run_on_own_thread(std::move(check));
  // A check that couldn't run (no thread for it) resolved nothing.
  if (!checked) co_return std::unexpected(not_ours);
  if (!*checked) co_return std::unexpected(checked->error());
  if (!upload_url.starts_with(prefix)) co_return std::unexpected(std::string("Unexpected upload address."));
  co_return co_await upload_checked_clip(std::move(**checked), std::move(upload_url), upload_time_limit);
}

Task<Result<void>> upload_window(AppHandle app, std::string path, std::string upload_url) {
  return upload_clip(std::move(app), std::move(path), std::move(upload_url), upload_prefix());
}

}  // namespace vorn
