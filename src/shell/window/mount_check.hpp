// What a web process's mount table says about its sandbox: which of vorn's
// protected directories (the clip directory, the tools, the tools' own
// cache and configuration) a read-write mount of the person's file systems
// reaches into. Pure: the tables come in as the text of mountinfo files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::shell {

// One line of a /proc/<pid>/mountinfo file (proc(5)), the paths unescaped
// (the kernel writes space, tab, newline and backslash as \040, \011, \012
// and \134).
struct MountEntry {
  std::string device;                 // "major:minor"
  std::filesystem::path root;         // the mounted directory, inside its file system
  std::filesystem::path mount_point;  // where it shows, in the process's own root
  bool writable = false;              // read-write, for the mount and for its file system
};

// The readable lines of a mountinfo text; the others are left out.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// A directory vorn must keep out of the page's reach, under every name it
// goes by (as built, and canonical).
struct ProtectedDir {
  std::filesystem::path shown;  // the name a message gives
  std::vector<std::filesystem::path> names;
};

// The protected directories that a read-write mount in `web_table` equals,
// contains or lies inside, counting only mounts of a file system that vorn's
// own table (`own_table`) has too: the sandbox's own root, /tmp and /proc
// are its own, while a bind of the person's directories shares the device
// of their mount in vorn's table. A mount is judged both where it shows and
// as each place in vorn's own table that holds the same directory (a bind
// under another name). Device numbers come from the tables alone, never
// from stat (btrfs subvolumes stat differently). Each at most once, in the
// order given.
std::vector<std::filesystem::path> writable_protected_dirs(std::string_view web_table, std::string_view own_table,
                                                           const std::vector<ProtectedDir>& dirs);

// What the person is told when `dirs` isn't empty: "The page's sandbox
// doesn't hold: the page can write to A, B."
std::string open_sandbox_message(const std::vector<std::filesystem::path>& dirs);

}  // namespace vorn::shell
