// Installation against a real HTTPS server on loopback (run in the sandbox,
// where tools.test is 127.0.0.1 and the test CA is trusted).
#include "tools/install.hpp"

#include <sys/stat.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <zip.h>

#include "runtime/os_error.hpp"
#include "runtime/timeout.hpp"
#include "tool_server.hpp"
#include "tools/digest.hpp"
#include "tools/root_certs.hpp"
#include "tools_test_support.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

const std::string ffmpeg_program = "#!/bin/sh\necho 'ffmpeg stand-in'\n" + std::string(3000, 'f');
const std::string deno_program = "#!/bin/sh\necho 'deno stand-in'\n" + std::string(5000, 'd');
const std::string ytdlp_program = "#!/bin/sh\necho 'yt-dlp stand-in'\n";

test::ToolFiles good_files() {
  return {.ffmpeg_zip = test::make_zip({{"README", "read me"}, {"ffmpeg", ffmpeg_program}}),
          .deno_zip = test::make_zip({{"deno", deno_program, false}}),
          .ytdlp = ytdlp_program};
}

std::optional<std::string> content_of(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
  return read_file(path);
}

// A scratch home with a tools server serving good files, and the set pinned
// to them.
struct InstallFixture {
  test::ScratchDir home;
  AppHandle app = test::make_app_in(home.path());
  fs::path dir = home.path() / "data" / "example.vorn.desktop" / "tools";
  test::ToolServer server;
  test::ToolFiles files = good_files();
  std::vector<ToolSpec> tools;

  InstallFixture() { serve(); }
  void serve() {
    server.serve("/ffmpeg.zip", files.ffmpeg_zip);
    server.serve("/deno.zip", files.deno_zip);
    server.serve("/yt-dlp_linux", files.ytdlp);
    tools = test::tool_set_for(server, files);
  }
  Result<ToolPaths> ensure() { return test::run_task(ensure_tools_with(app, tools)); }
  // What an earlier installation of another set left.
  void old_install() {
    fs::create_directories(dir);
    write_file(dir / "ffmpeg", "old ffmpeg");
    write_file(dir / "deno", "old deno");
    write_file(dir / "yt-dlp", "old yt-dlp");
    write_file(dir / ".pins", "old pins");
  }
};

const std::vector<std::string> all_downloads = {"/ffmpeg.zip", "/deno.zip", "/yt-dlp_linux"};
const std::vector<std::string> installed_entries = {".pins", "cacert.pem", "deno", "ffmpeg", "yt-dlp"};

TEST(Digest, IsSha256InLowercaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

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
      EXPECT_EQ(fs::status(scratch.path() / c.target).permissions(), fs::perms(0755));
    }
    EXPECT_EQ(content_of(scratch.path() / c.part), c.part_after);
    if (c.part_after) EXPECT_EQ(fs::status(scratch.path() / c.part).permissions(), fs::perms(0755));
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
  EXPECT_EQ(f.server.take_requests(), all_downloads);

  EXPECT_EQ(test::list_dir(f.dir), installed_entries);
  EXPECT_EQ(read_file(f.dir / "ffmpeg"), ffmpeg_program);
  EXPECT_EQ(read_file(f.dir / "deno"), deno_program);
  EXPECT_EQ(read_file(f.dir / "yt-dlp"), ytdlp_program);
  for (const char* tool : {"ffmpeg", "deno", "yt-dlp"}) {
    EXPECT_EQ(fs::status(f.dir / tool).permissions(), fs::perms(0755)) << tool;
  }
  EXPECT_EQ(read_file(f.dir / ".pins"), pins_text(f.tools));
  EXPECT_EQ(read_file(f.dir / "cacert.pem"), cacert_pem());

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

TEST(HttpsEnsureTools, JudgesCurrentOnlyByPinsAndThreeRegularFiles) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir, const std::string& pins)> change;
    bool downloads;
    std::optional<std::string> ytdlp_after;  // when not the pinned content
  };
  const std::vector<Case> cases = {
      {"cacert.pem deleted", [](auto& dir, auto&) { fs::remove(dir / "cacert.pem"); }, false, std::nullopt},
      {"cacert.pem with one byte changed",
       [](auto& dir, auto&) {
         std::string bundle = read_file(dir / "cacert.pem");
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
         fs::create_symlink("nowhere", dir / "yt-dlp");
       },
       true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    ASSERT_TRUE(f.ensure());
    f.server.take_requests();
    c.change(f.dir, pins_text(f.tools));

    auto paths = f.ensure();
    ASSERT_TRUE(paths) << paths.error();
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
  const std::size_t central = zip.find("PK\x01\x02");
  zip[8] = static_cast<char>(method & 0xff);
  zip[9] = static_cast<char>(method >> 8);
  zip[central + 10] = static_cast<char>(method & 0xff);
  zip[central + 11] = static_cast<char>(method >> 8);
  return zip;
}

std::string with_byte_flipped_in(std::string zip, const std::string& stored_content) {
  zip[zip.find(stored_content) + stored_content.size() / 2] ^= 0x20;
  return zip;
}

TEST(HttpsEnsureTools, ReportsEachFailureAndKeepsWhatItHadInstalled) {
  const std::string new_ffmpeg = ffmpeg_program, new_deno = deno_program, new_ytdlp = ytdlp_program;
  const std::string old_ffmpeg = "old ffmpeg", old_deno = "old deno", old_ytdlp = "old yt-dlp";
  using Files = std::map<std::string, std::optional<std::string>>;  // nullopt: no such regular file
  struct Case {
    std::string name;
    std::function<void(InstallFixture&)> arrange;
    std::function<std::string(InstallFixture&)> message;
    std::vector<std::string> requests;
    Files files;  // checked besides ".pins" == "old pins"
    bool message_is_prefix = false;  // the message starts with it
    std::string message_ending = "";
  };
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
      // libzip reads a member's local header lazily, at the first read, so
      // damage there is a read failure: its text alone.
      {"ffmpeg's local header gives a name length past the end of the archive",
       [](auto& f) {
         f.files.ffmpeg_zip = test::make_zip({{"ffmpeg", ffmpeg_program}});
         f.files.ffmpeg_zip[26] = f.files.ffmpeg_zip[27] = '\xff';
         f.serve();
       },
       [](auto&) { return test::zip_error_text(ZIP_ER_INVAL); },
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
      {"yt-dlp is a directory",
       [](auto& f) {
         fs::remove(f.dir / "yt-dlp");
         fs::create_directory(f.dir / "yt-dlp");
         write_file(f.dir / "yt-dlp" / "inside", "x");
       },
       [](auto&) { return std::string("Is a directory (os error 21)"); },
       all_downloads,
       {{"ffmpeg", new_ffmpeg}, {"deno", new_deno}, {"yt-dlp", std::nullopt}, {"yt-dlp.part", new_ytdlp}}},
      {"nothing listens at the download address",
       [](auto& f) {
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
    EXPECT_EQ(f.server.take_requests(), c.requests);
    EXPECT_EQ(read_file(f.dir / ".pins"), "old pins") << ".pins is written only after the last tool";
    for (const auto& [name, content] : c.files) EXPECT_EQ(content_of(f.dir / name), content) << name;
    EXPECT_EQ(read_file(f.dir / "cacert.pem"), cacert_pem());
  }
}

TEST(HttpsEnsureTools, FailsWithoutDownloadingWhenTheDirectoryCantBeHad) {
  struct Case {
    std::string name;
    std::function<AppHandle(const fs::path& home)> app;
    std::function<std::string(const fs::path& home)> message;
  };
  const std::vector<Case> cases = {
      {"no home directory", [](auto&) { return test::make_app({}); },
       [](auto&) { return app_data_dir(*test::make_app({}).paths).error(); }},
      {"the data directory is a file",
       [](auto& home) {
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
  auto abandoned = test::run_task(with_timeout(ensure_tools_with(f.app, f.tools), std::chrono::milliseconds(300)));
  EXPECT_FALSE(abandoned) << "the download was held, so the call can't have finished";
  f.server.hold(false);
  // A lock left taken would make this wait forever; the limit only keeps a
  // failing test from hanging.
  auto next = test::run_task(with_timeout(ensure_tools_with(f.app, f.tools), std::chrono::seconds(300)));
  ASSERT_TRUE(next) << "the lock stayed taken";
  ASSERT_TRUE(*next) << next->error();
  EXPECT_EQ(read_file(f.dir / ".pins"), pins_text(f.tools));
}

}  // namespace
}  // namespace vorn
