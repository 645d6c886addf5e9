// Child processes started with posix_spawn and watched through a pidfd, so
// that waiting occupies no worker thread. A started child is owned by a
// ChildProcess handle; dropping the handle while the child runs kills it at
// once and reaps it in the background. Each child leads a process group of
// its own, and the kill goes to that whole group: a tool that started helpers
// of its own (yt-dlp starts ffmpeg and deno) leaves none of them behind.
// The same holds when the child ends first: once a wait sees it exit, what
// it left running in its group is killed, and in a subreaper (below) also
// the trees below what came to this process from the group.
// A command started through vorn's launcher also ends, with every process
// it started (those that left its group included), when this process ends
// in any way, SIGKILL included, when the handle is dropped, and when the
// command itself ends; and in a program that ends its children itself and
// is their subreaper (below), also when the launcher is stopped or killed. A child gets descriptors 0-2 only and the descriptor
// limit this process started with.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace vorn {

enum class OutputMode { inherit, discard, capture };

// A command that has not been started. stdin is always the null device.
struct ProcessCommand {
  std::filesystem::path program;                    // absolute path, run as is (no PATH search)
  std::vector<std::string> args;                    // without argv[0]
  std::vector<std::pair<std::string, std::string>> env;  // the complete environment of the child
  OutputMode stdout_mode = OutputMode::inherit;
  OutputMode stderr_mode = OutputMode::inherit;
  // The launcher (see tool_launcher) that runs the program and ends its
  // process group once this process is gone; none: the program is started
  // directly. A program that the launcher can't start is reported by
  // wait_for_exit (and so by run_process) with the same OS error text that
  // spawn_process gives for a direct start.
  std::optional<std::filesystem::path> launcher;
  int niceness = 0;  // added to the program's CPU niceness (0: unchanged)
  // With stderr captured: told each piece of the stream as it arrives, on the
  // thread that collects it, before the piece joins the captured bytes.
  // Must be quick; pieces break anywhere, even inside a line.
  std::function<void(std::string_view)> stderr_observer;
};

// vorn-launcher: the build tree's for a program that runs from the build
// tree, else the one installed relative to the program's executable; none
// when it isn't there. Looked up once.
const std::optional<std::filesystem::path>& tool_launcher();

// A snapshot of this process's environment, in order, for building a child's.
std::vector<std::pair<std::string, std::string>> current_environment();

struct ProcessExit {
  std::optional<int> exit_code;  // set when the child exited
  std::optional<int> signal;     // set when a signal ended it
  std::string stdout_bytes;      // captured output (empty unless captured)
  std::string stderr_bytes;
  bool success() const { return exit_code == 0; }
};

struct ChildState;  // opaque

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();  // kills a child that still runs
  int pid() const;
 private:
  friend Result<ChildProcess> spawn_process(const ProcessCommand&);
  friend Task<Result<ProcessExit>> wait_for_exit(ChildProcess&);
  std::unique_ptr<ChildState> state_;
};

// Starts the command. The error is the OS error text.
Result<ChildProcess> spawn_process(const ProcessCommand& command);

// Collects captured output until the child has exited and both captured
// streams have reached their end, then reaps the child. A stream still held
// open by something that outlived the child outside its group ends a short
// grace after the exit, with what was buffered. The error is the OS error
// text of a failed wait. The child must outlive the wait.
Task<Result<ProcessExit>> wait_for_exit(ChildProcess& child);

// Makes this process the reaper of its descendants' orphans
// (PR_SET_CHILD_SUBREAPER), so that what a child that ended left behind
// (a killed launcher's tool, and the helpers the tool started, those in
// sessions of their own included) comes to this process, which ends it
// when it sees the child end. Call before any child starts.
void become_child_subreaper();

// Ends every child started here that is not reaped yet, in whatever state
// (running, stopped), with every descendant, at once, on the calling
// thread, by SIGKILL. For a program's last moment: nothing can be started
// or reaped afterwards.
void end_started_children();

// How a run under a time limit ended.
struct ProcessRun {
  enum class End { exited, timed_out } end;
  ProcessExit exit;  // meaningful when end == exited
};

// Starts the command and waits at most `limit`; when the limit passes the
// child is killed. The error is the OS error text of a failed start or wait.
Task<Result<ProcessRun>> run_process(ProcessCommand command, std::chrono::steady_clock::duration limit);

}  // namespace vorn
