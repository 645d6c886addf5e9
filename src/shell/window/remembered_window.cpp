/*
 * Turns the window's kept state into a short text and back, and picks the next zoom step. Reading
 * runs from a capped read through the parser to the clamping, so a caller gets usable values or
 * the defaults and no error. Writing makes the directories, fills a sibling file, flushes it and
 * renames it into place, so a failed write leaves the old file as it was. Nothing here takes a
 * lock, and the sibling's name depends on the destination alone: callers that write the same file
 * must take turns.
 */
#include "shell/window/remembered_window.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;

// A file longer than this is no file vorn wrote.
constexpr std::size_t max_file_size = 4096;

// Ascending, since both step functions take the first match they meet. The ends equal min_zoom and
// max_zoom, so clamping moves no step.
constexpr std::array zoom_steps{0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.2, 1.33, 1.5, 1.7, 2.0, 2.4, 3.0};
// Zoom levels this close count as equal: a level read back from the engine
// or the file may differ from a step in its last digits.
constexpr double zoom_tolerance = 0.005;

// The whole text must be the number: from_chars skips no spaces and takes no "+", so "900 " and
// "+900" are refused, as is a value too big for an int.
std::optional<int> whole_number(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// With the fixed format "1e2" stops at the "e" and is refused for what is left over. from_chars
// does read "inf" and "nan", hence the isfinite test.
std::optional<double> real_number(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

Result<void> failed(const std::string& what, int error_number) {
  return std::unexpected(what + ": " + os_error_text(error_number));
}

// Makes `dir` and its missing parents, each 0700 (the XDG rule for the
// state directory).
Result<void> make_directories(const fs::path& dir) {
  struct stat seen{};
  if (::stat(dir.c_str(), &seen) == 0) {
    if (S_ISDIR(seen.st_mode)) return {};
    return failed(dir.string(), ENOTDIR);
  }
  // Parents come first, as mkdir makes one level only. The root is its own parent, which would
  // recurse without end but for the second test.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_directories(dir.parent_path()); !parent) return parent;
  }
  // EEXIST is no failure: another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed(dir.string(), errno);
  return {};
}

}  // namespace

RememberedWindow clamped(RememberedWindow state) {
  state.width = std::clamp(state.width, min_window_width, max_window_side);
  state.height = std::clamp(state.height, min_window_height, max_window_side);
  // std::clamp hands a NaN back unchanged, so what isn't finite becomes 1.0 first.
  state.zoom = std::isfinite(state.zoom) ? std::clamp(state.zoom, min_zoom, max_zoom) : 1.0;
  return state;
}

RememberedWindow parse_remembered_window(std::string_view text) {
  if (text.size() > max_file_size || text.find('\0') != std::string_view::npos) return {};
  RememberedWindow state;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline takes all that remains, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return {};
    const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "width" || key == "height") {
      auto number = whole_number(value);
      // One bad value drops the whole text, not just its key. When a key comes twice, the later
      // line wins.
      if (!number) return {};
      (key == "width" ? state.width : state.height) = *number;
    } else if (key == "maximized") {
      if (value != "0" && value != "1") return {};
      state.maximized = value == "1";
    } else if (key == "zoom") {
      auto number = real_number(value);
      if (!number) return {};
      state.zoom = *number;
    }
    // Other keys: a later version's, kept out of the way.
  }
  return clamped(state);
}

std::string remembered_window_text(const RememberedWindow& state) {
  char zoom[32];
  std::snprintf(zoom, sizeof zoom, "%.4f", state.zoom);
  return "# vorn's window, as it was last left\n"
         "width=" + std::to_string(state.width) + "\nheight=" + std::to_string(state.height) +
         "\nmaximized=" + (state.maximized ? "1" : "0") + "\nzoom=" + zoom + "\n";
}

RememberedWindow read_remembered_window(const fs::path& file) {
  // Without O_NONBLOCK, opening a FIFO that nobody writes to would hang here, before fstat can
  // refuse it.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {};
  struct stat seen{};
  if (::fstat(fd.get(), &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_size > static_cast<off_t>(max_file_size)) {
    return {};
  }
  // One byte over the limit: a file that grew after the fstat fills all 4097 bytes and is refused
  // by the parser, not cut short and believed.
  std::string text(max_file_size + 1, '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  text.resize(length);
  return parse_remembered_window(text);
}

Result<void> write_remembered_window(const fs::path& file, const RememberedWindow& state) {
  if (auto dir = make_directories(file.parent_path()); !dir) return dir;
  const fs::path part = file.string() + ".part";
  // A ".part" left by a write that was cut short, or put there by someone
  // else, goes first: the text is written into a file made now.
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return failed(part.string(), errno);
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return failed(part.string(), errno);
  const std::string text = remembered_window_text(state);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t put = ::write(fd.get(), text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      // Kept before the clean-up, since unlink may overwrite errno.
      const int error_number = errno;
      ::unlink(part.c_str());
      return failed(part.string(), error_number);
    }
    written += static_cast<std::size_t>(put);
  }
  // The data reaches the disk before the rename, so that a crash can't leave the new name on an
  // empty file. release() gives the descriptor up, so it isn't closed twice; when fsync fails, it
  // is still the UniqueFd's to close.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    const int error_number = errno;
    ::unlink(part.c_str());
    return failed(part.string(), error_number);
  }
  // rename replaces a link at the destination itself, never its target.
  if (::rename(part.c_str(), file.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(part.c_str());
    return failed(file.string(), error_number);
  }
  return {};
}

// From 1.0 this gives 1.1; from 1.098, which counts as 1.1 already, it gives 1.2. At 3.0 no step
// is greater and the last one comes back.
double zoom_in_step(double zoom) {
  for (double step : zoom_steps) {
    if (step > zoom + zoom_tolerance) return step;
  }
  return zoom_steps.back();
}

// Walks down from the top: 1.05 gives 1.0, and 1.0 gives 0.9, as only steps below 0.995 qualify.
double zoom_out_step(double zoom) {
  for (auto step = zoom_steps.rbegin(); step != zoom_steps.rend(); ++step) {
    if (*step < zoom - zoom_tolerance) return *step;
  }
  return zoom_steps.front();
}

}  // namespace vorn::shell
