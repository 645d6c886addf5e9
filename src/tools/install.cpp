#include "tools/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "net/http.hpp"
#include "runtime/os_error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unique_fd.hpp"
#include "tools/digest.hpp"
#include "tools/progress.hpp"
#include "tools/root_certs.hpp"
#include "tools/staged_file.hpp"
#include "tools/tools_dir_lock.hpp"
#include "tools/zip_archive.hpp"

namespace vorn {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds download_time_limit{600};

Result<void> os_failure(int error_number) { return std::unexpected(os_error_text(error_number)); }

enum class Flush { no, to_disk };

// Creates or truncates `path` (mode 0666 before the umask) and writes
// `bytes`; with Flush::to_disk they are on disk (fsync) before it returns.
Result<void> write_whole_file(const fs::path& path, std::string_view bytes, Flush flush = Flush::no) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return os_failure(errno);
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  while (flush == Flush::to_disk && ::fsync(file.get()) != 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  // A write error can first show up at close.
  if (::close(file.release()) != 0) return os_failure(errno);
  return ok();
}

// The whole content of a regular file, or nothing when it can't be read.
std::optional<std::string> read_whole_file(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string content;
  struct stat status;
  if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode)) content.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

// Puts the directory's entries (the renames into it) on disk. A file system
// that can't flush a directory says EINVAL; it has nothing to order then.
Result<void> flush_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_failure(errno);
  while (::fsync(fd.get()) != 0) {
    if (errno == EINVAL) break;
    if (errno != EINTR) return os_failure(errno);
  }
  return ok();
}

// .pins says the tools are current, so it may reach the disk only after the
// tools themselves (each flushed before its rename) and their names have:
// otherwise a power loss could leave it current beside a torn tool.
Result<void> record_pins(const fs::path& dir, const std::string& pins) {
  if (auto flushed = flush_dir(dir); !flushed) return flushed;
  if (auto written = write_whole_file(dir / pins_file_name, pins, Flush::to_disk); !written) return written;
  return flush_dir(dir);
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

// A download as it arrives: hashed, and written into a staged file of the
// tools directory that nobody sees until its digest has matched. A failure to
// stage or write waits until the digest has been judged, so that a download
// that doesn't match its pin is reported as such, as when it was held in
// memory.
struct Received {
  Sha256 digest;
  std::optional<StagedFile> file;
  std::optional<std::string> file_error;  // OS error text of the failed create or write

  // An archive is only read and dropped; an executable download is placed.
  Received(const fs::path& dir, bool placed) {
    auto staged = StagedFile::create(dir, placed ? StagedFile::WriteBack::as_written : StagedFile::WriteBack::lazily);
    if (staged) {
      file.emplace(std::move(*staged));
    } else {
      file_error = staged.error();
    }
  }
  void take(std::span<const char> piece) {
    digest.update(piece);
    if (file_error) return;
    if (auto written = file->write(piece); !written) file_error = written.error();
  }
};

// Extracts one archive member into a staged file and places it as
// `target`. A failure to stage or write is reported after the member has
// been read to its end, so that a damaged member is reported as such.
Result<void> install_member(zip* archive, const std::string& member, const fs::path& target) {
  auto staged = StagedFile::create(target.parent_path(), StagedFile::WriteBack::as_written);
  std::optional<std::string> write_error;
  if (!staged) write_error = staged.error();
  auto read = read_zip_member(archive, member, [&](std::span<const char> piece) {
    if (write_error) return;
    if (auto written = staged->write(piece); !written) write_error = written.error();
  });
  if (!read) {
    if (read.error().stage == ZipMemberError::Stage::open) return std::unexpected(member + ": " + read.error().text);
    return std::unexpected(read.error().text);
  }
  if (write_error) return std::unexpected(*write_error);
  return staged->place_as(target);
}

// Verifies a received download against its digest and installs what it
// holds. Nothing becomes visible unless the digest matches.
Result<void> install_download(const ToolSpec& tool, Received& received, const fs::path& dir) {
  if (received.digest.hex_digest() != tool.sha256) {
    return std::unexpected("A video tool download didn't match its checksum (" + tool.download_url + ").");
  }
  if (received.file_error) return std::unexpected(*received.file_error);
  if (tool.members.empty()) return received.file->place_as(dir / tool.file_name);

  auto archive = open_zip_archive(received.file->fd());
  if (!archive) return std::unexpected(archive.error());
  for (const auto& [member, installed_name] : tool.members) {
    if (auto installed = install_member(archive->get(), member, dir / installed_name); !installed) return installed;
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
  auto staged = StagedFile::create(target.parent_path());
  if (!staged) return std::unexpected(staged.error());
  if (auto written = staged->write(bytes); !written) return written;
  return staged->place_as(target);
}

Task<Result<ToolPaths>> ensure_tools(AppHandle app) { return ensure_tools_with(std::move(app), pinned_tool_set()); }

namespace {

// The host of a pinned download address (an https URL, checked when the
// tool set was built), as a person would read it.
std::string host_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// The check and, when the tools aren't current, the installation pass;
// `pass_ran` tells whether a pass began.
Task<Result<ToolPaths>> check_and_install(AppHandle app, std::span<const ToolSpec> tools, bool& pass_ran) {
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
  pass_ran = true;

  auto create = [dir = paths.dir] { return create_tools_dir(dir); };
  auto created = flatten(co_await run_blocking(std::move(create)));
  if (!created) co_return std::unexpected(created.error());

  // Files a killed pass (of any process) left behind; those of a pass still
  // running stay.
  auto sweep = [dir = paths.dir] { remove_stale_staged_files(dir); };
  co_await run_blocking(std::move(sweep));

  auto client = make_http_client(download_time_limit);
  if (!client) co_return std::unexpected(client.error());

  // Counted beside the range loop: with an indexed loop binding the entry
  // by reference, GCC 12 built a frame that corrupted memory.
  std::size_t step = 0;
  for (const ToolSpec& tool : tools) {
    ++step;
    // Received on the transfer's thread, then judged and installed on a
    // blocking one; shared, since either may outlive an abandoned task.
    auto received = std::make_shared<Received>(paths.dir, tool.members.empty());
    // Said before the connection is tried: it may take long, or never be made.
    report_tools_progress(ToolsProgress{.stage = ToolsProgress::Stage::connecting,
                                        .tool = tool.name,
                                        .step = step,
                                        .steps = tools.size(),
                                        .host = host_of(tool.download_url)});
    HttpRequest request;
    request.url = tool.download_url;
    request.on_received = [name = tool.name, step, steps = tools.size()](std::uint64_t bytes,
                                                                        std::optional<std::uint64_t> total) {
      report_tools_progress(
          ToolsProgress{.tool = name, .received = bytes, .total = total, .step = step, .steps = steps});
    };
    auto sink = [received](std::span<const char> piece) -> Result<void> {
      received->take(piece);
      return ok();
    };
    auto response = co_await http_send_streamed(*client, std::move(request), std::move(sink));
    if (!response) {
      if (response.error().failure == HttpFailure::body) co_return std::unexpected(response.error().text);
      co_return std::unexpected("Couldn't download the video tools (" + response.error().text +
                                "). Check your connection and try again.");
    }
    auto install = [tool, received, dir = paths.dir] { return install_download(tool, *received, dir); };
    auto installed = flatten(co_await run_blocking(std::move(install)));
    if (!installed) co_return std::unexpected(installed.error());
  }

  auto record = [dir = paths.dir, pins] { return record_pins(dir, pins); };
  auto recorded = flatten(co_await run_blocking(std::move(record)));
  if (!recorded) co_return std::unexpected(recorded.error());
  co_return paths;
}

}  // namespace

Task<Result<ToolPaths>> ensure_tools_with(AppHandle app, std::span<const ToolSpec> tools) {
  bool pass_ran = false;
  auto outcome = co_await check_and_install(std::move(app), tools, pass_ran);
  // Watchers hear how a pass ended; a current tool set tells them nothing.
  if (pass_ran) {
    report_tools_progress(outcome ? ToolsProgress{.stage = ToolsProgress::Stage::done}
                                  : ToolsProgress{.stage = ToolsProgress::Stage::failed, .error = outcome.error()});
  }
  co_return outcome;
}

}  // namespace vorn
