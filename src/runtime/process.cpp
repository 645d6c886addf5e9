#include "runtime/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/descriptor_limit.hpp"
#include "runtime/os_error.hpp"
#include "runtime/process_tree.hpp"
#include "runtime/timeout.hpp"
#include "runtime/unique_fd.hpp"

extern char** environ;

namespace {
// waitid's selector for a pidfd (Linux 5.4); older C headers lack the name.
constexpr idtype_t wait_by_pidfd = static_cast<idtype_t>(3);
}  // namespace

namespace vorn {

namespace {


struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The descriptors through which the launcher learns that this process is
// gone and reports the start of its program.
constexpr int launcher_lifeline_fd = 3;
constexpr int launcher_start_report_fd = 4;

// Moves a descriptor above the ones that spawning plans to fill, so that
// dup2 onto them always makes a fresh, inheritable copy.
UniqueFd moved_high(UniqueFd fd) {
  if (!fd) return fd;
  UniqueFd high(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10));
  return high ? std::move(high) : std::move(fd);
}

// How long a dropped launcher may take to end its tool and the tool's
// descendants before it is killed with its group instead (which ends only
// what stayed in the group).
constexpr auto launcher_cleanup_limit = std::chrono::seconds(5);

// Once the child has exited, what it wrote is in the pipes; only something
// that outlived it and left its group can keep a pipe open. The wait takes
// that long for the pipes to close, then takes what is buffered and stops.
constexpr auto output_grace = std::chrono::milliseconds(200);

// Reads the launcher's start report once the launcher has ended: the error
// number of a failed start, or 0 when its program ran. The pipe never blocks
// the caller: it is non-blocking, and an ended launcher has already written
// all it will.
int read_start_report(const UniqueFd& report) {
  if (!report) return 0;
  int error_number = 0;
  std::size_t got = 0;
  auto* into = reinterpret_cast<char*>(&error_number);
  while (got < sizeof error_number) {
    const ssize_t count = ::read(report.get(), into + got, sizeof error_number - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  return got == sizeof error_number ? error_number : 0;
}

// A program of the build tree uses the build tree's launcher; an installed
// one, the launcher installed relative to it.
std::optional<std::filesystem::path> find_tool_launcher() {
  std::error_code error;
  const auto dir = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  if (error) return std::nullopt;
  const std::filesystem::path build_tree = VORN_BUILD_TREE;
  const bool in_build_tree = std::mismatch(build_tree.begin(), build_tree.end(), dir.begin(), dir.end()).first == build_tree.end();
  const auto launcher = in_build_tree ? build_tree / "vorn-launcher" : (dir / VORN_LAUNCHER_FROM_BINDIR / "vorn-launcher").lexically_normal();
  if (::access(launcher.c_str(), X_OK) != 0) return std::nullopt;
  return launcher;
}

// The children started here that are not reaped yet, each the leader of
// its process group, so that the program's end can end them all at once.
// An entry goes before its child is reaped: until then its id, and its
// group's, can't be another process's.
struct StartedChildren {
  std::mutex mutex;
  std::vector<pid_t> pids;
};

StartedChildren& started_children() {
  // Used by threads that may still run while the program exits: never
  // destroyed.
  static auto* const children = new StartedChildren;
  return *children;
}

void forget_started(pid_t pid) {
  auto& children = started_children();
  std::lock_guard lock(children.mutex);
  std::erase(children.pids, pid);
}

// Waits until the killed processes have ended, then reaps those that are
// this process's children now (as their subreaper, what their parents
// left), each by its pidfd, so that no child the libraries wait for is
// touched.
void reap_held(std::vector<HeldProcess> held) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const auto& process : held) {
    pollfd ended = {process.pidfd, POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0))) >= 0 || errno != EINTR) break;
    }
  }
  for (const auto& process : held) {
    siginfo_t info{};
    while (::waitid(wait_by_pidfd, static_cast<id_t>(process.pidfd), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
    }
    ::close(process.pidfd);
  }
}

void reap_held_in_background(std::vector<HeldProcess> held) {
  if (held.empty()) return;
  try {
    std::thread(reap_held, held).detach();
  } catch (const std::system_error&) {
    reap_held(std::move(held));  // no thread to spare: the killed processes end at once anyway
  }
}

// Ends what a child that ended left behind: its group, and what left the
// group below the children of the child that came to this process, as
// their subreaper, when the child ended (a killed launcher's tool and the
// helpers the tool started, those in sessions of their own included).
// Called before the child is reaped, while its group's id is still its own.
std::vector<HeldProcess> end_leftovers(pid_t pid) {
  auto held = hold_trees({}, {pid});
  kill_held(held, {pid});
  return held;
}

// Ends the child and reaps it on a thread of its own, so that the caller
// doesn't wait. A launcher is told through its lifeline: it ends the tool
// and every descendant, those that left the group included, then itself;
// one that doesn't in time (stopped, say) is ended here with its whole
// tree. A direct child is ended with its whole tree and group at once
// (tools start helpers of their own).
void kill_and_reap(pid_t pid, UniqueFd pidfd, UniqueFd lifeline) {
  const bool launched = static_cast<bool>(lifeline);
  lifeline.reset();
  std::vector<HeldProcess> held;
  if (!launched) {
    held = hold_trees({pid}, {pid});
    kill_held(held, {pid});
  }
  auto reap = [pid, launched, fd = pidfd.release(), held = std::move(held)]() mutable {
    if (launched) {
      pollfd ended = {fd, POLLIN, 0};
      const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(launcher_cleanup_limit);
      int ready;
      while ((ready = ::poll(&ended, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
      }
      if (ready == 0) {
        held = hold_trees({pid}, {pid});
        kill_held(held, {pid});
      }
      while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
      }
    }
    auto leftovers = end_leftovers(pid);
    held.insert(held.end(), leftovers.begin(), leftovers.end());
    std::erase_if(held, [pid](const HeldProcess& process) {
      if (process.pid != pid) return false;
      ::close(process.pidfd);
      return true;
    });
    forget_started(pid);
    siginfo_t info{};
    while (::waitid(wait_by_pidfd, static_cast<id_t>(fd), &info, WEXITED) < 0 && errno == EINTR) {
    }
    ::close(fd);
    reap_held(std::move(held));
  };
  try {
    std::thread(std::move(reap)).detach();
  } catch (const std::system_error&) {
    reap();  // no thread to spare: the killed child ends at once anyway
  }
}

// What the readers and the exit wait of one collection share. They all run
// on one strand.
struct Collection {
  int open_streams = 0;
  bool exited = false;
  bool stop_reading = false;  // the grace after the exit is over
  asio::steady_timer* grace = nullptr;
};

// Takes what is buffered in the pipe, without waiting: at most one pipe's
// worth, since a writer that outlived the child may keep filling it.
void take_buffered(int pipe, std::string& into) {
  ::fcntl(pipe, F_SETFL, ::fcntl(pipe, F_GETFL) | O_NONBLOCK);
  int left = ::fcntl(pipe, F_GETPIPE_SZ);
  if (left <= 0) left = 65536;
  char buffer[65536];
  while (left > 0) {
    const ssize_t count = ::read(pipe, buffer, std::min<std::size_t>(sizeof buffer, static_cast<std::size_t>(left)));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    into.append(buffer, static_cast<std::size_t>(count));
    left -= static_cast<int>(count);
  }
}

using StreamObserver = std::function<void(std::string_view)>;

Task<void> read_to_end(asio::posix::stream_descriptor& pipe, std::string& into, Collection& collection,
                       const StreamObserver* observer = nullptr) {
  char buffer[65536];
  for (;;) {
    if (collection.stop_reading) {
      const std::size_t before = into.size();
      take_buffered(pipe.native_handle(), into);
      if (observer && *observer && into.size() > before) (*observer)(std::string_view(into).substr(before));
      break;
    }
    auto [error, count] = co_await pipe.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    if (observer && *observer && count > 0) (*observer)(std::string_view(buffer, count));
    into.append(buffer, count);
    if (error == asio::error::operation_aborted && collection.stop_reading) continue;
    if (error == asio::error::operation_aborted) throw std::system_error(error);
    if (error) break;  // end of file, or the pipe broke: the output ends here
  }
  if (--collection.open_streams == 0 && collection.grace) collection.grace->cancel();
}

// Waits until the child has exited. Whatever it started and left behind in
// its group (a helper of a tool that crashed or was killed) is killed then:
// nothing of a run outlives the run, and no leftover holding a captured
// stream keeps the wait going. The unreaped child still holds its pid, so the
// group can't be another's yet. A holder outside the group (one that called
// setsid) keeps the wait going for the grace only; then the readers take
// what is buffered and stop.
Task<void> wait_exited(asio::posix::stream_descriptor& pidfd, pid_t pid, std::error_code& failure,
                       asio::posix::stream_descriptor* out, asio::posix::stream_descriptor* err, Collection& collection) {
  auto [error] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
  if (error == asio::error::operation_aborted) throw std::system_error(error);
  failure = error;
  if (error) co_return;
  reap_held_in_background(end_leftovers(pid));
  collection.exited = true;
  if (collection.open_streams == 0) co_return;
  asio::steady_timer grace(co_await asio::this_coro::executor, output_grace);
  collection.grace = &grace;
  auto [timer_error] = co_await grace.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  collection.grace = nullptr;
  if (collection.open_streams == 0) co_return;  // the readers reached the end and stopped the timer
  if (timer_error == asio::error::operation_aborted) throw std::system_error(timer_error);
  collection.stop_reading = true;
  if (out) out->cancel();
  if (err) err->cancel();
}

// Reads the captured streams to their end and waits for the child to exit,
// all at once, so that a child filling one pipe never blocks on it.
Task<void> collect_until_exit(asio::posix::stream_descriptor& pidfd, pid_t pid, asio::posix::stream_descriptor* out,
                              asio::posix::stream_descriptor* err, ProcessExit& exit, std::error_code& wait_failure,
                              const StreamObserver& err_observer) {
  using namespace asio::experimental::awaitable_operators;
  Collection collection;
  collection.open_streams = (out ? 1 : 0) + (err ? 1 : 0);
  auto exited = wait_exited(pidfd, pid, wait_failure, out, err, collection);
  if (out && err) {
    co_await (read_to_end(*out, exit.stdout_bytes, collection) &&
              read_to_end(*err, exit.stderr_bytes, collection, &err_observer) && std::move(exited));
  } else if (out) {
    co_await (read_to_end(*out, exit.stdout_bytes, collection) && std::move(exited));
  } else if (err) {
    co_await (read_to_end(*err, exit.stderr_bytes, collection, &err_observer) && std::move(exited));
  } else {
    co_await std::move(exited);
  }
}

}  // namespace

struct ChildState {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd stdout_pipe;  // read ends, when captured
  UniqueFd stderr_pipe;
  UniqueFd start_report;  // read end, when started through the launcher
  UniqueFd lifeline;      // write end, when started through the launcher: closing it ends the launcher's tool
  StreamObserver stderr_observer;
  bool reaped = false;
};

std::vector<std::pair<std::string, std::string>> current_environment() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;  // not a variable
    entries.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return entries;
}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (state_ && !state_->reaped) kill_and_reap(state_->pid, std::move(state_->pidfd), std::move(state_->lifeline));
}

int ChildProcess::pid() const { return state_ ? state_->pid : -1; }

const std::optional<std::filesystem::path>& tool_launcher() {
  // Read by tasks on any thread, which may still run while a program exits:
  // never destroyed.
  static const auto* const launcher = new std::optional<std::filesystem::path>(find_tool_launcher());
  return *launcher;
}

Result<ChildProcess> spawn_process(const ProcessCommand& command) {
  SpawnFileActions files;
  SpawnAttributes attributes;
  UniqueFd stdout_read, stdout_write, stderr_read, stderr_write;

  auto plan_output = [&](OutputMode mode, int target, UniqueFd& read_end, UniqueFd& write_end) -> int {
    switch (mode) {
      case OutputMode::inherit:
        return 0;
      case OutputMode::discard:
        return posix_spawn_file_actions_addopen(&files.actions, target, "/dev/null", O_WRONLY, 0);
      case OutputMode::capture: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
        read_end = UniqueFd(ends[0]);
        write_end = UniqueFd(ends[1]);
        return posix_spawn_file_actions_adddup2(&files.actions, write_end.get(), target);
      }
    }
    return EINVAL;
  };

  int error = posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!error) error = plan_output(command.stdout_mode, STDOUT_FILENO, stdout_read, stdout_write);
  if (!error) error = plan_output(command.stderr_mode, STDERR_FILENO, stderr_read, stderr_write);

  // The launcher's lifeline: a pipe of its own whose write end only this
  // process holds (close on exec, never written), so that the launcher sees
  // end of file once this process has ended, whatever ended it, or has
  // dropped the child.
  UniqueFd report_read, report_write, lifeline_read, lifeline_write;
  if (!error && command.launcher) {
    int report[2], lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0) {
      error = errno;
    } else {
      lifeline_read = moved_high(UniqueFd(lifeline[0]));
      lifeline_write = UniqueFd(lifeline[1]);
      if (::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) error = errno;
    }
    if (!error) {
      report_read = UniqueFd(report[0]);
      report_write = moved_high(UniqueFd(report[1]));
      error = posix_spawn_file_actions_adddup2(&files.actions, lifeline_read.get(), launcher_lifeline_fd);
      if (!error) error = posix_spawn_file_actions_adddup2(&files.actions, report_write.get(), launcher_start_report_fd);
    }
  }
  // Nothing else this process holds reaches the child: the web engine and
  // libraries leave descriptors open across exec.
  if (!error) {
    error = posix_spawn_file_actions_addclosefrom_np(&files.actions,
                                                     command.launcher ? launcher_start_report_fd + 1 : STDERR_FILENO + 1);
  }

  // The child leads a process group of its own, so that dropping it can
  // kill whatever it started too. It gets default signal handling and an
  // empty signal mask whatever this process set up for itself.
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  if (!error) error = posix_spawnattr_setpgroup(&attributes.attributes, 0);
  if (!error) error = posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);
  if (!error) error = posix_spawnattr_setsigdefault(&attributes.attributes, &default_signals);
  if (!error) {
    error = posix_spawnattr_setflags(&attributes.attributes,
                                     POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (error) return std::unexpected(os_error_text(error));

  std::string program = command.program.string();
  std::string launcher = command.launcher ? command.launcher->string() : std::string();
  std::string niceness = std::to_string(command.niceness);
  // The programs get back the descriptor limit this process started with.
  const auto descriptor_limit = original_descriptor_limit();
  std::string descriptor_limit_arg = descriptor_limit ? std::to_string(descriptor_limit->rlim_cur) : "-";
  std::vector<char*> argv;
  if (command.launcher) {
    argv.push_back(launcher.data());
    argv.push_back(niceness.data());
    argv.push_back(descriptor_limit_arg.data());
  }
  argv.push_back(program.data());
  std::vector<std::string> args = command.args;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_entries;
  env_entries.reserve(command.env.size());
  for (const auto& [name, value] : command.env) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  {
    // Started and listed at once, so that the program's end can't come
    // between the two.
    auto& children = started_children();
    std::lock_guard lock(children.mutex);
    error = posix_spawn(&pid, argv[0], &files.actions, &attributes.attributes, argv.data(), envp.data());
    if (error) return std::unexpected(os_error_text(error));
    children.pids.push_back(pid);
  }
  // Through the launcher, a program that can't be started is reported when
  // the launcher is waited for, so that starting never waits for the
  // launcher's fork and exec.
  report_write.reset();  // the launcher and its program hold the only copies now
  lifeline_read.reset();
  // Without the launcher there is no moment before exec to do these; the
  // program may already have started helpers that keep the old values.
  if (!command.launcher && command.niceness != 0) {
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), current + command.niceness);
  }
  if (!command.launcher && descriptor_limit) {
    struct rlimit limit{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) == 0) {
      limit.rlim_cur = std::min(descriptor_limit->rlim_cur, limit.rlim_max);
      ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr);
    }
  }

  auto state = std::make_unique<ChildState>();
  state->pid = pid;
  state->pidfd = UniqueFd(open_pidfd(pid));
  if (!state->pidfd) {
    int pidfd_error = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    forget_started(pid);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error_text(pidfd_error));
  }
  state->stdout_pipe = std::move(stdout_read);
  state->stderr_pipe = std::move(stderr_read);
  state->start_report = std::move(report_read);
  state->lifeline = std::move(lifeline_write);
  state->stderr_observer = command.stderr_observer;
  // The write ends close here, so that the pipes report end of file once the
  // child (and whatever inherited them) is done.
  ChildProcess child;
  child.state_ = std::move(state);
  return child;
}

Task<Result<ProcessExit>> wait_for_exit(ChildProcess& child) {
  auto* state = child.state_.get();
  if (!state) co_return std::unexpected(os_error_text(ECHILD));
  if (state->reaped) co_return std::unexpected(os_error_text(ECHILD));

  auto executor = co_await asio::this_coro::executor;
  // Each wait works on duplicates, so that an abandoned wait leaves the
  // child's own descriptors intact.
  auto watch = [&](const UniqueFd& fd) -> Result<std::optional<asio::posix::stream_descriptor>> {
    if (!fd) return std::optional<asio::posix::stream_descriptor>();
    int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(os_error_text(errno));
    try {
      return std::optional<asio::posix::stream_descriptor>(std::in_place, executor, copy);
    } catch (const std::system_error& failure) {
      ::close(copy);
      return std::unexpected(os_error_text(failure.code()));
    }
  };
  auto pidfd = watch(state->pidfd);
  auto out = watch(state->stdout_pipe);
  auto err = watch(state->stderr_pipe);
  for (auto* watched : {&pidfd, &out, &err}) {
    if (!*watched) co_return std::unexpected(watched->error());
  }

  ProcessExit exit;
  std::error_code wait_failure;
  auto collect = collect_until_exit(**pidfd, state->pid, *out ? &**out : nullptr, *err ? &**err : nullptr, exit, wait_failure,
                                    state->stderr_observer);
  co_await on_strand(std::move(collect));
  if (wait_failure) co_return std::unexpected(os_error_text(wait_failure));

  forget_started(state->pid);
  siginfo_t info{};
  int result;
  while ((result = ::waitid(wait_by_pidfd, static_cast<id_t>(state->pidfd.get()), &info, WEXITED)) < 0 && errno == EINTR) {
  }
  if (result < 0) co_return std::unexpected(os_error_text(errno));
  state->reaped = true;
  state->pidfd.reset();
  state->stdout_pipe.reset();
  state->stderr_pipe.reset();
  const int start_error = read_start_report(state->start_report);
  state->start_report.reset();
  state->lifeline.reset();
  if (start_error) co_return std::unexpected(os_error_text(start_error));
  if (info.si_code == CLD_EXITED) {
    exit.exit_code = info.si_status;
  } else {
    exit.signal = info.si_status;
  }
  co_return exit;
}

void become_child_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

void end_started_children() {
  auto& children = started_children();
  // Held until the process ends: nothing is started or reaped after this.
  children.mutex.lock();
  kill_held(hold_trees(children.pids, children.pids), children.pids);
}

Task<Result<ProcessRun>> run_process(ProcessCommand command, std::chrono::steady_clock::duration limit) {
  auto child = spawn_process(command);
  if (!child) co_return std::unexpected(child.error());
  auto outcome = co_await with_timeout(wait_for_exit(*child), limit);
  if (!outcome) co_return ProcessRun{ProcessRun::End::timed_out, {}};  // dropping the child kills it
  if (!*outcome) co_return std::unexpected(outcome->error());
  co_return ProcessRun{ProcessRun::End::exited, std::move(**outcome)};
}

}  // namespace vorn
