#include "tools/tool_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "runtime/timeout.hpp"
#include "runtime/unique_fd.hpp"
#include "tools_test_support.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;

// Returns the first entry with that name. An unset variable gives nullopt, which keeps it apart
// from one set to an empty string.
std::optional<std::string> value_of(const Environment& env, const std::string& name) {
  for (const auto& [key, value] : env) {
    if (key == name) return value;
  }
  return std::nullopt;
}

TEST(ToolCommand, PutsTheToolsDirectoryFirstOnPath) {
  struct Case {
    std::string dir;
    std::optional<std::string> path;      // in the system's environment; nullopt = unset
    std::optional<std::string> expected;  // the child's; nullopt = unset
  };
  const std::vector<Case> cases = {
      {"/d/tools", "/usr/local/bin:/usr/bin", "/d/tools:/usr/local/bin:/usr/bin"},
      {"/d/tools", "/usr/local/bin::/usr/bin", "/d/tools:/usr/local/bin::/usr/bin"},
      {"/d/tools", ":/bin:", "/d/tools::/bin:"},
      {"/d/tools", "/bin", "/d/tools:/bin"},
      {"/d/tools", "", "/d/tools:"},
      {"/d/tools", std::nullopt, "/d/tools:"},
      {"/d/to:ols", "/usr/bin", "/usr/bin"},  // a ':' in the directory can't be put on PATH
      {"/d/to:ols", std::nullopt, std::nullopt},
      {"/d/ünï cödé", "/bin", "/d/ünï cödé:/bin"},
  };
  for (const Case& c : cases) {
    Environment env = {{"HOME", "/home/u"}, {"SSL_CERT_FILE", "/x"}};
    if (c.path) env.insert(env.begin() + 1, {"PATH", *c.path});
    const ProcessCommand command = tool_command(fs::path(c.dir) / "yt-dlp", c.dir, env);
    EXPECT_EQ(value_of(command.env, "PATH"), c.expected) << c.dir << " with PATH " << c.path.value_or("<unset>");
    EXPECT_EQ(value_of(command.env, "HOME"), "/home/u");
    // PATH, and the tools' three private directories.
    EXPECT_EQ(command.env.size(), env.size() + (c.path || !c.expected ? 0 : 1) + 3) << "nothing else added";
  }
}

TEST(ToolCommand, PointsSslCertFileAtTheBundleUnlessTheUserSetIt) {
  struct Case {
    std::optional<std::string> user_value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/d/tools/cacert.pem"},
      {"/etc/my-bundle.pem", "/etc/my-bundle.pem"},
      {"", ""},  // set, even empty, means the user's choice
  };
  for (const Case& c : cases) {
    Environment env = {{"PATH", "/bin"}};
    if (c.user_value) env.emplace_back("SSL_CERT_FILE", *c.user_value);
    const ProcessCommand command = tool_command("/d/tools/yt-dlp", "/d/tools", env);
    EXPECT_EQ(value_of(command.env, "SSL_CERT_FILE"), c.expected);
  }
}

TEST(ToolCommand, IsTheProgramWithNoArgumentsAndTheRuntimeDefaults) {
  const ProcessCommand command = tool_command("/d/tools/yt-dlp", "/d/tools", {});
  EXPECT_EQ(command.program, "/d/tools/yt-dlp");
  EXPECT_TRUE(command.args.empty());
  EXPECT_EQ(command.stdout_mode, OutputMode::inherit);
  EXPECT_EQ(command.stderr_mode, OutputMode::inherit);
}

// The user's cache home is writable from the page's sandbox, and yt-dlp
// loads scripts from its cache there: the tools get a home of their own
// whatever the environment says.
TEST(ToolCommand, GivesTheToolsPrivateCacheAndConfigurationDirectories) {
  const std::vector<Environment> environments = {
      {{"PATH", "/bin"}},
      {{"PATH", "/bin"}, {"XDG_CACHE_HOME", "/home/u/.cache"}, {"XDG_CONFIG_HOME", "/home/u/.config"},
       {"DENO_DIR", "/home/u/.cache/deno"}},
  };
  for (const Environment& env : environments) {
    const ProcessCommand command = tool_command("/d/app/tools/yt-dlp", "/d/app/tools", env);
    EXPECT_EQ(value_of(command.env, "XDG_CACHE_HOME"), "/d/app/tool-home/cache");
    EXPECT_EQ(value_of(command.env, "XDG_CONFIG_HOME"), "/d/app/tool-home/config");
    EXPECT_EQ(value_of(command.env, "DENO_DIR"), "/d/app/tool-home/cache/deno");
    EXPECT_EQ(std::ranges::count_if(command.env, [](const auto& e) { return e.first == "XDG_CACHE_HOME"; }), 1);
    EXPECT_EQ(value_of(command.env, "PATH"), "/d/app/tools:/bin");
  }
}

TEST(ToolCommand, ChildSeesPathAndBundleAndGetsEndOfFileOnStdin) {
  test::ScratchDir scratch;
  ProcessCommand command = tool_command("/bin/sh", scratch.path(),
                                        {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C"}});
  // cat ends when its input does. If the child shared a terminal's input, cat would wait there
  // until the 60 seconds were up and the run wouldn't count as exited.
  command.args = {"-c", "echo \"$PATH\"; echo \"$SSL_CERT_FILE\"; cat; echo \"cat ended $?\""};
  // The default is to inherit the output, which would leave nothing to compare.
  command.stdout_mode = OutputMode::capture;
  auto run = test::run_task(run_process(command, std::chrono::seconds(60)));
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->end, ProcessRun::End::exited) << "cat must not wait for input";
  EXPECT_EQ(run->exit.exit_code, 0);
  EXPECT_EQ(run->exit.stdout_bytes, scratch.path().string() + ":/usr/local/bin:/usr/bin:/bin\n" +
                                        (scratch.path() / "cacert.pem").string() + "\ncat ended 0\n");
}

// A stand-in yt-dlp: records its arguments and environment, then either ends
// or starts a grandchild and waits for it, as the real one waits for ffmpeg.
fs::path make_stand_in_ytdlp(const fs::path& dir, bool hang) {
  const fs::path program = dir / "yt-dlp";
  std::string script =
      "#!/bin/sh\n"
      "cd \"$(dirname \"$0\")\"\n"
      "printf '%s\\n' \"$#\" \"$@\" > args.part && mv args.part args\n"
      "printf '%s\\n%s\\n' \"$PATH\" \"$SSL_CERT_FILE\" > env\n"
      "echo some output; echo some errors >&2\n";
  // Each file is written under another name and then renamed, so it is complete once it exists.
  // The pid file comes last: when it is there, the grandchild file is too. The final wait keeps
  // the script alive as long as its sleep.
  if (hang) script += "sleep 1000 & echo $! > grandchild.part && mv grandchild.part grandchild\necho $$ > pid.part && mv pid.part pid\nwait\n";
  test::write_file(program, script);
  // write_file creates the script without execute permission, and it couldn't be started that way.
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

TEST(UpdateYtDlp, RunsTheToolWithTheSingleArgumentDashU) {
  test::ScratchDir scratch;
  make_stand_in_ytdlp(scratch.path(), false);
  test::run_task(update_ytdlp(tool_paths(scratch.path())));
  // The first line is the argument count, so a second argument, even an empty one, would be
  // noticed.
  EXPECT_EQ(test::read_file(scratch.path() / "args"), "1\n-U\n");
  const std::string env = test::read_file(scratch.path() / "env");
  // What follows the directory depends on the machine running the test, so just the start is
  // compared.
  EXPECT_TRUE(env.starts_with(scratch.path().string() + ":")) << env;
}

TEST(UpdateYtDlp, KillsTheToolWhenItsTimeIsUpAndLeavesNoProcess) {
  test::ScratchDir scratch;
  make_stand_in_ytdlp(scratch.path(), true);
  // The run must outlast the stand-in's start; that it ends at all shows the kill.
  test::run_task(update_ytdlp(tool_paths(scratch.path()), std::chrono::seconds(2)));
  // The script writes this file last, so the check also covers the grandchild file read below.
  ASSERT_TRUE(fs::exists(scratch.path() / "pid")) << "the stand-in didn't get to start within the limit";
  const int pid = std::stoi(test::read_file(scratch.path() / "pid"));
  const int grandchild = std::stoi(test::read_file(scratch.path() / "grandchild"));
  EXPECT_TRUE(test::process_ends(pid)) << "yt-dlp " << pid << " survived";
  EXPECT_TRUE(test::process_ends(grandchild)) << "its child " << grandchild << " survived";
}

TEST(UpdateYtDlp, IgnoresAToolThatCannotStart) {
  test::ScratchDir scratch;  // no yt-dlp in it
  test::run_task(update_ytdlp(tool_paths(scratch.path())));
  SUCCEED() << "returned without a result to look at";
}

// A tool that can't be started says so on standard error, in one line that
// names it and gives the error; one that starts says nothing there, however
// it ends. The update's own outcome stays silent.
TEST(RunTool, TellsAFailedStartOnStandardErrorInOneLine) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& program)> arrange;  // the program is yt-dlp in a scratch directory
    bool through_launcher;
    std::string line;  // expected on standard error; empty: nothing
  };
  UniqueFd held_for_writing;
  const auto executable = [](const fs::path& program, const std::string& script) {
    test::write_file(program, script);
    fs::permissions(program, fs::perms::owner_all);
  };
  const std::vector<Case> cases = {
      {"missing, through the launcher", [](const fs::path&) {}, true,
       "vorn: couldn't start yt-dlp: No such file or directory (os error 2)\n"},
      {"missing, started directly", [](const fs::path&) {}, false,
       "vorn: couldn't start yt-dlp: No such file or directory (os error 2)\n"},
      {"not executable", [](const fs::path& program) { test::write_file(program, "#!/bin/sh\n"); }, true,
       "vorn: couldn't start yt-dlp: Permission denied (os error 13)\n"},
      {"still open for writing",
       [&](const fs::path& program) {
         executable(program, "#!/bin/sh\n");
         held_for_writing = UniqueFd(::open(program.c_str(), O_WRONLY | O_CLOEXEC));
       },
       true, "vorn: couldn't start yt-dlp: Text file busy (os error 26)\n"},
      {"starts and fails", [&](const fs::path& program) { executable(program, "#!/bin/sh\necho no >&2\nexit 1\n"); },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir scratch;
    const fs::path program = scratch.path() / "yt-dlp";
    c.arrange(program);
    ProcessCommand command = tool_command(program, scratch.path());
    if (!c.through_launcher) command.launcher.reset();
    command.stdout_mode = OutputMode::discard;
    command.stderr_mode = OutputMode::discard;
    testing::internal::CaptureStderr();
    (void)test::run_task(run_tool(std::move(command), std::chrono::seconds(60)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    held_for_writing.reset();
  }

  // The start-up update tells the same line.
  test::ScratchDir scratch;  // no yt-dlp in it
  testing::internal::CaptureStderr();
  test::run_task(update_ytdlp(tool_paths(scratch.path())));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vorn: couldn't start yt-dlp: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace vorn
