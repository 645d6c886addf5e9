#include "shell/window/mount_check.hpp"

#include <algorithm>
#include <optional>
#include <sstream>

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;

// Undoes the kernel's octal escapes (\ooo); anything else stays as it is.
std::string unescaped(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    text += field[i];
  }
  return text;
}

// Whether the comma-separated options begin with "rw" rather than "ro".
bool first_option_is_rw(std::string_view options) { return options.substr(0, options.find(',')) == "rw"; }

// `path` without "." and ".." parts or a trailing separator.
fs::path normal(const fs::path& path) {
  fs::path result = path.lexically_normal();
  if (result.has_relative_path() && result.filename().empty()) result = result.parent_path();
  return result;
}

// Whether `inner` is `outer` or lies inside it, part by part.
bool within(const fs::path& inner, const fs::path& outer) {
  auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return outer_end == outer.end();
}

bool overlaps(const fs::path& a, const fs::path& b) { return within(a, b) || within(b, a); }

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(std::move(word));
    // id, parent, device, root, mount point, options, optional fields, "-",
    // file system type, source, super options.
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 10 || separator - fields.begin() < 6 || fields.end() - separator < 4) continue;
    if (fields[2].find(':') == std::string::npos || fields[3].empty() || fields[3][0] != '/' || fields[4].empty() ||
        fields[4][0] != '/') {
      continue;
    }
    entries.push_back(MountEntry{.device = fields[2],
                                 .root = normal(unescaped(fields[3])),
                                 .mount_point = normal(unescaped(fields[4])),
                                 .writable = first_option_is_rw(fields[5]) && first_option_is_rw(*(separator + 3))});
  }
  return entries;
}

std::vector<fs::path> writable_protected_dirs(std::string_view web_table, std::string_view own_table,
                                              const std::vector<ProtectedDir>& dirs) {
  const std::vector<MountEntry> own = parse_mountinfo(own_table);
  std::vector<bool> reached(dirs.size(), false);
  for (const MountEntry& mount : parse_mountinfo(web_table)) {
    if (!mount.writable) continue;
    // Where this directory shows: here, and wherever vorn's own table
    // mounts the file system part that holds it.
    std::vector<fs::path> places;
    for (const MountEntry& host : own) {
      if (host.device != mount.device || !within(mount.root, host.root)) continue;
      places.push_back(normal(host.mount_point / mount.root.lexically_relative(host.root)));
    }
    if (places.empty()) continue;  // a file system of the sandbox's own
    places.push_back(mount.mount_point);
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      for (const fs::path& name : dirs[i].names) {
        const fs::path dir = normal(name);
        if (std::any_of(places.begin(), places.end(), [&](const fs::path& place) { return overlaps(place, dir); })) {
          reached[i] = true;
        }
      }
    }
  }
  std::vector<fs::path> found;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (reached[i]) found.push_back(dirs[i].shown);
  }
  return found;
}

std::string open_sandbox_message(const std::vector<fs::path>& dirs) {
  std::string text = "The page's sandbox doesn't hold: the page can write to ";
  for (std::size_t i = 0; i < dirs.size(); ++i) text += (i == 0 ? "" : ", ") + dirs[i].string();
  return text + ".";
}

}  // namespace vorn::shell
