// Installation against a real HTTPS server on loopback (run in the sandbox,
// where tools.test is 127.0.0.1 and the test CA is trusted).
#include "tools/install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <zip.h>

#include "runtime/os_error.hpp"
#include "runtime/timeout.hpp"
#include "runtime/unique_fd.hpp"
#include "tool_server.hpp"
#include "tools/digest.hpp"
#include "tools/progress.hpp"
#include "tools/root_certs.hpp"
#include "tools/staged_file.hpp"
#include "tools/tool_process.hpp"
#include "tools/tools_dir_lock.hpp"
#include "tools_test_support.hpp"

// Runs tool installation end to end and judges it from outside: which requests the server saw,
// which files lie in the tools directory, and what text came back. InstallFixture ties a scratch
// home, a server and a pinned set together for the single-process tests. Tests across processes
// start this test binary again, hand it the set through environment variables and read its result
// from a file. The server's request list is emptied by reading it, so a check sees what arrived
// since the previous read. The tests at the end record progress events through one observer shared
// by the process.
extern char** environ;

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

const std::string ffmpeg_program = "#!/bin/sh\necho 'ffmpeg stand-in'\n" + std::string(3000, 'f');
// Its 5000 filler bytes are stored uncompressed by good_files, so the archive is well over the
// 1000 bytes that the cut-short case sends, and its middle falls inside the program's own bytes.
const std::string deno_program = "#!/bin/sh\necho 'deno stand-in'\n" + std::string(5000, 'd');
const std::string ytdlp_program = "#!/bin/sh\necho 'yt-dlp stand-in'\n";

// The README placed before ffmpeg makes sure that the member is found by name and not by position.
// Deno is stored rather than compressed, so both ways of holding a member are extracted.
test::ToolFiles good_files() {
  return {.ffmpeg_zip = test::make_zip({{"README", "read me"}, {"ffmpeg", ffmpeg_program}}),
          .deno_zip = test::make_zip({{"deno", deno_program, false}}),
          .ytdlp = ytdlp_program};
}

// Looks at the path itself without following links, so a link, a directory and a missing path all
// give nullopt. The error argument keeps a missing path from throwing, which lets tests compare
// against nullopt for "not there".
std::optional<std::string> content_of(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
  return read_file(path);
}

// A scratch home with a tools server serving good files, and the set pinned
// to them.
struct InstallFixture {
  // The order of these members matters: app and dir are built from home, and the constructor's
  // serve() needs server and files to exist before it fills tools.
  test::ScratchDir home;
  AppHandle app = test::make_app_in(home.path());
  fs::path dir = home.path() / "data" / "example.vorn.desktop" / "tools";
  test::ToolServer server;
  test::ToolFiles files = good_files();
  std::vector<ToolSpec> tools;

  InstallFixture() { serve(); }
  // Pins the set to whatever `files` holds now. A test that damages an archive in `files` and
  // calls this again gets past the checksum and fails in extraction; one that calls server.serve
  // directly leaves the old digest pinned and fails at the checksum.
  void serve() {
    server.serve("/ffmpeg.zip", files.ffmpeg_zip);
    server.serve("/deno.zip", files.deno_zip);
    server.serve("/yt-dlp_linux", files.ytdlp);
    tools = test::tool_set_for(server, files);
  }
  Result<ToolPaths> ensure() { return test::run_task(ensure_tools_with(app, tools)); }
  // What an earlier installation of another set left.
  void old_install() {
    // The text in .pins matches no set, so the next ensure() makes a full pass. No cacert.pem is
    // written here, so finding one later shows that the pass wrote it.
    fs::create_directories(dir);
    write_file(dir / "ffmpeg", "old ffmpeg");
    write_file(dir / "deno", "old deno");
    write_file(dir / "yt-dlp", "old yt-dlp");
    write_file(dir / ".pins", "old pins");
  }
};

// In the order a pass fetches them. Tests compare whole vectors, so a changed order fails as well
// as a missing or repeated request.
const std::vector<std::string> all_downloads = {"/ffmpeg.zip", "/deno.zip", "/yt-dlp_linux"};
// Sorted by byte, with the dot first, to compare equal to a directory listing as a whole. The
// first installation test also uses these five names as indexes into its stat arrays.
const std::vector<std::string> installed_entries = {".pins", "cacert.pem", "deno", "ffmpeg", "yt-dlp"};

// The empty input makes sure that a digest finished without any data still comes out right.
TEST(Digest, IsSha256InLowercaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The temporary name replaces the target's extension: "tool.bin" goes through "tool.part", while
// "yt-dlp", having none, goes through "yt-dlp.part". If the final rename fails, the part file
// stays with the new content; if the part file can't be opened, the target is not touched.
TEST(InstallFile, ReplacesTheTargetWholeThroughAPartSibling) {
  struct Case {
    std::string name;
    std::string target;                                 // in the scratch directory
    std::function<void(const fs::path& dir)> arrange;
    std::optional<std::string> error;                   // nullopt: success
    std::string part;                                   // the temporary file's name
    std::optional<std::string> part_after;              // its content afterwards; nullopt: absent
  };
  const auto nothing = [](const fs::path&) {};
  // Where the part path is a directory, part_after is nullopt although the directory is still
  // there, because content_of reports regular files alone.
  const std::vector<Case> cases = {
      {"new file", "yt-dlp", nothing, std::nullopt, "yt-dlp.part", std::nullopt},
      {"over an older file", "yt-dlp", [](auto& dir) { write_file(dir / "yt-dlp", "older"); }, std::nullopt,
       "yt-dlp.part", std::nullopt},
      {"over a stale part file", "yt-dlp", [](auto& dir) { write_file(dir / "yt-dlp.part", "stale and longer"); },
       std::nullopt, "yt-dlp.part", std::nullopt},
      {"a name with an extension", "tool.bin", nothing, std::nullopt, "tool.part", std::nullopt},
      {"target is a directory", "tool.bin", [](auto& dir) { fs::create_directories(dir / "tool.bin" / "x"); },
       "Is a directory (os error 21)", "tool.part", "new bytes"},
      {"part path is a directory", "yt-dlp", [](auto& dir) { fs::create_directory(dir / "yt-dlp.part"); },
       "Is a directory (os error 21)", "yt-dlp.part", std::nullopt},
      {"directory missing", "missing/yt-dlp", nothing, "No such file or directory (os error 2)", "missing/yt-dlp.part",
       std::nullopt},
  };
  // A scratch directory per case keeps a part file left by one failure from becoming the stale
  // file of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir scratch;
    c.arrange(scratch.path());
    const auto result = install_file(scratch.path() / c.target, "new bytes");
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(read_file(scratch.path() / c.target), "new bytes");
      // Compares the whole mode, so bits taken away by the umask would fail the test as surely as
      // a missing execute bit.
      EXPECT_EQ(fs::status(scratch.path() / c.target).permissions(), fs::perms(0755));
    }
    EXPECT_EQ(content_of(scratch.path() / c.part), c.part_after);
    // The part file left by a failed rename is already executable. The mode is therefore set
    // before the final name appears, and nobody can find the target under its name without
    // permission to run it.
    if (c.part_after) EXPECT_EQ(fs::status(scratch.path() / c.part).permissions(), fs::perms(0755));
  }
}

// A placed program runs at once, even while its staged file is still alive,
// as it is when the thread that received the download lets go of it a moment
// after the installation has moved on. Exec refuses a file that is open for
// writing anywhere (Text file busy).
TEST(StagedFile, APlacedProgramCanBeStartedWhileTheStagedFileLivesOn) {
  // Each round declares `staged` inside the loop body, so it is still alive when the program runs
  // below. Ending its life earlier would hide a descriptor left open for writing, which is what
  // this test looks for.
  test::ScratchDir scratch;
  for (const bool through_launcher : {true, false}) {
    SCOPED_TRACE(through_launcher ? "through the launcher" : "started directly");
    // Two names, so that the second round starts a newly placed file and doesn't replace the one
    // the first round ran.
    const fs::path target = scratch.path() / (through_launcher ? "tool-a" : "tool-b");
    auto staged = StagedFile::create(scratch.path());
    ASSERT_TRUE(staged) << staged.error();
    // Exit code 3 can be told apart from plain success and from the usual codes of a program that
    // couldn't be started.
    ASSERT_TRUE(staged->write(std::string_view("#!/bin/sh\nexit 3\n")));
    ASSERT_TRUE(staged->place_as(target));

    ProcessCommand command = tool_command(target, scratch.path());
    // Without the launcher the placed file itself is what gets executed, so a busy file shows up
    // in the start and not inside another program.
    if (!through_launcher) command.launcher.reset();
    command.stderr_mode = OutputMode::discard;
    auto run = test::run_task(run_process(std::move(command), std::chrono::seconds(60)));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit.exit_code, 3);
  }
}

TEST(HttpsEnsureTools, InstallsTheSetIntoAnEmptyDirectoryOnceAndThenDownloadsNothing) {
  InstallFixture f;
  auto paths = f.ensure();
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->dir, f.dir);
  EXPECT_EQ(paths->yt_dlp, f.dir / "yt-dlp");
  EXPECT_EQ(paths->ffmpeg, f.dir / "ffmpeg");
  EXPECT_EQ(paths->deno, f.dir / "deno");
  // Reading the requests also empties the list, so the check after the second ensure() sees that
  // call's requests alone.
  EXPECT_EQ(f.server.take_requests(), all_downloads);

  EXPECT_EQ(test::list_dir(f.dir), installed_entries);
  EXPECT_EQ(read_file(f.dir / "ffmpeg"), ffmpeg_program);
  EXPECT_EQ(read_file(f.dir / "deno"), deno_program);
  EXPECT_EQ(read_file(f.dir / "yt-dlp"), ytdlp_program);
  for (const char* tool : {"ffmpeg", "deno", "yt-dlp"}) {
    EXPECT_EQ(fs::status(f.dir / tool).permissions(), fs::perms(0755)) << tool;
  }
  // The file must match pins_text byte for byte, since a later call decides from this text whether
  // the set is current.
  EXPECT_EQ(read_file(f.dir / ".pins"), pins_text(f.tools));
  EXPECT_EQ(read_file(f.dir / "cacert.pem"), cacert_pem());

  // The inode reveals a file replaced by a rename, and the modification time one rewritten in
  // place. Comparing content would notice neither, because the same bytes would be written again.
  struct stat before[5], after[5];
  for (std::size_t i = 0; i < 5; ++i) ASSERT_EQ(::stat((f.dir / installed_entries[i]).c_str(), &before[i]), 0);
  auto again = f.ensure();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->dir, paths->dir);
  EXPECT_TRUE(f.server.take_requests().empty());
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_EQ(::stat((f.dir / installed_entries[i]).c_str(), &after[i]), 0);
    EXPECT_EQ(after[i].st_ino, before[i].st_ino) << installed_entries[i] << " was replaced";
    EXPECT_EQ(after[i].st_mtim.tv_nsec, before[i].st_mtim.tv_nsec) << installed_entries[i] << " was written";
    EXPECT_EQ(after[i].st_mtim.tv_sec, before[i].st_mtim.tv_sec) << installed_entries[i] << " was written";
  }
}

// Content is not hashed again on a later call: a changed yt-dlp stays as it is while .pins still
// matches. A link counts when it leads to a regular file, and a dangling one doesn't. A missing or
// altered cacert.pem is put right without a download.
TEST(HttpsEnsureTools, JudgesCurrentOnlyByPinsAndThreeRegularFiles) {
  struct Case {
    std::string name;
    // Gets the exact pins text of the fixture's set, so a case can spoil it by a single character.
    // The comparison is strict: one added blank or line feed means another set.
    std::function<void(const fs::path& dir, const std::string& pins)> change;
    bool downloads;
    std::optional<std::string> ytdlp_after;  // when not the pinned content
  };
  const std::vector<Case> cases = {
      {"cacert.pem deleted", [](auto& dir, auto&) { fs::remove(dir / "cacert.pem"); }, false, std::nullopt},
      {"cacert.pem with one byte changed",
       [](auto& dir, auto&) {
         std::string bundle = read_file(dir / "cacert.pem");
         // Flipping one bit keeps the length, so a check that looked at the bundle's size alone
         // would miss the change.
         bundle[100] ^= 1;
         write_file(dir / "cacert.pem", bundle);
       },
       false, std::nullopt},
      {"cacert.pem with a final blank line", [](auto& dir, auto&) { write_file(dir / "cacert.pem", cacert_pem() + "\n"); },
       false, std::nullopt},
      {"yt-dlp changed in place, as its self-update does",
       [](auto& dir, auto&) { write_file(dir / "yt-dlp", "updated yt-dlp"); }, false, "updated yt-dlp"},
      {"ffmpeg a link to a regular file",
       [](auto& dir, auto&) {
         // The real file is kept under another name, so reading through the link still gives the
         // pinned content and the common checks below hold for this case too.
         fs::rename(dir / "ffmpeg", dir / "ffmpeg-real");
         fs::create_symlink("ffmpeg-real", dir / "ffmpeg");
       },
       false, std::nullopt},
      {".pins with a final line feed", [](auto& dir, auto& pins) { write_file(dir / ".pins", pins + "\n"); }, true, std::nullopt},
      {".pins with a leading blank", [](auto& dir, auto& pins) { write_file(dir / ".pins", " " + pins); }, true, std::nullopt},
      {".pins of another set",
       [](auto& dir, auto&) { write_file(dir / ".pins", std::string(64, 'a') + "\n" + std::string(64, 'b')); }, true, std::nullopt},
      {".pins empty", [](auto& dir, auto&) { write_file(dir / ".pins", ""); }, true, std::nullopt},
      {".pins deleted", [](auto& dir, auto&) { fs::remove(dir / ".pins"); }, true, std::nullopt},
      {"deno deleted", [](auto& dir, auto&) { fs::remove(dir / "deno"); }, true, std::nullopt},
      {"yt-dlp a dangling link",
       [](auto& dir, auto&) {
         fs::remove(dir / "yt-dlp");
         // The link has a name in the directory but leads to no file, so a test for the name alone
         // would wrongly find yt-dlp installed.
         fs::create_symlink("nowhere", dir / "yt-dlp");
       },
       true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    ASSERT_TRUE(f.ensure());
    // Drops the three requests of the first installation, which would otherwise be counted against
    // the call under test.
    f.server.take_requests();
    c.change(f.dir, pins_text(f.tools));

    auto paths = f.ensure();
    ASSERT_TRUE(paths) << paths.error();
    // It is all three downloads or none. With deno alone missing, ffmpeg and yt-dlp are fetched
    // again as well, because currency is judged for the set as a whole.
    EXPECT_EQ(f.server.take_requests(), c.downloads ? all_downloads : std::vector<std::string>{});
    EXPECT_EQ(read_file(f.dir / "cacert.pem"), cacert_pem());
    EXPECT_EQ(read_file(f.dir / ".pins"), pins_text(f.tools));
    EXPECT_EQ(read_file(f.dir / "ffmpeg"), ffmpeg_program);
    EXPECT_EQ(read_file(f.dir / "deno"), deno_program);
    EXPECT_EQ(read_file(f.dir / "yt-dlp"), c.ytdlp_after.value_or(ytdlp_program));
  }
}

// Archive bytes with the first entry's compression method set to `method`
// in both its local header and the central directory.
std::string with_compression_method(std::string zip, std::uint16_t method) {
  // Takes the first match as the start of the first central record, so the member's data must not
  // happen to contain these four bytes. The local header is expected at offset 0, with nothing
  // before it.
  const std::size_t central = zip.find("PK\x01\x02");
  // ZIP fields are little-endian: method 97 is 0x0061, so byte 8 becomes 0x61 and byte 9 becomes
  // 0. The central record holds the field two bytes further in, at 10 and 11.
  zip[8] = static_cast<char>(method & 0xff);
  zip[9] = static_cast<char>(method >> 8);
  zip[central + 10] = static_cast<char>(method & 0xff);
  zip[central + 11] = static_cast<char>(method >> 8);
  return zip;
}

// Archive bytes with the first entry's 32-bit field at `local_offset` in its
// local header (and 2 bytes further in the central directory) set to `value`:
// 14 is the CRC-32, 22 the uncompressed size.
std::string with_stated(std::string zip, std::size_t local_offset, std::uint32_t value) {
  const std::size_t central = zip.find("PK\x01\x02");
  // With local_offset 14 the positions are 14 and central + 16; with 22 they are 22 and central +
  // 24. Changing both keeps the two records in agreement, so the failure comes from comparing them
  // with the data and not with each other.
  for (std::size_t at : {local_offset, central + local_offset + 2}) {
    // Writes the lowest byte first: 0x1234abcd goes in as cd, ab, 34, 12.
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  return zip;
}

// The member must be stored uncompressed, or its content can't be found in the archive. In
// ffmpeg_program the middle byte is one of the filler letters, so 'f' (0x66) turns into 'F'
// (0x46); lengths and headers stay right and the CRC-32 alone disagrees.
std::string with_byte_flipped_in(std::string zip, const std::string& stored_content) {
  zip[zip.find(stored_content) + stored_content.size() / 2] ^= 0x20;
  return zip;
}

// Tools are fetched and placed one after another, so a failure at deno leaves the new ffmpeg
// beside the old deno and old yt-dlp. Because .pins still holds the old text, such a mixed
// directory doesn't count as current and the next call makes a whole pass.
TEST(HttpsEnsureTools, ReportsEachFailureAndKeepsWhatItHadInstalled) {
  const std::string new_ffmpeg = ffmpeg_program, new_deno = deno_program, new_ytdlp = ytdlp_program;
  const std::string old_ffmpeg = "old ffmpeg", old_deno = "old deno", old_ytdlp = "old yt-dlp";
  using Files = std::map<std::string, std::optional<std::string>>;  // nullopt: no such regular file
  struct Case {
    std::string name;
    std::function<void(InstallFixture&)> arrange;
    // A function and not a string, since the server's address is known only once the case's own
    // fixture exists.
    std::function<std::string(InstallFixture&)> message;
    std::vector<std::string> requests;
    // These names also widen the list of entries that may be visible afterwards, which is how a
    // leftover yt-dlp.part is accepted in the one case that expects it.
    Files files;  // checked besides ".pins" == "old pins"
    bool message_is_prefix = false;  // the message starts with it
    std::string message_ending = "";
  };
  // Errors found while opening a member carry the tool's name in front, as in "deno: " for a
  // missing member. Errors met while reading its bytes, such as a bad CRC-32, and an archive that
  // can't be opened at all come without it.
  const std::vector<Case> cases = {
      {"deno answered with 404", [](auto& f) { f.server.serve("/deno.zip", "gone", 404); },
       [](auto& f) {
         return "Couldn't download the video tools (HTTP status client error (404 Not Found) for url (" +
                f.server.url("/deno.zip") + ")). Check your connection and try again.";
       },
       {"/ffmpeg.zip", "/deno.zip"},
       {{"ffmpeg", new_ffmpeg}, {"deno", old_deno}, {"deno.part", std::nullopt}, {"yt-dlp", old_ytdlp}}},
      {"ffmpeg answered with 503", [](auto& f) { f.server.serve("/ffmpeg.zip", "", 503); },
       [](auto& f) {
         return "Couldn't download the video tools (HTTP status server error (503 Service Unavailable) for url (" +
                f.server.url("/ffmpeg.zip") + ")). Check your connection and try again.";
       },
       {"/ffmpeg.zip"},
       {{"ffmpeg", old_ffmpeg}, {"deno", old_deno}, {"yt-dlp", old_ytdlp}}},
      {"deno's bytes differ from the pinned file",
       [](auto& f) { f.server.serve("/deno.zip", test::make_zip({{"deno", "another deno"}})); },
       [](auto& f) { return "A video tool download didn't match its checksum (" + f.server.url("/deno.zip") + ")."; },
       {"/ffmpeg.zip", "/deno.zip"},
       {{"ffmpeg", new_ffmpeg}, {"deno", old_deno}, {"deno.part", std::nullopt}, {"yt-dlp", old_ytdlp}}},
      {"yt-dlp answered 200 with an empty body", [](auto& f) { f.server.serve("/yt-dlp_linux", ""); },
       [](auto& f) {
         // An empty body is a complete answer as far as HTTP goes, so it is the digest and not the
         // transfer that catches it.
         return "A video tool download didn't match its checksum (" + f.server.url("/yt-dlp_linux") + ").";
       },
       all_downloads,
       {{"ffmpeg", new_ffmpeg}, {"deno", new_deno}, {"yt-dlp", old_ytdlp}, {"yt-dlp.part", std::nullopt}}},
      {"ffmpeg's archive isn't a ZIP archive",
       [](auto& f) {
         f.files.ffmpeg_zip = "this is not a zip archive";
         f.serve();
       },
       [](auto&) { return test::zip_error_text(ZIP_ER_NOZIP); },
       {"/ffmpeg.zip"},
       {{"ffmpeg", old_ffmpeg}, {"ffmpeg.part", std::nullopt}}},
      {"deno's archive holds no member named exactly deno",
       [](auto& f) {
         // Near misses: one inside a directory, one differing in case, and one that is a directory
         // entry. Matching by base name, ignoring case or dropping the slash would each accept one
         // of them.
         f.files.deno_zip = test::make_zip({{"bin/deno", deno_program}, {"Deno", deno_program}, {"deno/", ""}});
         f.serve();
       },
       [](auto&) { return "deno: " + test::zip_error_text(ZIP_ER_NOENT); },
       {"/ffmpeg.zip", "/deno.zip"},
       {{"ffmpeg", new_ffmpeg}, {"deno", old_deno}}},
      {"deno's member is encrypted",
       [](auto& f) {
         f.files.deno_zip = test::make_zip({{"deno", deno_program, true, true}});
         f.serve();
       },
       [](auto&) { return "deno: " + test::zip_error_text(ZIP_ER_NOPASSWD); },
       {"/ffmpeg.zip", "/deno.zip"},
       {{"ffmpeg", new_ffmpeg}, {"deno", old_deno}}},
      {"ffmpeg's member uses an unknown compression method",
       [](auto& f) {
         f.files.ffmpeg_zip = with_compression_method(test::make_zip({{"ffmpeg", ffmpeg_program}}), 97);
         f.serve();
       },
       [](auto&) { return "ffmpeg: " + test::zip_error_text(ZIP_ER_COMPNOTSUPP); },
       {"/ffmpeg.zip"},
       {{"ffmpeg", old_ffmpeg}}},
      {"ffmpeg's local header gives a name length past the end of the archive",
       [](auto& f) {
         f.files.ffmpeg_zip = test::make_zip({{"ffmpeg", ffmpeg_program}});
         // Bytes 26 and 27 of the local header hold the name's length, which becomes 65535, more
         // than the whole archive. The central directory is left alone, so the archive opens and
         // the member is found; the failure comes when its data is located through the local
         // header.
         f.files.ffmpeg_zip[26] = f.files.ffmpeg_zip[27] = '\xff';
         f.serve();
       },
       [](auto&) { return "ffmpeg: " + test::zip_error_text(ZIP_ER_INVAL); },
       {"/ffmpeg.zip"},
       {{"ffmpeg", old_ffmpeg}, {"ffmpeg.part", std::nullopt}}},
      {"ffmpeg's member fails its CRC-32 check",
       [](auto& f) {
         f.files.ffmpeg_zip = with_byte_flipped_in(test::make_zip({{"ffmpeg", ffmpeg_program, false}}), ffmpeg_program);
         f.serve();
       },
       [](auto&) { return test::zip_error_text(ZIP_ER_CRC); },
       {"/ffmpeg.zip"},
       {{"ffmpeg", old_ffmpeg}, {"ffmpeg.part", std::nullopt}}},
      // libzip reads a member with no compressed bytes as empty, checking
      // nothing: what its entry states must then be checked by the reader.
      {"ffmpeg's member holds no bytes but states the CRC-32 of some",
       [](auto& f) {
         // The CRC-32 of no bytes is 0, so any other stated value contradicts the empty content.
         f.files.ffmpeg_zip = with_stated(test::make_zip({{"ffmpeg", "", false}}), 14, 0x1234abcd);
         f.serve();
       },
       [](auto&) { return test::zip_error_text(ZIP_ER_CRC); },
       {"/ffmpeg.zip"},
       {{"ffmpeg", old_ffmpeg}, {"ffmpeg.part", std::nullopt}}},
      {"ffmpeg's member holds no bytes but states a size",
       [](auto& f) {
         // States 100 bytes where reading gives 0. The CRC-32 is still right for empty content, so
         // the size is what must be compared here.
         f.files.ffmpeg_zip = with_stated(test::make_zip({{"ffmpeg", "", false}}), 22, 100);
         f.serve();
       },
       [](auto&) { return test::zip_error_text(ZIP_ER_INCONS); },
       {"/ffmpeg.zip"},
       {{"ffmpeg", old_ffmpeg}, {"ffmpeg.part", std::nullopt}}},
      {"yt-dlp is a directory",
       [](auto& f) {
         // A regular file can't be renamed over a directory. The download and the part file are
         // finished by then, so yt-dlp.part stays behind with the new content.
         fs::remove(f.dir / "yt-dlp");
         fs::create_directory(f.dir / "yt-dlp");
         write_file(f.dir / "yt-dlp" / "inside", "x");
       },
       [](auto&) { return std::string("Is a directory (os error 21)"); },
       all_downloads,
       {{"ffmpeg", new_ffmpeg}, {"deno", new_deno}, {"yt-dlp", std::nullopt}, {"yt-dlp.part", new_ytdlp}}},
      {"nothing listens at the download address",
       [](auto& f) {
         // Changes the first tool, ffmpeg, directly in the set. Calling serve() afterwards would
         // rebuild `tools` and undo this. The server sees no request, and the pass stops before
         // deno.
         f.tools[0].download_url = "https://127.0.0.1:1/ffmpeg.zip";
       },
       [](auto&) { return std::string("Couldn't download the video tools (error sending request for url (https://127.0.0.1:1/ffmpeg.zip)"); },
       {},
       {{"ffmpeg", old_ffmpeg}},
       true,
       "). Check your connection and try again."},
      {"deno's body ends early",
       [](auto& f) { f.server.serve_cut_short("/deno.zip", f.files.deno_zip.substr(0, 1000), f.files.deno_zip.size()); },
       [](auto& f) { return "request or response body error for url (" + f.server.url("/deno.zip") + ")"; },
       {"/ffmpeg.zip", "/deno.zip"},
       {{"ffmpeg", new_ffmpeg}, {"deno", old_deno}, {"deno.part", std::nullopt}},
       true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    // Must come before arrange, because the case with a directory named yt-dlp first removes the
    // old file of that name.
    f.old_install();
    c.arrange(f);
    auto result = f.ensure();
    ASSERT_FALSE(result);
    const std::string expected = c.message(f);
    if (c.message_is_prefix) {
      // The client's text may add a detail after the address.
      EXPECT_TRUE(result.error().starts_with(expected)) << result.error();
      EXPECT_TRUE(result.error().ends_with(c.message_ending)) << result.error();
    } else {
      EXPECT_EQ(result.error(), expected);
    }
    // The list ends with the tool that failed, which shows that nothing more was fetched after the
    // error.
    EXPECT_EQ(f.server.take_requests(), c.requests);
    EXPECT_EQ(read_file(f.dir / ".pins"), "old pins") << ".pins is written only after the last tool";
    for (const auto& [name, content] : c.files) EXPECT_EQ(content_of(f.dir / name), content) << name;
    // Nothing else is visible: what was being received or extracted stayed
    // out of sight.
    for (const auto& name : test::list_dir(f.dir)) {
      // Staged names, and part files that the case doesn't list, fail here. Those listed with
      // nullopt were already checked for absence above.
      EXPECT_TRUE(std::ranges::count(installed_entries, name) == 1 || c.files.contains(name)) << name;
    }
    // This holds even when the very first download fails, so the certificate bundle doesn't depend
    // on any tool having arrived.
    EXPECT_EQ(read_file(f.dir / "cacert.pem"), cacert_pem());
  }
}

// The descriptors of this process that stand for unnamed files in `dir`
// (O_TMPFILE files read "/dir/#<inode> (deleted)"), with their sizes.
std::vector<std::uintmax_t> unnamed_files_in(const fs::path& dir) {
  // Works from the descriptors of this process because an unnamed file appears in no directory
  // listing. It can therefore see files of a pass running in this process, but not those of
  // another.
  std::vector<std::uintmax_t> sizes;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    // Other threads open and close descriptors during the walk, so one may be gone before its link
    // is read; it is skipped and not treated as a failure.
    if (error || !target.starts_with(dir.string() + "/#") || !target.ends_with(" (deleted)")) continue;
    struct stat status;
    // Goes through the /proc entry, which leads to the open file itself. The link's text ends in "
    // (deleted)" and names nothing that could be looked up.
    if (::stat(entry.path().c_str(), &status) == 0) sizes.push_back(static_cast<std::uintmax_t>(status.st_size));
  }
  return sizes;
}

TEST(HttpsEnsureTools, WritesADownloadWhileReceivingIntoAFileNobodySeesUntilItIsPlaced) {
  InstallFixture f;
  f.old_install();
  // The server stops after exactly this many bytes, so the size on disk can be compared for
  // equality and not just for being greater than zero.
  const std::size_t half = f.files.deno_zip.size() / 2;
  f.server.serve_stalled("/deno.zip", f.files.deno_zip, half);
  // Runs on the executor's own threads, which leaves this thread free to watch the disk while the
  // download is held.
  auto pass = asio::co_spawn(test::test_executor(), ensure_tools_with(f.app, f.tools), asio::use_future);

  // While deno's body is held at its middle, its first half already lies on
  // disk, in the tools directory, unnamed.
  std::vector<std::uintmax_t> unnamed;
  // Polls for up to 30 seconds, 3000 rounds of 10 ms. Leaving on an exact match keeps a good run
  // short, and the check after the loop prints the sizes last seen when the time runs out.
  for (int i = 0; i < 3000; ++i) {
    unnamed = unnamed_files_in(f.dir);
    // A single unnamed file is expected because ffmpeg is done by now and its received archive
    // should have been closed. Waiting for that here avoids failing on a descriptor that is just
    // being let go.
    if (unnamed.size() == 1 && unnamed[0] == half) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(unnamed, std::vector<std::uintmax_t>{half});
  EXPECT_EQ(test::list_dir(f.dir), installed_entries);
  EXPECT_EQ(read_file(f.dir / "deno"), "old deno");

  f.server.release_stalls();
  auto paths = pass.get();
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(read_file(f.dir / "deno"), deno_program);
  EXPECT_EQ(test::list_dir(f.dir), installed_entries);
  // The transfer's thread lets go of the received archive just after the
  // pass has its answer; then no unnamed file stays open.
  for (int i = 0; i < 300 && !unnamed_files_in(f.dir).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(unnamed_files_in(f.dir).empty());
}

// The directory comes before the network: neither case may reach the server, since there would be
// nowhere to put what it sends.
TEST(HttpsEnsureTools, FailsWithoutDownloadingWhenTheDirectoryCantBeHad) {
  struct Case {
    std::string name;
    std::function<AppHandle(const fs::path& home)> app;
    std::function<std::string(const fs::path& home)> message;
  };
  // The expected text without a home is taken from app_data_dir itself, so the test checks that
  // its error is passed on unchanged and doesn't fix the wording.
  const std::vector<Case> cases = {
      {"no home directory", [](auto&) { return test::make_app({}); },
       [](auto&) { return app_data_dir(*test::make_app({}).paths).error(); }},
      {"the data directory is a file",
       [](auto& home) {
         // The parent is a real directory and the app's own directory is a regular file, so
         // creating "tools" beneath it fails with ENOTDIR.
         fs::create_directories(home / "data");
         write_file(home / "data" / "example.vorn.desktop", "a file");
         return test::make_app_in(home);
       },
       [](auto&) { return os_error_text(ENOTDIR); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir home;
    test::ToolServer server;
    const test::ToolFiles files = good_files();
    const auto tools = test::tool_set_for(server, files);
    auto result = test::run_task(ensure_tools_with(c.app(home.path()), tools));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message(home.path()));
    EXPECT_TRUE(server.take_requests().empty());
  }
}

TEST(HttpsEnsureTools, ReportsAPinsFileThatCantBeWrittenAfterInstallingAll) {
  InstallFixture f;
  // A directory in place of .pins can't be read as the pinned text, so a full pass runs, and the
  // write at its end then fails. The call reports an error although the three tools are already in
  // place.
  fs::create_directories(f.dir / ".pins");
  auto result = f.ensure();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
  EXPECT_EQ(f.server.take_requests(), all_downloads);
  EXPECT_EQ(read_file(f.dir / "ffmpeg"), ffmpeg_program);
  EXPECT_EQ(read_file(f.dir / "deno"), deno_program);
  EXPECT_EQ(read_file(f.dir / "yt-dlp"), ytdlp_program);
}

TEST(HttpsEnsureTools, TwoCallsTogetherOnAnEmptyDirectoryMakeOnePass) {
  InstallFixture f;
  auto first = asio::co_spawn(test::test_executor(), ensure_tools_with(f.app, f.tools), asio::use_future);
  // Two independent passes would make six requests. Three show that the later call waited for the
  // earlier one, looked at the directory again and found it current.
  auto second = asio::co_spawn(test::test_executor(), ensure_tools_with(f.app, f.tools), asio::use_future);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->dir, b->dir);
  EXPECT_EQ(f.server.take_requests(), all_downloads);
  EXPECT_EQ(test::list_dir(f.dir), installed_entries);
}

TEST(HttpsEnsureTools, AnAbandonedCallLetsTheNextOneIn) {
  InstallFixture f;
  f.server.hold(true);
  // The limit of 300 ms ends the call in the middle of its first download, while it holds the lock
  // on the directory.
  auto abandoned = test::run_task(with_timeout(ensure_tools_with(f.app, f.tools), std::chrono::milliseconds(300)));
  EXPECT_FALSE(abandoned) << "the download was held, so the call can't have finished";
  f.server.hold(false);
  // A lock left taken would make this wait forever; the limit only keeps a
  // failing test from hanging.
  auto next = test::run_task(with_timeout(ensure_tools_with(f.app, f.tools), std::chrono::seconds(300)));
  // Two results are nested: the outer one says whether the time limit was kept, the inner one
  // whether the installation succeeded.
  ASSERT_TRUE(next) << "the lock stayed taken";
  ASSERT_TRUE(*next) << next->error();
  EXPECT_EQ(read_file(f.dir / ".pins"), pins_text(f.tools));
}

// The names in `dir` of files staged under a private name.
std::vector<std::string> staged_names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const std::string& name : test::list_dir(dir)) {
    if (name.starts_with(".vorn-staged-")) names.push_back(name);
  }
  return names;
}

TEST(HttpsEnsureTools, APassRemovesStagedFilesThatNoLivingOwnerHolds) {
  InstallFixture f;
  f.old_install();
  // Both names have the form of a staged file, so nothing but the lock on the second can tell them
  // apart.
  const std::string stale = ".vorn-staged-0123456789abcdef", in_use = ".vorn-staged-fedcba9876543210";
  write_file(f.dir / stale, "left by a killed pass");
  write_file(f.dir / in_use, "still being written");
  // A lock taken with flock belongs to the open file and not to the process, so the pass conflicts
  // with it even though it runs in the same process. `owner` must stay open until the checks are
  // done, or the file would count as abandoned.
  const UniqueFd owner(::open((f.dir / in_use).c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(owner);
  ASSERT_EQ(::flock(owner.get(), LOCK_EX | LOCK_NB), 0);

  auto paths = f.ensure();
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(staged_names_in(f.dir), std::vector<std::string>{in_use});
  EXPECT_EQ(read_file(f.dir / in_use), "still being written");
}

// --- several processes on one tools directory -------------------------------

TEST(ToolsDirLock, FallsBackToALockFileUnderTheRuntimeDirectory) {
  test::ScratchDir runtime;
  // Answers for XDG_RUNTIME_DIR and reports every other variable as unset, so the real environment
  // has no influence on the result.
  const auto with_runtime_dir = [](std::optional<std::string> value) {
    return PathResolver{"example.vorn.desktop", [value](const std::string& name) -> std::optional<std::string> {
                          return name == "XDG_RUNTIME_DIR" ? value : std::nullopt;
                        }};
  };
  EXPECT_EQ(runtime_lock_file(with_runtime_dir(std::nullopt), "/home/u/tools"), std::nullopt);
  EXPECT_EQ(runtime_lock_file(with_runtime_dir("relative/dir"), "/home/u/tools"), std::nullopt);
  const auto file = runtime_lock_file(with_runtime_dir(runtime.path().string()), "/home/u/tools");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), runtime.path());
  // The name carries the first 16 hex digits of the directory path's digest, so it stays short and
  // free of slashes while different tools directories get different lock files.
  EXPECT_EQ(file->filename(), "example.vorn.desktop.tools-" + sha256_hex("/home/u/tools").substr(0, 16) + ".lock");
  EXPECT_NE(runtime_lock_file(with_runtime_dir(runtime.path().string()), "/home/v/tools"), file);

  // A directory that can't be locked (here: that can't even be opened)
  // leaves the work to the fallback file, which keeps a second holder out
  // until the first lets go.
  const fs::path unlockable = runtime.path() / "no such directory";
  auto first = test::run_task(lock_tools_dir(unlockable, file));
  ASSERT_TRUE(first.held());
  auto second = asio::co_spawn(test::test_executor(), lock_tools_dir(unlockable, file), asio::use_future);
  // A timeout is the wanted outcome: the second request must still be waiting after 300 ms, while
  // the first holds the fallback file.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Assigning an empty lock lets go of the held one, after which the waiting request can finish.
  first = ToolsDirLock();
  EXPECT_TRUE(second.get().held());
  EXPECT_FALSE(test::run_task(lock_tools_dir(unlockable, std::nullopt)).held()) << "nothing to lock: the pass runs unlocked";
}

// The pinned set of `files` served under `prefix` ("/a/ffmpeg.zip", …), so
// that the server can tell which process asked. Digests don't depend on the
// address, so every prefix pins the same set.
std::vector<ToolSpec> tools_under(test::ToolServer& server, const test::ToolFiles& files, const std::string& prefix) {
  auto tools = test::tool_set_for(server, files);
  for (ToolSpec& tool : tools) {
    // Cuts the server's base address off, leaving a path such as "/ffmpeg.zip"; with prefix "/a"
    // the new address ends in "/a/ffmpeg.zip".
    const std::string path = tool.download_url.substr(server.url("").size());
    tool.download_url = server.url(prefix + path);
  }
  return tools;
}

// Offers the paths that tools_under asks for. A prefix needs both: without this the server would
// have no files to give for its addresses.
void serve_under(test::ToolServer& server, const test::ToolFiles& files, const std::string& prefix) {
  server.serve(prefix + "/ffmpeg.zip", files.ffmpeg_zip);
  server.serve(prefix + "/deno.zip", files.deno_zip);
  server.serve(prefix + "/yt-dlp_linux", files.ytdlp);
}

// The environment through which a test hands its work to an installer
// process.
constexpr const char* installer_home_variable = "VORN_TEST_INSTALLER_HOME";
// Addresses and digests travel as lists separated by single blanks, both in the order ffmpeg,
// deno, yt-dlp, so that equal positions belong to the same tool.
constexpr const char* installer_urls_variable = "VORN_TEST_INSTALLER_URLS";
constexpr const char* installer_digests_variable = "VORN_TEST_INSTALLER_DIGESTS";
constexpr const char* installer_result_variable = "VORN_TEST_INSTALLER_RESULT";

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "a b c" gives three parts, the last one added after the loop. Empty text gives one empty part
  // and two blanks in a row give an empty part between them, so a malformed list fails the size
  // checks in the installer's body.
  for (std::size_t end; (end = text.find(' ', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Not a test of its own: the body of an installer process that another test
// starts. It runs ensure_tools once and writes "ok" or the message.
TEST(HttpsInstallerProcess, RunsEnsureToolsForAnotherTest) {
  // In an ordinary run the variable is unset and the body is skipped, so running the whole program
  // doesn't start an installation here.
  const char* home = std::getenv(installer_home_variable);
  if (!home) GTEST_SKIP() << "runs only as a process that another test starts";
  const auto urls = split(std::getenv(installer_urls_variable));
  const auto digests = split(std::getenv(installer_digests_variable));
  ASSERT_EQ(urls.size(), 3u);
  ASSERT_EQ(digests.size(), 3u);
  // Rebuilds the set that the starting test described. It must give the same pins_text as
  // tool_set_for, because that test compares the .pins file with it.
  const std::vector<ToolSpec> tools = {
      {"ffmpeg", "9.1", urls[0], digests[0], {{"ffmpeg", "ffmpeg"}}, ""},
      {"deno", "2.9.8", urls[1], digests[1], {{"deno", "deno"}}, ""},
      {"yt-dlp", "2026.11.23", urls[2], digests[2], {}, "yt-dlp"}};
  auto result = test::run_task(ensure_tools_with(test::make_app_in(home), tools));
  // The outcome goes through a file because the starting test sends this process's standard output
  // to /dev/null.
  write_file(std::getenv(installer_result_variable), result ? "ok" : result.error());
}

// Another process calling ensure_tools on the same home: this test program
// again, running only the test above.
class InstallerProcess {
 public:
  // `wrapper` (say a tracer and its options) runs the process when given.
  InstallerProcess(const fs::path& home, const std::vector<ToolSpec>& tools, fs::path result,
                   std::vector<std::string> wrapper = {})
      : result_(std::move(result)) {
    std::string urls, digests;
    for (const ToolSpec& tool : tools) {
      urls += (urls.empty() ? "" : " ") + tool.download_url;
      digests += (digests.empty() ? "" : " ") + tool.sha256;
    }
    std::vector<std::string> env = {std::string(installer_home_variable) + "=" + home.string(),
                                    std::string(installer_urls_variable) + "=" + urls,
                                    std::string(installer_digests_variable) + "=" + digests,
                                    std::string(installer_result_variable) + "=" + result_.string()};
    // Passes the rest of the environment on, so that settings made by the sandbox hold in the new
    // process as well.
    for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
    std::vector<char*> envp;
    // Pointers are taken only after `env` is complete. Adding another string could move the
    // earlier ones and leave the pointers dangling.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> command = std::move(wrapper);
    // Resolved here, in the test itself. Handed on unresolved, the link would mean whichever
    // program follows it, which under a wrapper is the wrapper.
    command.push_back(fs::read_symlink("/proc/self/exe").string());
    command.push_back("--gtest_filter=HttpsInstallerProcess.*");
    std::vector<char*> argv;
    for (auto& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Keeps the inner test run's report out of this program's own output. Standard error is still
    // shared, so serious trouble remains visible.
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Searches PATH, which lets a wrapper be given by its bare name. The call returns an error
    // number directly and doesn't report through errno; any failure leaves pid_ at -1, which
    // started() reports.
    if (posix_spawnp(&pid_, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
  }
  ~InstallerProcess() {
    // When a failed ASSERT leaves the test early, this ends the installer before it can go on
    // working in a scratch directory that is being removed.
    if (pid_ > 0) kill();
  }
  InstallerProcess(const InstallerProcess&) = delete;
  InstallerProcess& operator=(const InstallerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Forgetting the number keeps the destructor and outcome() from signalling or waiting for a
    // process that has already been collected. The wait just before means that the process is
    // gone, with its descriptors closed, when this method returns.
    pid_ = -1;
  }
  // Waits for the process to end; its result, or "" when it wrote none.
  std::string outcome() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    // A second call doesn't wait again and just reads the file. An installer killed before it
    // wrote its result gives "", which no caller can mistake for "ok".
    pid_ = -1;
    std::error_code error;
    return fs::exists(result_, error) ? read_file(result_) : "";
  }

 private:
  pid_t pid_ = -1;
  fs::path result_;
};

// Collects the server's requests while waiting for one of them.
struct RequestLog {
  test::ToolServer& server;
  std::vector<std::string> seen;
  void update() {
    // The server forgets what it has handed out, so requests are kept here; calling take_requests
    // elsewhere would hide some of them from this log.
    for (auto& request : server.take_requests()) seen.push_back(std::move(request));
  }
  bool wait_for(const std::string& path) {
    // Gives up after about 30 seconds. The log is updated before each look, so a request made
    // before the call is found as well.
    for (int i = 0; i < 3000; ++i) {
      update();
      if (std::find(seen.begin(), seen.end(), path) != seen.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<std::string> under(const std::string& prefix) const {
    std::vector<std::string> matching;
    for (const auto& path : seen) {
      // Asking for "/a" turns "/a/deno.zip" into "/deno.zip", ready to compare with all_downloads.
      // The added slash keeps a longer prefix such as "/ab" from matching.
      if (path.starts_with(prefix + "/")) matching.push_back(path.substr(prefix.size()));
    }
    return matching;
  }
};

// Sizeable, poorly compressible tools, so that a pass takes a while and a
// kill lands in the middle of its writes.
test::ToolFiles large_files() {
  // The fixed seed gives the same bytes in each run, so a failure doesn't depend on the content
  // drawn. The generator is shared by the three calls of `noise`, which makes the tools differ
  // from one another.
  std::mt19937 random(11);
  auto noise = [&random](std::size_t size) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
  };
  return {.ffmpeg_zip = test::make_zip({{"ffmpeg", "#!/bin/sh\n" + noise(3'000'000)}}),
          .deno_zip = test::make_zip({{"deno", "#!/bin/sh\n" + noise(4'000'000)}}),
          .ytdlp = "#!/bin/sh\n" + noise(2'000'000)};
}

// Each installed tool holds exactly its pinned content, or .pins says that
// the tools are not current.
void expect_whole_tools_or_not_current(const fs::path& dir, const test::ToolFiles& files, const std::string& pins) {
  const auto pins_now = content_of(dir / ".pins");
  // When .pins is absent or differs, there is nothing more to check: mixed or missing tools are
  // allowed, because the next call will install them again.
  if (pins_now != pins) return;
  // Reads the expected bytes with libzip directly, not with the installer's own extraction, so an
  // error there can't confirm itself.
  auto member = [](const std::string& zip, const std::string& name) {
    test::ScratchDir scratch;
    write_file(scratch.path() / "a.zip", zip);
    int error = 0;
    zip_t* archive = zip_open((scratch.path() / "a.zip").c_str(), ZIP_RDONLY, &error);
    zip_stat_t stat;
    zip_stat(archive, name.c_str(), 0, &stat);
    std::string content(stat.size, '\0');
    zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
    zip_fread(file, content.data(), content.size());
    zip_fclose(file);
    // Closes the archive without writing anything back, which is enough after reading.
    zip_discard(archive);
    return content;
  };
  EXPECT_EQ(content_of(dir / "ffmpeg"), member(files.ffmpeg_zip, "ffmpeg")) << "a torn ffmpeg counts as current";
  EXPECT_EQ(content_of(dir / "deno"), member(files.deno_zip, "deno")) << "a torn deno counts as current";
  EXPECT_EQ(content_of(dir / "yt-dlp"), files.ytdlp) << "a torn yt-dlp counts as current";
}

TEST(HttpsEnsureToolsAcrossProcesses, AProcessWaitsForAnothersPassAndThenDownloadsOnlyWhatIsStillNeeded) {
  struct Case {
    std::string name;
    bool kill_the_first;
    std::vector<std::string> second_downloads;
  };
  const std::vector<Case> cases = {
      {"the first pass completes: the waiter finds the tools current", false, {}},
      {"the first process is killed in the middle of writing deno: the waiter makes a whole pass", true,
       {"/ffmpeg.zip", "/deno.zip", "/yt-dlp_linux"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir home;
    const fs::path dir = home.path() / "data" / "example.vorn.desktop" / "tools";
    test::ToolServer server;
    const test::ToolFiles files = large_files();
    serve_under(server, files, "/a");
    serve_under(server, files, "/b");
    // Stops the first process at a known point: ffmpeg is placed and deno is half received, while
    // the lock on the directory is held. The paths under "/b" are not held, so the second process
    // has only the lock to wait for.
    server.serve_stalled("/a/deno.zip", files.deno_zip, files.deno_zip.size() / 2);
    RequestLog log{server};

    InstallerProcess first(home.path(), tools_under(server, files, "/a"), home.path() / "first.result");
    ASSERT_TRUE(first.started());
    // The second process must not start earlier, or it could take the lock first and the roles
    // would be swapped.
    ASSERT_TRUE(log.wait_for("/a/deno.zip"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // half of deno arrives meanwhile
    InstallerProcess second(home.path(), tools_under(server, files, "/b"), home.path() / "second.result");
    ASSERT_TRUE(second.started());
    // Time for the second process to start and to ask for something if it weren't waiting.
    // Requests made within this half second are what the next check would catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    log.update();
    EXPECT_TRUE(log.under("/b").empty()) << "the second process started a pass of its own";

    if (c.kill_the_first) {
      // The killed process has no chance to release anything itself; the waiter can go on only if
      // the lock disappears together with its holder.
      first.kill();
    } else {
      server.release_stalls();
      EXPECT_EQ(first.outcome(), "ok");
    }
    EXPECT_EQ(second.outcome(), "ok");
    log.update();
    // After a kill ffmpeg is fetched again although the first process had already placed it, since
    // without matching .pins nothing in the directory is taken as good.
    EXPECT_EQ(log.under("/b"), c.second_downloads);
    EXPECT_EQ(read_file(dir / ".pins"), pins_text(test::tool_set_for(server, files)));
    expect_whole_tools_or_not_current(dir, files, pins_text(test::tool_set_for(server, files)));
    EXPECT_EQ(test::list_dir(dir), installed_entries);
  }
}

TEST(HttpsEnsureToolsAcrossProcesses, RacingProcessesOneKilledAtAnyMomentLeaveWholeToolsOrNotCurrent) {
  const test::ToolFiles files = large_files();
  // The delays spread the kill from before the installer has got going to well into its work, or
  // past its end on a fast machine. The checks below therefore have to hold whichever process gets
  // the lock first.
  for (int delay_ms : {0, 15, 40, 80, 150, 300}) {
    SCOPED_TRACE("killed after " + std::to_string(delay_ms) + " ms");
    test::ScratchDir home;
    const fs::path dir = home.path() / "data" / "example.vorn.desktop" / "tools";
    test::ToolServer server;
    serve_under(server, files, "/a");
    serve_under(server, files, "/b");
    const std::string pins = pins_text(test::tool_set_for(server, files));

    InstallerProcess killed(home.path(), tools_under(server, files, "/a"), home.path() / "killed.result");
    InstallerProcess survivor(home.path(), tools_under(server, files, "/b"), home.path() / "survivor.result");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    killed.kill();
    // Looks while the survivor may still be working. That is sound because .pins is written after
    // the last tool: once it matches, the tools it vouches for must already be whole.
    expect_whole_tools_or_not_current(dir, files, pins);
    EXPECT_EQ(survivor.outcome(), "ok");
    expect_whole_tools_or_not_current(dir, files, pins);
    EXPECT_EQ(read_file(dir / ".pins"), pins);

    RequestLog log{server};
    log.update();
    const auto survivor_downloads = log.under("/b");
    // None when the other process finished before it was killed, three otherwise. One or two would
    // mean that the survivor relied on tools from a pass that hadn't completed.
    EXPECT_TRUE(survivor_downloads.empty() || survivor_downloads == all_downloads)
        << "one pass installs all three tools or none";
  }
}

// Runs a program to its end; its exit status, or -1 when it couldn't start.
int run_program(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  // A program ended by a signal has no exit status and also gives -1, so callers see it as a
  // failure like one that didn't start.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// `source` seen again at `target` through bindfs: a FUSE file system, which
// has no unnamed (O_TMPFILE) files. Unmounted when dropped.
class BindfsMount {
 public:
  BindfsMount(const fs::path& source, const fs::path& target) : target_(target) {
    // access sets errno, which the message uses at once, before another call can change it.
    // Checking the device first gives a clearer reason than the exit status of bindfs would.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      unavailable_ = "/dev/fuse can't be opened: " + os_error_text(errno);
    } else if (const int status = run_program({"bindfs", source.string(), target.string()}); status != 0) {
      unavailable_ = status < 0 ? "bindfs isn't installed"
                                : "bindfs couldn't mount (exit status " + std::to_string(status) + ")";
    }
  }
  ~BindfsMount() {
    if (unavailable_) return;
    // A plain umount fails while something still uses the mount. The lazy form then detaches it
    // from the directory tree, so that the scratch directories can be removed.
    if (run_program({"umount", target_.string()}) != 0) run_program({"umount", "-l", target_.string()});
  }
  BindfsMount(const BindfsMount&) = delete;
  BindfsMount& operator=(const BindfsMount&) = delete;
  // Why there is no mount, if there is none.
  const std::optional<std::string>& unavailable() const { return unavailable_; }

 private:
  fs::path target_;
  std::optional<std::string> unavailable_;
};

TEST(HttpsEnsureToolsAcrossProcesses, APassKilledWhereFilesAreStagedByNameLeavesNothingAfterTheNextPass) {
  // Declared before the mount and so destroyed after it: the file system is unmounted before
  // either directory goes away.
  test::ScratchDir backing, home;
  const BindfsMount mount(backing.path(), home.path());
  if (mount.unavailable()) GTEST_SKIP() << "no FUSE file system to test on: " << *mount.unavailable();
  const fs::path dir = home.path() / "data" / "example.vorn.desktop" / "tools";
  fs::create_directories(dir);
  // Tries the very feature whose absence this test needs. If an unnamed file can be opened here, a
  // pass would use one and no staged name would appear to look at.
  if (UniqueFd unnamed(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)); unnamed) {
    GTEST_SKIP() << "this FUSE file system has unnamed files, so nothing is staged by name";
  }
  test::ToolServer server;
  const test::ToolFiles files = large_files();
  serve_under(server, files, "/a");
  serve_under(server, files, "/b");
  const std::size_t half = files.deno_zip.size() / 2;
  server.serve_stalled("/a/deno.zip", files.deno_zip, half);
  RequestLog log{server};

  // The result file is written to the backing directory directly and doesn't pass through the
  // mounted file system.
  InstallerProcess killed(home.path(), tools_under(server, files, "/a"), backing.path() / "killed.result");
  ASSERT_TRUE(killed.started());
  ASSERT_TRUE(log.wait_for("/a/deno.zip"));
  // Half of deno's archive lies in a staged file that its living owner
  // holds: a sweep leaves it alone.
  auto staged_half = [&] {
    // The size is asked for without throwing, because the file may vanish between the listing and
    // the question. Exactly one name is required, so leftovers of ffmpeg's download would fail
    // here.
    const auto names = staged_names_in(dir);
    std::error_code error;
    return names.size() == 1 && fs::file_size(dir / names[0], error) == half;
  };
  for (int i = 0; i < 3000 && !staged_half(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(staged_half()) << "deno's download isn't staged by name";
  // Sweeps from this process while the other one is alive, the same situation as a second app
  // starting during an installation.
  remove_stale_staged_files(dir);
  EXPECT_TRUE(staged_half()) << "a sweep removed the file of a running pass";

  killed.kill();
  // Makes sure that there is something to clean up. Without it the final listing could match
  // although no stale file had ever existed.
  ASSERT_EQ(staged_names_in(dir).size(), 1u) << "the kill left deno's download behind";
  auto paths = test::run_task(ensure_tools_with(test::make_app_in(home.path()), tools_under(server, files, "/b")));
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(test::list_dir(dir), installed_entries);
  expect_whole_tools_or_not_current(dir, files, pins_text(test::tool_set_for(server, files)));
}

// The calls of a traced pass that put files on disk or give them names, in
// the order they were made: strace -f -y lines, reduced to what ordering
// needs.
struct TracedCall {
  // The number strace puts at the start of a line; with -f it belongs to the calling thread, so
  // steps of one tool can be kept apart from calls made elsewhere.
  std::string pid;
  enum class Kind { flush, link, rename } kind;
  std::string fd;    // flush: the descriptor; link: the one linked in
  std::string path;  // flush: the file behind fd; link, rename: the new name
  std::string from;  // rename: the old name
};

std::vector<TracedCall> traced_calls(const std::string& log) {
  // A line such as `42 fsync(7</t/.pins>) = 0` gives caller 42, descriptor 7 and path /t/.pins.
  // The part in angle brackets is there because of strace's -y option.
  static const std::regex flush(R"re(^(\d+) +f(?:data)?sync\((\d+)<([^>]*)>)re");
  // Matches an unnamed file being given a name through its descriptor: the number after
  // /proc/self/fd/ is kept, to be matched later with the flush of that same descriptor.
  static const std::regex link(R"re(^(\d+) +linkat\([^,]*, "/proc/self/fd/(\d+)", [^,]*, "([^"]*)")re");
  // Covers rename, renameat and renameat2: the optional groups skip the directory argument that
  // the latter two put before each path. The old name is captured first and the new one second, so
  // they are swapped when stored.
  static const std::regex rename(R"re(^(\d+) +rename(?:at2?)?\((?:[^,"]*, )?"([^"]*)", (?:[^,"]*, )?"([^"]*)")re");
  std::vector<TracedCall> calls;
  std::istringstream lines(log);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, flush)) {
      calls.push_back({m[1], TracedCall::Kind::flush, m[2], m[3], ""});
    } else if (std::regex_search(line, m, link)) {
      calls.push_back({m[1], TracedCall::Kind::link, m[2], m[3], ""});
    } else if (std::regex_search(line, m, rename)) {
      calls.push_back({m[1], TracedCall::Kind::rename, "", m[3], m[2]});
    }
  }
  return calls;
}

TEST(HttpsEnsureTools, FlushesEachToolBeforeItsRenameAndTheDirectoryBeforeAndAfterPins) {
  // Tries a real trace and doesn't just look for the program, since strace may be installed where
  // tracing is forbidden.
  if (run_program({"strace", "-o", "/dev/null", "true"}) != 0) GTEST_SKIP() << "strace can't trace here";
  InstallFixture f;
  const fs::path log = f.home.path() / "strace.log";
  // The option -s 4096 keeps long paths from being cut, which would break the comparisons by name.
  // The trace is limited to calls that flush, link or rename, which are what the ordering is read
  // from.
  InstallerProcess traced(f.home.path(), f.tools, f.home.path() / "traced.result",
                          {"strace", "-f", "-qq", "-y", "-s", "4096", "-o", log.string(), "-e",
                           "trace=fsync,fdatasync,linkat,rename,renameat,renameat2"});
  ASSERT_TRUE(traced.started());
  ASSERT_EQ(traced.outcome(), "ok");
  const auto calls = traced_calls(read_file(log));
  const std::string dir = f.dir.string();

  std::size_t last_tool_rename = 0;
  for (const std::string tool : {"ffmpeg", "deno", "yt-dlp"}) {
    SCOPED_TRACE(tool);
    const std::string part = dir + "/" + tool + ".part";
    const auto placed = std::find_if(calls.begin(), calls.end(), [&](const TracedCall& c) {
      return c.kind == TracedCall::Kind::rename && c.from == part && c.path == dir + "/" + tool;
    });
    ASSERT_NE(placed, calls.end()) << "no rename of " << part;
    // Keeps the position of the latest of the three renames; the flushes of the directory and of
    // .pins are looked for from there on.
    last_tool_rename = std::max(last_tool_rename, static_cast<std::size_t>(placed - calls.begin()));
    // What became the .part file, by descriptor (an unnamed file linked in)
    // or by name (a private file renamed), was flushed before.
    const auto named = std::find_if(std::make_reverse_iterator(placed), calls.rend(), [&](const TracedCall& c) {
      return c.pid == placed->pid && c.kind != TracedCall::Kind::flush && c.path == part;
    });
    ASSERT_NE(named, calls.rend()) << "nothing was linked or renamed to " << part;
    // Starts beyond the naming call, so only flushes made before it count. A flush that came later
    // would leave a moment when the name exists but its content may be lost in a crash.
    const bool flushed = std::any_of(std::next(named), calls.rend(), [&](const TracedCall& c) {
      return c.pid == named->pid && c.kind == TracedCall::Kind::flush &&
             (named->kind == TracedCall::Kind::link ? c.fd == named->fd : c.path == named->from);
    });
    EXPECT_TRUE(flushed) << "the content of " << tool << " was not flushed before it got a name";
  }

  // Returns the number of calls when there is no such flush. That value is larger than any real
  // position, so a missing flush fails the comparisons below without a separate check.
  auto flush_of = [&](const std::string& path, std::size_t from) {
    for (std::size_t i = from; i < calls.size(); ++i) {
      if (calls[i].kind == TracedCall::Kind::flush && calls[i].path == path) return i;
    }
    return calls.size();
  };
  // The expected order is last tool rename, directory flush, .pins flush, directory flush.
  // Positions 9, 10, 11 and 12 would pass. Without the first directory flush a power cut could
  // keep .pins and lose a tool's new name, and torn tools would count as current.
  const std::size_t dir_before = flush_of(dir, last_tool_rename);
  const std::size_t pins = flush_of(dir + "/.pins", last_tool_rename);
  EXPECT_LT(dir_before, pins) << "the directory was not flushed between the last rename and .pins";
  ASSERT_LT(pins, calls.size()) << ".pins was not flushed";
  // Searching from the .pins flush itself is fine, as its path differs from the directory's and
  // can't match.
  EXPECT_LT(flush_of(dir, pins), calls.size()) << "the directory was not flushed after .pins";
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// What observers heard, in order. Observers stay for the whole process, so
// each test listens only while its own flag is up.
struct Heard {
  // Events arrive from the threads that run a pass, while the test's own thread starts and stops
  // the listening; both sides take this lock.
  std::mutex mutex;
  bool listening = false;
  std::vector<ToolsProgress> events;
};

Heard& heard() {
  // Registers the observer once, however often heard() is called. The object is deliberately left
  // allocated, because the observer keeps a pointer to it for as long as the process runs.
  static Heard* const all = [] {
    auto* made = new Heard();
    observe_tools_progress([made](const ToolsProgress& progress) {
      std::lock_guard lock(made->mutex);
      if (made->listening) made->events.push_back(progress);
    });
    return made;
  }();
  return *all;
}

std::vector<ToolsProgress> listen_during(const std::function<void()>& work) {
  Heard& h = heard();
  {
    std::lock_guard lock(h.mutex);
    h.listening = true;
    // Clearing here drops leftovers, including the unspecified state in which moving the events
    // out leaves the vector.
    h.events.clear();
  }
  // The lock is not held while the work runs. The observer needs it for each event, so holding it
  // would block the pass that is being listened to.
  work();
  std::lock_guard lock(h.mutex);
  h.listening = false;
  // The returned vector is built before the guard lets go, so an event arriving late can't
  // interfere with the move.
  return std::move(h.events);
}

TEST(HttpsEnsureTools, TellsObserversEachDownloadGrowingThenHowThePassEnded) {
  InstallFixture f;
  // The ASSERT leaves just the lambda when it fails, not the test, so the checks below still run
  // on whatever was heard.
  const auto events = listen_during([&] { ASSERT_TRUE(f.ensure()); });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().stage, ToolsProgress::Stage::done);
  // Each download first says where it connects, before any byte; then its
  // figures grow to its announced size, in the set's order, and say which of
  // the pass's downloads it is.
  const std::map<std::string, std::size_t> sizes = {
      {"ffmpeg", f.files.ffmpeg_zip.size()}, {"deno", f.files.deno_zip.size()}, {"yt-dlp", f.files.ytdlp.size()}};
  // Grows by one name for each connecting event, so its length is the number of the current
  // download, counted from 1, which is what `step` must say.
  std::vector<std::string> order;
  std::uint64_t last = 0;
  // Stops before the last event, which was checked above and belongs to the pass, not to a
  // download.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const ToolsProgress& e = events[i];
    if (e.stage == ToolsProgress::Stage::connecting) {
      order.push_back(e.tool);
      // Figures start afresh for each tool. As they must exceed `last`, the first one has to be
      // above zero and no figure may be repeated.
      last = 0;
      EXPECT_EQ(e.step, order.size()) << e.tool;
      EXPECT_EQ(e.steps, 3u) << e.tool;
      EXPECT_EQ(e.host, "tools.test") << e.tool;
      continue;
    }
    ASSERT_EQ(e.stage, ToolsProgress::Stage::downloading);
    ASSERT_FALSE(order.empty());
    // Figures belong to the latest announced tool; one arriving for an earlier tool would show
    // that downloads overlap or are reported out of order.
    ASSERT_EQ(order.back(), e.tool) << "figures before the download said where it connects";
    EXPECT_GT(e.received, last) << e.tool;
    last = e.received;
    EXPECT_EQ(e.step, order.size()) << e.tool;
    EXPECT_EQ(e.steps, 3u) << e.tool;
    ASSERT_TRUE(e.total) << e.tool;
    EXPECT_EQ(*e.total, sizes.at(e.tool));
    // Finds the last figure of a download: either only the closing event follows, or the next
    // event names another tool. With 8 events, i = 6 is the last figure of yt-dlp, and it must
    // equal the full size.
    if (i + 2 == events.size() || events[i + 1].tool != e.tool) EXPECT_EQ(e.received, *e.total) << e.tool;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ffmpeg", "deno", "yt-dlp"}));

  // A current set reports nothing at all.
  EXPECT_TRUE(listen_during([&] { ASSERT_TRUE(f.ensure()); }).empty());
}

TEST(HttpsEnsureTools, TellsObserversTheMessageOfAFailedPass) {
  InstallFixture f;
  f.server.serve("/deno.zip", "gone", 404);
  // Starts as a failure with empty text because the real result is assigned inside the lambda. If
  // that never happened, the comparison of the messages below would still expose it.
  Result<ToolPaths> outcome = std::unexpected(std::string());
  const auto events = listen_during([&] { outcome = f.ensure(); });
  ASSERT_FALSE(outcome);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().stage, ToolsProgress::Stage::failed);
  // Observers and the caller must get the same text, so that whatever shows progress can explain
  // the failure without asking for the result.
  EXPECT_EQ(events.back().error, outcome.error());
}

}  // namespace
}  // namespace vorn
