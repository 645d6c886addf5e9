#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/window/mount_check.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;

// vorn's own table: ext4 root, a tmpfs /tmp and /dev, home on a btrfs
// subvolume.
const std::string own_table =
    "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
    "30 27 0:5 / /dev rw,nosuid,relatime shared:2 - devtmpfs udev rw,size=8g,mode=755\n"
    "35 27 0:30 / /tmp rw,nosuid,nodev shared:15 - tmpfs tmpfs rw\n"
    "40 27 0:35 /@home /home rw,relatime shared:20 - btrfs /dev/sda2 rw,ssd,subvolid=257,subvol=/@home\n";

// The protected directories of a person whose home is /home/u, also known
// (canonically) as /var/home/u.
const std::vector<ProtectedDir> dirs = {
    {"/home/u/.cache/app/windows", {"/home/u/.cache/app/windows", "/var/home/u/.cache/app/windows"}},
    {"/home/u/.local/share/app/tools", {"/home/u/.local/share/app/tools"}},
    {"/home/u/.local/share/app/tool-home", {"/home/u/.local/share/app/tool-home/"}},
};

// The sandbox's own mounts, as the engine makes them: never the person's.
const std::string sandbox_base =
    "141 55 0:50 /newroot / rw,nosuid,nodev,relatime - tmpfs tmpfs rw\n"
    "146 141 0:51 / /dev rw,nosuid,nodev,relatime - tmpfs tmpfs rw,mode=755\n"
    "147 146 0:5 /null /dev/null rw,nosuid,relatime - devtmpfs udev rw,size=8g,mode=755\n"
    "154 141 0:53 / /proc rw,nosuid,nodev,noexec,relatime - proc proc rw\n"
    "157 141 0:54 / /tmp rw,nosuid,nodev,relatime - tmpfs tmpfs rw,mode=755\n"
    "163 141 254:0 /usr/share /usr/share ro,nosuid,nodev,relatime - ext4 /dev/vda rw,discard\n"
    "174 141 254:0 /opt/vorn/web-extensions /opt/vorn/web-extensions ro,nosuid,nodev,relatime - ext4 /dev/vda rw\n"
    "179 141 0:35 /@home/u/.local/share/app/mediakeys/v1 /home/u/.local/share/app/mediakeys/v1 "
    "rw,nosuid,nodev,relatime - btrfs /dev/sda2 rw,ssd,subvolid=257,subvol=/@home\n";

struct MountCase {
  const char* name;
  std::string extra;  // lines added to the sandbox's own
  std::vector<fs::path> expected;
};

class WritableProtectedDirs : public testing::TestWithParam<MountCase> {};

TEST_P(WritableProtectedDirs, AreFoundInTheWebProcesssTable) {
  EXPECT_EQ(writable_protected_dirs(sandbox_base + GetParam().extra, own_table, dirs), GetParam().expected);
}

const std::string btrfs = " - btrfs /dev/sda2 rw,ssd,subvolid=257,subvol=/@home\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, WritableProtectedDirs,
    testing::Values(
        MountCase{"the sandbox alone", "", {}},
        MountCase{"the whole cache home, read-write",
                  "184 157 0:35 /@home/u/.cache /home/u/.cache rw,nosuid,nodev,relatime" + btrfs,
                  {"/home/u/.cache/app/windows"}},
        MountCase{"the registry's directory only",
                  "184 141 0:35 /@home/u/.cache/app/gstreamer-1.0 /home/u/.cache/app/gstreamer-1.0 rw,nosuid" + btrfs,
                  {}},
        MountCase{"the cache home, read-only",
                  "184 157 0:35 /@home/u/.cache /home/u/.cache ro,nosuid,nodev,relatime" + btrfs, {}},
        MountCase{"a file system mounted read-only underneath",
                  "184 157 254:0 /srv/cache /home/u/.cache rw,nosuid - ext4 /dev/vda ro,discard\n", {}},
        MountCase{"a bind inside the clip directory",
                  "184 141 0:35 /@home/u/.cache/app/windows/sub /home/u/.cache/app/windows/sub rw" + btrfs,
                  {"/home/u/.cache/app/windows"}},
        MountCase{"the clip directory itself",
                  "184 141 0:35 /@home/u/.cache/app/windows /home/u/.cache/app/windows rw" + btrfs,
                  {"/home/u/.cache/app/windows"}},
        MountCase{"the data home: the tools and their home",
                  "185 141 0:35 /@home/u/.local/share /home/u/.local/share rw,relatime" + btrfs,
                  {"/home/u/.local/share/app/tools", "/home/u/.local/share/app/tool-home"}},
        MountCase{"the whole person's file system at the root",
                  "186 141 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                  "187 186 0:35 /@home /home rw,relatime" + btrfs,
                  {"/home/u/.cache/app/windows", "/home/u/.local/share/app/tools",
                   "/home/u/.local/share/app/tool-home"}},
        MountCase{"the cache home bound under another name",
                  "184 141 0:35 /@home/u/.cache /run/elsewhere rw" + btrfs, {"/home/u/.cache/app/windows"}},
        MountCase{"the canonical name of the home",
                  "184 141 254:0 /var/home/u/.cache /var/home/u/.cache rw - ext4 /dev/vda rw\n",
                  {"/home/u/.cache/app/windows"}},
        MountCase{"a neighbour of the clip directory whose name begins alike",
                  "184 141 0:35 /@home/u/.cache/app/windows-old /home/u/.cache/app/windows-old rw" + btrfs, {}},
        MountCase{"a sandbox tmpfs at the clip directory's place",
                  "188 157 0:60 / /home/u/.cache/app/windows rw,nosuid - tmpfs tmpfs rw\n", {}},
        MountCase{"escaped spaces in the names",
                  "189 141 0:35 /@home/u/My\\040Cache /home/u/My\\040Cache rw" + btrfs, {}}),
    [](const testing::TestParamInfo<MountCase>& info) {
      std::string name;
      for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// Escaped names: the kernel writes a space as \040.
TEST(MountInfo, ReadsEscapedNamesAndTheWritableFlags) {
  const auto entries = parse_mountinfo(
      "189 141 0:35 /@home/u/My\\040Cache /home/u/My\\040Cache\\011tab\\134 rw,nosuid shared:3 master:1 - btrfs "
      "/dev/sda2 rw\n"
      "190 141 0:35 / /ro ro - btrfs /dev/sda2 rw\n"
      "not a mount line\n"
      "191 141 0:35 / /short rw\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].device, "0:35");
  EXPECT_EQ(entries[0].root, "/@home/u/My Cache");
  EXPECT_EQ(entries[0].mount_point, "/home/u/My Cache\ttab\\");
  EXPECT_TRUE(entries[0].writable);
  EXPECT_FALSE(entries[1].writable);

  const std::vector<ProtectedDir> spaced = {{"/home/u/My Cache/app/windows", {"/home/u/My Cache/app/windows"}}};
  EXPECT_EQ(writable_protected_dirs("189 141 0:35 /@home/u/My\\040Cache /home/u/My\\040Cache rw" + btrfs, own_table,
                                    spaced),
            std::vector<fs::path>{"/home/u/My Cache/app/windows"});
}

TEST(MountInfo, TheMessageNamesEachDirectory) {
  EXPECT_EQ(open_sandbox_message({"/home/u/.cache/app/windows", "/home/u/.local/share/app/tools"}),
            "The page's sandbox doesn't hold: the page can write to /home/u/.cache/app/windows, "
            "/home/u/.local/share/app/tools.");
}

}  // namespace
}  // namespace vorn::shell
