#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_task.hpp"
#include "runtime/descriptor_limit.hpp"
#include "runtime/process.hpp"
#include "runtime/timeout.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::run_task;

// The script gets the test's own environment, so PATH lookups for head, sleep or readlink work as
// they do for the test.
ProcessCommand shell(std::string script, OutputMode out = OutputMode::capture, OutputMode err = OutputMode::capture) {
  return ProcessCommand{"/bin/sh", {"-c", std::move(script)}, current_environment(), out, err};
}

// The same command started through vorn-launcher, as every tool is.
ProcessCommand launched(ProcessCommand command) {
  // The parameter is a copy, so a table loop can start the same command directly and then through
  // the launcher.
  command.launcher = tool_launcher();
  return command;
}

// Runs a table once with each way of starting a child: what the child sees
// and how its end is reported must not depend on the launcher.
const std::vector<std::pair<std::string, bool>> start_modes = {{"direct", false}, {"through the launcher", true}};
ProcessCommand started(ProcessCommand command, bool through_launcher) {
  return through_launcher ? launched(std::move(command)) : std::move(command);
}

Result<ProcessExit> run_to_end(ProcessCommand command) {
  // The child lives in the coroutine frame until its exit is known, so it is not dropped, and
  // thereby killed, early. A start failure is returned before any wait. There is no time limit
  // here, so a script must end by itself.
  return run_task([](ProcessCommand command) -> Task<Result<ProcessExit>> {
    auto child = spawn_process(command);
    if (!child) co_return std::unexpected(child.error());
    auto exit = co_await wait_for_exit(*child);
    co_return exit;
  }(std::move(command)));
}

// Each row sets exactly one of exit_code and signal. The empty one is compared too, so a signal
// death must not also report a code.
struct ExitCase {
  std::string name;
  std::string script;
  std::optional<int> exit_code;
  std::optional<int> signal;
};

TEST(Process, ReportsHowTheChildEnded) {
  const std::vector<ExitCase> cases = {
      {"success", "exit 0", 0, std::nullopt},
      {"failure code", "exit 3", 3, std::nullopt},
      {"high code", "exit 255", 255, std::nullopt},
      {"terminated", "kill -TERM $$", std::nullopt, SIGTERM},
      {"killed", "kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& [mode, through_launcher] : start_modes) {
    for (const auto& c : cases) {
      auto exit = run_to_end(started(shell(c.script), through_launcher));
      ASSERT_TRUE(exit) << c.name << ", " << mode << ": " << exit.error();
      EXPECT_EQ(exit->exit_code, c.exit_code) << c.name << ", " << mode;
      EXPECT_EQ(exit->signal, c.signal) << c.name << ", " << mode;
      // For a signal row exit_code is empty, and an empty optional never equals 0, so success()
      // must be false there just as it is for code 3.
      EXPECT_EQ(exit->success(), c.exit_code == 0) << c.name << ", " << mode;
    }
  }
}

TEST(Process, AProgramOfTheBuildTreeFindsTheBuildTreesLauncher) {
  // Must be an ASSERT, because the next lines dereference the result.
  ASSERT_TRUE(tool_launcher());
  EXPECT_EQ(tool_launcher()->filename(), "vorn-launcher");
  EXPECT_TRUE(std::filesystem::is_regular_file(*tool_launcher()));
}

// Tasks on any thread read the launcher's path, and may still run while a
// program exits: exiting must not destroy it under them. In a child, a
// thread reads it over and over while the main thread exits; the TSan
// build reports exit's destruction racing with the read.
TEST(Process, TheLaunchersPathOutlivesTheProgramsExit) {
  ASSERT_TRUE(tool_launcher());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static std::atomic<bool> reading{false};
    std::thread([] {
      for (;;) {
        const std::string copy = tool_launcher() ? tool_launcher()->string() : std::string();
        reading = !copy.empty();
      }
    }).detach();
    while (!reading) std::this_thread::yield();
    std::exit(0);  // runs the static destructors while the thread reads
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Process, TheLauncherAddsTheNiceness) {
  // Added to the niceness the test runs at (the suite may itself run under
  // nice), up to the highest, 19.
  const int started_at = ::getpriority(PRIO_PROCESS, 0);
  ProcessCommand command{"/usr/bin/nice", {}, current_environment(), OutputMode::capture, OutputMode::capture};
  command.niceness = 10;
  auto exit = run_to_end(launched(command));
  ASSERT_TRUE(exit) << exit.error();
  EXPECT_EQ(exit->stdout_bytes, std::to_string(std::min(started_at + 10, 19)) + "\n");
}

// Both streams far beyond a pipe's buffer, written interleaved, so that a
// reader that drained one stream before the other would deadlock.
TEST(Process, CapturesLargeOutputOnBothStreams) {
  // 40 rounds of 50000 and 20000 bytes give the 2,000,000 and 800,000 expected below. tr turns the
  // zero bytes into a letter per stream, so bytes landing in the wrong stream would show.
  auto exit = run_to_end(shell(
      "i=0; while [ $i -lt 40 ]; do head -c 50000 /dev/zero | tr '\\0' o; head -c 20000 /dev/zero | tr '\\0' e >&2;"
      " i=$((i+1)); done"));
  ASSERT_TRUE(exit) << exit.error();
  EXPECT_EQ(exit->stdout_bytes, std::string(2'000'000, 'o'));
  EXPECT_EQ(exit->stderr_bytes, std::string(800'000, 'e'));
}

TEST(Process, TellsTheStandardErrorAsItArrives) {
  // The observer hears the stream in order while the child still runs: the
  // first line is in before the child goes on past its wait.
  ProcessCommand command = shell("echo one >&2; while [ ! -e \"$0\" ]; do sleep 0.05; done; printf 'two\\r' >&2");
  const std::string flag = ::testing::TempDir() + "/vorn-stderr-observer-" + std::to_string(::getpid());
  std::remove(flag.c_str());
  command.args.push_back(flag);
  auto heard = std::make_shared<std::string>();
  command.stderr_observer = [heard, flag](std::string_view piece) {
    heard->append(piece);
    if (heard->find("one\n") != std::string::npos) std::ofstream(flag).put('x');
  };
  auto exit = run_to_end(command);
  std::remove(flag.c_str());
  ASSERT_TRUE(exit) << exit.error();
  EXPECT_EQ(*heard, "one\ntwo\r");
  EXPECT_EQ(exit->stderr_bytes, "one\ntwo\r");
}

TEST(Process, WiresTheStandardStreams) {
  struct Case {
    std::string name;
    OutputMode out;
    std::string script;
    std::string expected_stderr;
  };
  // Findings go to stderr because stdout is itself under test. Inside $(...) readlink has a pipe
  // of its own as stdout, but $$ still names the outer shell, so the link read is the shell's. The
  // last row cuts a target such as pipe:[123] down to pipe, as the number varies. cat would hang
  // if stdin stayed open.
  const std::vector<Case> cases = {
      {"stdin is the null device", OutputMode::capture, "t=$(readlink /proc/$$/fd/0); echo \"$t\" >&2", "/dev/null\n"},
      {"discarded stdout is the null device", OutputMode::discard, "t=$(readlink /proc/$$/fd/1); echo \"$t\" >&2", "/dev/null\n"},
      {"stdin is at its end at once", OutputMode::capture, "cat; echo cat-ended >&2", "cat-ended\n"},
      {"captured stdout is a pipe", OutputMode::capture, "t=$(readlink /proc/$$/fd/1); echo \"${t%%:*}\" >&2", "pipe\n"},
  };
  for (const auto& [mode, through_launcher] : start_modes) {
    for (const auto& c : cases) {
      auto exit = run_to_end(started(shell(c.script, c.out, OutputMode::capture), through_launcher));
      ASSERT_TRUE(exit) << c.name << ", " << mode << ": " << exit.error();
      EXPECT_EQ(exit->stderr_bytes, c.expected_stderr) << c.name << ", " << mode;
      EXPECT_EQ(exit->stdout_bytes, "") << c.name << ", " << mode;
    }
  }
}

TEST(Process, PassesExactlyTheGivenEnvironmentAndArguments) {
  ProcessCommand command{"/usr/bin/env", {}, {{"A", "1"}, {"B", "two words"}, {"EMPTY", ""}}, OutputMode::capture,
                         OutputMode::capture};
  // With -c, the first word after the script becomes $0 and the rest $@. printf repeats its format
  // for each, so the empty argument shows as [] and an unexpanded $HOME;* proves that no extra
  // shell parsed it.
  ProcessCommand args{"/bin/sh", {"-c", "printf '[%s]' \"$0\" \"$@\"", "zero", "one two", "", "$HOME;*"}, {},
                      OutputMode::capture, OutputMode::capture};
  // No word follows the script, so $0 falls back to the name the shell was started under, which
  // must be the program's and not the launcher's.
  ProcessCommand program_name{"/bin/sh", {"-c", "printf '%s' \"$0\""}, {}, OutputMode::capture, OutputMode::capture};
  for (const auto& [mode, through_launcher] : start_modes) {
    auto exit = run_to_end(started(command, through_launcher));
    ASSERT_TRUE(exit) << mode << ": " << exit.error();
    EXPECT_EQ(exit->stdout_bytes, "A=1\nB=two words\nEMPTY=\n") << mode;

    exit = run_to_end(started(args, through_launcher));
    ASSERT_TRUE(exit) << mode << ": " << exit.error();
    EXPECT_EQ(exit->stdout_bytes, "[zero][one two][][$HOME;*]") << mode;

    exit = run_to_end(started(program_name, through_launcher));
    ASSERT_TRUE(exit) << mode << ": " << exit.error();
    EXPECT_EQ(exit->stdout_bytes, "/bin/sh") << mode;
  }
}

TEST(Process, CurrentEnvironmentIsThisProcesss) {
  ::setenv("VORN_TEST_VARIABLE", "a=b c", 1);
  // The value holds an equals sign itself, so an entry has to be split at the first one only.
  auto environment = current_environment();
  EXPECT_NE(std::find(environment.begin(), environment.end(),
                      std::pair<std::string, std::string>{"VORN_TEST_VARIABLE", "a=b c"}),
            environment.end());
}

TEST(Process, StartFailuresGiveTheOsErrorText) {
  auto temp = std::filesystem::temp_directory_path() / ("vorn-not-executable-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the file is complete and no
  // longer open for writing when it is started.
  std::ofstream(temp) << "#!/bin/sh\n";
  // Replaces the whole mode, leaving no execute bit for anyone. Even root is refused then, so the
  // case holds in a container too.
  std::filesystem::permissions(temp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::filesystem::path program;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/vorn-tool", "No such file or directory (os error 2)"},
      {temp, "Permission denied (os error 13)"},  // not executable
  };
  for (const auto& c : cases) {
    // Started directly, the failure is already the result of spawn_process and there is no child
    // to wait for.
    auto child = spawn_process(ProcessCommand{c.program, {}, {}, OutputMode::discard, OutputMode::discard});
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error(), c.error) << c.program;
  }
  // Through the launcher, the same text comes from the wait.
  for (const auto& c : cases) {
    auto run = run_task(run_process(launched(ProcessCommand{c.program, {}, {}, OutputMode::discard, OutputMode::discard}), 1h));
    ASSERT_FALSE(run) << c.program << ", through the launcher";
    EXPECT_EQ(run.error(), c.error) << c.program << ", through the launcher";
  }
  auto run = run_task(run_process(ProcessCommand{"/nonexistent/vorn-tool", {}, {}}, 1h));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "No such file or directory (os error 2)");
  std::filesystem::remove(temp);
}

// --- kill on drop ---------------------------------------------------------

bool process_gone(pid_t pid) {
  // A missing file, or one that can't be read because the process vanished after the open, counts
  // as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  // The line reads "pid (name) state ...", and the name may hold spaces and parentheses. Searching
  // from the right finds the real end: in "7 (a) b) S 1" the state is the S, two characters past
  // the last parenthesis.
  auto end_of_name = line.rfind(')');
  if (end_of_name == std::string::npos || end_of_name + 2 >= line.size()) return true;
  char state = line[end_of_name + 2];
  return state == 'Z' || state == 'X';  // a zombie has ended; its parent just hasn't reaped it yet
}

// Waits (bounded) for the process to end: killing is immediate, but the
// kernel tears a process down asynchronously.
bool ends_soon(pid_t pid) {
  // At most 1000 sleeps of 10 ms, about 10 seconds. The check after the loop also catches an end
  // during the last sleep.
  for (int i = 0; i < 1000 && !process_gone(pid); ++i) std::this_thread::sleep_for(10ms);
  return process_gone(pid);
}

struct PidFile {
  // The pid separates test processes running at once, the clock value separates objects within one
  // process.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("vorn-pids-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  ~PidFile() { std::filesystem::remove(path); }

  // A child that starts a grandchild and writes both pids, then waits.
  ProcessCommand family() const {
    // Both pids go to a .tmp file that is then renamed, so once the final path exists it holds the
    // complete pair: the grandchild first, the shell second. The closing wait keeps the shell
    // alive until it is killed.
    return shell("sleep 100 & echo $! > '" + path.string() + ".tmp'; echo $$ >> '" + path.string() + ".tmp'; mv '" +
                     path.string() + ".tmp' '" + path.string() + "'; wait",
                 OutputMode::capture, OutputMode::capture);
  }

  // Gives up after about 30 seconds and then returns an empty list, which callers catch by
  // checking the size.
  std::vector<pid_t> wait_for_pids() const {
    for (int i = 0; i < 3000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(path);
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
};

TEST(Process, DroppedChildIsKilledWithWhatItStarted) {
  PidFile pids;
  std::vector<pid_t> family;
  {
    auto child = spawn_process(pids.family());
    ASSERT_TRUE(child) << child.error();
    // Has to happen before the block ends: dropping the child earlier could kill the shell before
    // the grandchild exists.
    family = pids.wait_for_pids();
    ASSERT_EQ(family.size(), 2u);
    EXPECT_EQ(family[1], child->pid());
  }
  for (pid_t pid : family) EXPECT_TRUE(ends_soon(pid)) << pid;
}

TEST(Process, DroppedLaunchedChildIsKilledWithTheLauncherAndWhatItStarted) {
  PidFile pids;
  std::vector<pid_t> family;
  pid_t launcher = -1;
  {
    auto child = spawn_process(launched(pids.family()));
    ASSERT_TRUE(child) << child.error();
    // Taken as the launcher's pid and checked on its own, besides the two pids from the file.
    launcher = child->pid();
    family = pids.wait_for_pids();
    ASSERT_EQ(family.size(), 2u);
  }
  EXPECT_TRUE(ends_soon(launcher));
  for (pid_t pid : family) EXPECT_TRUE(ends_soon(pid)) << pid;
}

// A helper in a session of its own is out of the child's group; a stopped
// launcher never reads its lifeline's end. The drop ends them all the same:
// a direct child at once, a launcher that doesn't end its tool in time
// after its grace.
TEST(Process, DroppedChildEndsWithItsWholeTreeWhateverTheLaunchersState) {
  for (const auto& [mode, through_launcher] : start_modes) {
    PidFile pids;
    const auto script = "setsid sleep 100 & echo $! > '" + pids.path.string() + ".tmp'; echo $$ >> '" +
                        pids.path.string() + ".tmp'; mv '" + pids.path.string() + ".tmp' '" + pids.path.string() +
                        "'; wait";
    std::vector<pid_t> family;
    {
      auto child = spawn_process(started(shell(script), through_launcher));
      ASSERT_TRUE(child) << mode << ": " << child.error();
      family = pids.wait_for_pids();
      ASSERT_EQ(family.size(), 2u) << mode;
      family.push_back(child->pid());
      if (through_launcher) ASSERT_EQ(::kill(child->pid(), SIGSTOP), 0);
    }
    for (pid_t pid : family) EXPECT_TRUE(ends_soon(pid)) << mode << ": " << pid;
    for (pid_t pid : family) {
      if (!process_gone(pid)) ::kill(pid, SIGKILL);  // so that no later case meets them
    }
  }
}

TEST(Process, TimeLimitKillsTheChildAndWhatItStarted) {
  PidFile pids;
  auto command = pids.family();
  // The limit only has to outlast the shell writing the pid file.
  auto run = run_task(run_process(command, 3s));
  ASSERT_TRUE(run) << run.error();
  // Reaching the limit is a result with its own end value, not an error, hence the ASSERT_TRUE on
  // run first.
  EXPECT_EQ(run->end, ProcessRun::End::timed_out);
  auto family = pids.wait_for_pids();
  ASSERT_EQ(family.size(), 2u);
  for (pid_t pid : family) EXPECT_TRUE(ends_soon(pid)) << pid;
}

// A tool that crashes or is killed leaves what it started running (yt-dlp
// doesn't stop its ffmpeg on the way out). The run ends with the child, and
// so does everything it left in its group, whether or not a leftover holds
// a captured stream.
TEST(Process, WhatAnExitedChildLeftRunningEndsWithIt) {
  struct Case {
    std::string name;
    std::string helper_output;
  };
  const std::vector<Case> cases = {
      {"helper writes elsewhere", " >/dev/null 2>&1"},
      {"helper holds the captured streams", ""},
  };
  for (const auto& [mode, through_launcher] : start_modes) {
    for (const auto& c : cases) {
      PidFile pids;
      auto command = shell("sleep 600" + c.helper_output + " & echo $! > '" + pids.path.string() + "'; exit 3");
      // The limit is far below the helper's 600 seconds. A run that waited for the helper to close
      // the captured streams would come back as timed_out instead of exited.
      auto run = run_task(run_process(started(command, through_launcher), 20s));
      ASSERT_TRUE(run) << c.name << ", " << mode << ": " << run.error();
      EXPECT_EQ(run->end, ProcessRun::End::exited) << c.name << ", " << mode;
      EXPECT_EQ(run->exit.exit_code, 3) << c.name << ", " << mode;
      auto helper = pids.wait_for_pids();
      ASSERT_EQ(helper.size(), 1u) << c.name << ", " << mode;
      EXPECT_TRUE(ends_soon(helper[0])) << c.name << ", " << mode << ": the helper outlived the run";
      // Only acts after a failed expectation, so that a surviving helper doesn't linger for ten
      // minutes.
      if (!process_gone(helper[0])) ::kill(helper[0], SIGKILL);
    }
  }
}

// Helpers that leave the tool's process group: the tool itself calling
// setsid, or a daemon-style double fork. Each case writes the pids of what
// it started to the pid file once they have left the group. Through the
// launcher none of them outlives the run; started either way, a detached
// holder of the captured output doesn't keep the run from ending.
TEST(Process, WhatLeftTheToolsGroupNeitherHoldsUpTheRunNorOutlivesIt) {
  struct Case {
    std::string name;
    std::string script;  // PIDS stands for the pid file
    ProcessRun::End end;
    std::optional<int> exit_code;
    std::string stdout_bytes;
  };
  const std::vector<Case> cases = {
      {"the tool calls setsid and sleeps until its time is up",
       "exec setsid -w sh -c 'sleep 600 & echo $$ $! > PIDS.part; mv PIDS.part PIDS; wait'", ProcessRun::End::timed_out,
       std::nullopt, ""},
      {"the tool exits while a helper in a session of its own sleeps",
       "setsid sh -c 'echo $$ > PIDS.part; mv PIDS.part PIDS; exec sleep 600' >/dev/null 2>&1 &"
       " while [ ! -e PIDS ]; do sleep 0.01; done; exit 3",
       ProcessRun::End::exited, 3, ""},
      {"the tool exits 0 while a detached grandchild keeps its output open",
       "setsid sh -c 'sh -c \"echo \\$\\$ > PIDS.part; mv PIDS.part PIDS; exec sleep 600\" &' &"
       " while [ ! -e PIDS ]; do sleep 0.01; done; echo done; exit 0",
       ProcessRun::End::exited, 0, "done\n"},
  };
  for (const auto& [mode, through_launcher] : start_modes) {
    for (const auto& c : cases) {
      PidFile pids;
      std::string script = c.script;
      for (std::size_t at; (at = script.find("PIDS")) != std::string::npos;) script.replace(at, 4, pids.path.string());
      // A limit that only a run held up by the detached output reaches.
      auto run = run_task(run_process(started(shell(script), through_launcher),
                                      c.end == ProcessRun::End::timed_out ? 3s : 20s));
      ASSERT_TRUE(run) << c.name << ", " << mode << ": " << run.error();
      EXPECT_EQ(run->end, c.end) << c.name << ", " << mode;
      if (c.end == ProcessRun::End::exited) {
        EXPECT_EQ(run->exit.exit_code, c.exit_code) << c.name << ", " << mode;
        EXPECT_EQ(run->exit.stdout_bytes, c.stdout_bytes) << c.name << ", " << mode;
      }
      auto left = pids.wait_for_pids();
      ASSERT_FALSE(left.empty()) << c.name << ", " << mode;
      for (pid_t pid : left) {
        // A direct child has no launcher to end what left its group.
        if (through_launcher) EXPECT_TRUE(ends_soon(pid)) << c.name << ": " << pid << " outlived the run";
        if (!process_gone(pid)) ::kill(pid, SIGKILL);
      }
    }
  }
}

// The owner (vorn) is killed outright: the launcher, the tool and every
// descendant, whether in the tool's group, in a session of its own or
// orphaned by a double fork, end.
TEST(Process, KillingTheOwnerEndsEveryDescendantOfALaunchedTool) {
  ASSERT_TRUE(tool_launcher());
  PidFile pids;
  const std::string file = pids.path.string();
  auto command = launched(shell("sleep 600 & in_group=$!;"
                                " setsid sleep 600 & own_session=$!;"
                                " setsid sh -c 'sleep 600 & echo $! > " + file + ".orphan' &"
                                " while [ ! -s " + file + ".orphan ]; do sleep 0.01; done;"
                                " echo $PPID $$ $in_group $own_session $(cat " + file + ".orphan) > " + file + ".tmp;"
                                " mv " + file + ".tmp " + file + "; wait",
                                OutputMode::discard, OutputMode::discard));
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    auto child = spawn_process(command);
    if (!child) ::_exit(1);
    for (;;) ::pause();
  }
  auto family = pids.wait_for_pids();
  std::filesystem::remove(file + ".orphan");
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  ASSERT_EQ(family.size(), 5u) << "launcher, tool, in-group helper, own-session helper, orphan";
  for (pid_t pid : family) {
    EXPECT_TRUE(ends_soon(pid)) << pid << " outlived its owner";
    if (!process_gone(pid)) ::kill(pid, SIGKILL);
  }
}

// What vorn itself holds (the web engine leaves descriptors open across
// exec) never reaches a tool, and the launcher's own two stay with it.
TEST(Process, AChildStartsWithTheStandardDescriptorsOnly) {
  // Inheritable, like the engine's; above the launcher's own two.
  const int leaked = ::fcntl(STDIN_FILENO, F_DUPFD, 20);
  ASSERT_GE(leaked, 0);
  for (const auto& [mode, through_launcher] : start_modes) {
    // `:` keeps the shell from replacing itself with ls, which lists the shell's table.
    auto exit = run_to_end(started(shell("ls /proc/$$/fd; :"), through_launcher));
    ASSERT_TRUE(exit) << mode << ": " << exit.error();
    EXPECT_EQ(exit->stdout_bytes, "0\n1\n2\n") << mode;
  }
  ::close(leaked);
}

// vorn raises its own descriptor limit; the programs it starts get the one
// it was given.
TEST(Process, AChildGetsTheDescriptorLimitThisProcessStartedWith) {
  struct rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (!original_descriptor_limit()) {
    if (limit.rlim_max < 128) GTEST_SKIP() << "the hard descriptor limit is too low to lower the soft one";
    if (limit.rlim_cur >= limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max / 2;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    raise_descriptor_limit();
  }
  ASSERT_TRUE(original_descriptor_limit());
  const std::string expected = std::to_string(original_descriptor_limit()->rlim_cur) + "\n";
  for (const auto& [mode, through_launcher] : start_modes) {
    PidFile go;  // a direct child gets its limit only once started
    auto exit = run_task([](ProcessCommand command, std::filesystem::path go) -> Task<Result<ProcessExit>> {
      auto child = spawn_process(command);
      if (!child) co_return std::unexpected(child.error());
      std::ofstream{go};
      co_return co_await wait_for_exit(*child);
    }(started(shell("while [ ! -e '" + go.path.string() + "' ]; do sleep 0.01; done; ulimit -Sn"), through_launcher),
                                  go.path));
    ASSERT_TRUE(exit) << mode << ": " << exit.error();
    EXPECT_EQ(exit->stdout_bytes, expected) << mode;
  }
}

TEST(Process, RunWithinTheLimitGivesTheExit) {
  auto run = run_task(run_process(shell("echo out; echo err >&2; exit 4"), 1h));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->end, ProcessRun::End::exited);
  EXPECT_EQ(run->exit.exit_code, 4);
  EXPECT_EQ(run->exit.stdout_bytes, "out\n");
  EXPECT_EQ(run->exit.stderr_bytes, "err\n");
}

// Destroying the runtime destroys the task frames that wait for children,
// and so kills the children.
TEST(Process, StoppingTheRuntimeKillsChildrenOfPendingTasks) {
  PidFile pids;
  std::vector<pid_t> family;
  {
    auto runtime = start_runtime(2);
    // The command is a parameter, not a capture: parameters move into the coroutine frame, while
    // the lambda object is gone after this statement though the task still runs.
    spawn_detached(runtime_executor(*runtime), [](ProcessCommand command) -> Task<void> {
      co_await run_process(std::move(command), 1h);
    }(pids.family()));
    // Proves the child is up while its task is still waiting. The closing brace then destroys the
    // runtime with that task pending.
    family = pids.wait_for_pids();
  }
  ASSERT_EQ(family.size(), 2u);
  for (pid_t pid : family) EXPECT_TRUE(ends_soon(pid)) << pid;
}

}  // namespace
}  // namespace vorn
