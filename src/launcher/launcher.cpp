// vorn-launcher: the small program through which vorn starts every tool, so
// that no tool process outlives vorn, however vorn ends (a crash, SIGKILL,
// the OOM killer). A parent-death signal can't do this alone: it reaches
// only the direct child, not what yt-dlp starts itself, and it follows the
// thread that spawned the child rather than the process.
//
//   vorn-launcher NICENESS DESCRIPTOR_LIMIT PROGRAM [ARGUMENTS...]
//
// It runs PROGRAM (argv[0] = PROGRAM, the environment as given) in its own
// process group, which vorn made it lead. Descriptor 3 is the read end of a
// pipe whose write end only vorn holds: when it reports end of file, vorn is
// gone or has dropped the tool, and the launcher ends the tool and every
// descendant. Descriptor 4 reports the start: the error number when PROGRAM
// couldn't be executed, nothing (end of file) once it runs. PROGRAM gets
// descriptors 0-2 only. NICENESS is added to the tool's CPU niceness;
// DESCRIPTOR_LIMIT ("-": unchanged) becomes its soft RLIMIT_NOFILE.
//
// The launcher is a child subreaper: a descendant that left the group (setsid,
// a double fork) is still its descendant, so when PROGRAM ends the launcher
// ends everything that PROGRAM left behind, and then ends the same way as
// PROGRAM, so that vorn sees the tool's own exit code or signal.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/process_tree.hpp"

extern char** environ;

namespace {

constexpr int lifeline_fd = 3;
constexpr int start_report_fd = 4;
constexpr int first_unused_fd = 5;
constexpr int cannot_launch = 127;

void report_start_failure(int error_number) {
  while (::write(start_report_fd, &error_number, sizeof error_number) < 0 && errno == EINTR) {
  }
}

// Ends the launcher the way the tool ended.
[[noreturn]] void end_like(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int signal_number = WTERMSIG(status);
  const struct rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);  // the tool already dumped one if it was going to
  ::signal(signal_number, SIG_DFL);
  sigset_t just_that;
  sigemptyset(&just_that);
  sigaddset(&just_that, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &just_that, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

// Kills each descendant of `pid`, a parent before its children: once a
// process has SIGKILL pending it can't fork, so its list of children read
// after the kill is final.
void kill_descendants(pid_t pid) {
  for (const pid_t child : vorn::children_of(pid)) {
    ::kill(child, SIGKILL);
    kill_descendants(child);
  }
}

// Ends everything below the launcher: the tool's group, what left it, and
// what a killed process leaves behind, which comes to the launcher (a
// subreaper) to be reaped. Returns once no child is left.
void end_descendants() {
  for (;;) {
    kill_descendants(::getpid());
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | __WALL) < 0 && errno == ECHILD) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return cannot_launch;
  // Nothing but the standard streams, the lifeline and the start report
  // reaches the launcher from vorn; make sure of it.
  ::close_range(first_unused_fd, ~0U, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const int niceness = std::atoi(argv[1]);
  if (niceness != 0) {
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) ::setpriority(PRIO_PROCESS, 0, current + niceness);  // best effort, like nice(1)
  }
  const bool sets_descriptor_limit = std::strcmp(argv[2], "-") != 0;
  const rlim_t descriptor_limit = sets_descriptor_limit ? std::strtoull(argv[2], nullptr, 10) : 0;
  char* const* const program = argv + 3;
  ::fcntl(start_report_fd, F_SETFD, FD_CLOEXEC);  // the tool's copy closes when it runs

  const pid_t tool = ::fork();
  if (tool < 0) {
    report_start_failure(errno);
    return cannot_launch;
  }
  if (tool == 0) {
    ::close(lifeline_fd);
    struct rlimit limit{};
    if (sets_descriptor_limit && ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = descriptor_limit < limit.rlim_max ? descriptor_limit : limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execve(program[0], program, environ);
    report_start_failure(errno);
    ::_exit(cannot_launch);
  }
  ::close(start_report_fd);

  const int tool_fd = static_cast<int>(::syscall(SYS_pidfd_open, tool, 0));
  struct pollfd watched[2] = {{lifeline_fd, POLLIN, 0}, {tool_fd, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(watched, tool_fd >= 0 ? 2 : 1, tool_fd >= 0 ? -1 : 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && watched[0].revents != 0) {
      // vorn is gone or dropped the tool (nothing is ever written to the
      // lifeline): end the tool and everything it started, then this
      // launcher too.
      end_descendants();
      ::_exit(cannot_launch);
    }
    int status = 0;
    const pid_t ended = ::waitpid(tool, &status, WNOHANG);
    if (ended == tool) {
      end_descendants();
      end_like(status);
    }
    if (ended < 0 && errno != EINTR) break;
  }
  end_descendants();
  return cannot_launch;
}
