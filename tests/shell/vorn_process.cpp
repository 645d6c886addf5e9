/*
 * Runs a program as a child process under a controlled environment, finds the web processes below
 * it and ends it when the test is done. The pid returned by the spawn functions is the key to the
 * rest: the search follows parent links in /proc up to it, and the reaper signals and waits on it.
 * Nothing is cached, so each search reads /proc afresh and callers can poll it.
 */
#include "vorn_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace vorn::test {

pid_t spawn_vorn(const char* program, const EnvironmentChanges& changes) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const char* name : {"XDG_DATA_DIRS", "WEBKIT_DISABLE_DMABUF_RENDERER", "DBUS_SESSION_BUS_ADDRESS"})
      ::unsetenv(name);
    // Applied in order after the removals, so a listed change can set a removed variable again and
    // a later entry wins over an earlier one.
    for (const auto& [name, value] : changes) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::execl(program, program, static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
  }
  return pid;
}

pid_t spawn_vorn_under(const char* program, const std::filesystem::path& root, const EnvironmentChanges& more) {
  EnvironmentChanges changes;
  for (const auto& [dir, variable] : {std::pair{"home", "HOME"}, std::pair{"data", "XDG_DATA_HOME"},
                                      std::pair{"cache", "XDG_CACHE_HOME"}, std::pair{"config", "XDG_CONFIG_HOME"},
                                      std::pair{"state", "XDG_STATE_HOME"}}) {
    std::filesystem::create_directories(root / dir);
    changes.emplace_back(variable, (root / dir).string());
  }
  // Appended last so that the caller's values override the folders set above.
  changes.insert(changes.end(), more.begin(), more.end());
  return spawn_vorn(program, changes);
}

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<pid_t> web_processes_of(pid_t parent) {
  struct Process {
    pid_t ppid = 0;
    char state = 0;
    std::string command;
  };
  std::map<pid_t, Process> processes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    // The command may itself contain spaces or parentheses, so it ends at the last ")": "42 (a) b)
    // S 7" gives command "a) b", state S and parent 7.
    const auto open = stat.find('('), close = stat.rfind(')');
    // A process that ends during the scan can leave no text to parse.
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    Process process;
    rest >> process.state >> process.ppid;
    process.command = stat.substr(open + 1, close - open - 1);
    processes[static_cast<pid_t>(std::stoi(name))] = process;
  }
  // Sandboxed, a web process runs under the sandbox's own processes.
  auto descends_from_parent = [&](pid_t pid) {
    // Climbs at most eight parent links, so the walk ends even if entries read at different
    // moments disagree.
    for (int depth = 0; depth < 8; ++depth) {
      auto found = processes.find(pid);
      if (found == processes.end()) return false;
      if (found->second.ppid == parent) return true;
      pid = found->second.ppid;
    }
    return false;
  };
  std::vector<pid_t> found;
  for (const auto& [pid, process] : processes) {
    if (process.command == "WebKitWebProces" && process.state != 'Z' && descends_from_parent(pid)) found.push_back(pid);
  }
  return found;
}

pid_t web_process_of(pid_t parent) {
  const auto found = web_processes_of(parent);
  // The map is ordered by pid, so this is the lowest one.
  return found.empty() ? 0 : found.front();
}

ChildReaper::~ChildReaper() {
  // A pid of 0 or below would make kill address a group of processes. With WNOHANG, waitpid
  // returns 0 only while the child runs; one that has already exited is reaped right here.
  if (pid > 0 && ::kill(pid, 0) == 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace vorn::test
