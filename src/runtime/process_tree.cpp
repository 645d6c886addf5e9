/*
 * Walks process trees through /proc, freezes them with SIGSTOP and then kills them. hold_trees
 * keeps the pids still to visit on a stack, opens a pidfd for each, stops it, and only then reads
 * its children; it repeats until a pass adds nothing. The list it returns goes to kill_held, which
 * signals through the same pidfds. Neither function closes those descriptors, so that is left to
 * the caller.
 */
#include "runtime/process_tree.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn {

namespace {

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int signal_number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

// "pid (name) state ppid pgrp …" of /proc/<pid>/stat, past the name (which
// may hold spaces and parentheses); false when the process is gone.
bool read_stat(pid_t pid, char& state, pid_t& parent, pid_t& group) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "re");
  if (!file) return false;
  char line[512];
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  // The last ')' ends the name, whatever the name holds: in "12 (a) b) S 1 12" the scan starts
  // after "b)" and reads S, 1 and 12.
  const char* name_end = read ? std::strrchr(line, ')') : nullptr;
  int parent_id = 0, group_id = 0;
  if (!name_end || std::sscanf(name_end + 1, " %c %d %d", &state, &parent_id, &group_id) != 3) return false;
  parent = parent_id;
  group = group_id;
  return true;
}

bool held_already(const std::vector<HeldProcess>& held, pid_t pid) {
  return std::any_of(held.begin(), held.end(), [pid](const HeldProcess& process) { return process.pid == pid; });
}

}  // namespace

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  bool listed = false;
  if (DIR* tasks = ::opendir(path)) {
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
      // The precision caps the entry name, so the longest path (48 characters) fits the buffer.
      std::snprintf(path, sizeof path, "/proc/%d/task/%.16s/children", static_cast<int>(pid), task->d_name);
      FILE* file = std::fopen(path, "re");
      if (!file) continue;
      // One readable file is enough to skip the table scan below, even if it lists no child.
      listed = true;
      for (int child; std::fscanf(file, "%d", &child) == 1;) children.push_back(child);
      std::fclose(file);
    }
    ::closedir(tasks);
  }
  if (listed) return children;
  if (DIR* processes = ::opendir("/proc")) {
    while (const dirent* process = ::readdir(processes)) {
      if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
      const pid_t candidate = std::atoi(process->d_name);
      char state = 0;
      pid_t parent = 0, group = 0;
      // A process that vanished since readdir fails read_stat and is skipped.
      if (read_stat(candidate, state, parent, group) && parent == pid) children.push_back(candidate);
    }
    ::closedir(processes);
  }
  return children;
}

pid_t process_group_of(pid_t pid) {
  char state = 0;
  pid_t parent = 0, group = 0;
  return read_stat(pid, state, parent, group) ? group : -1;
}

std::vector<HeldProcess> hold_trees(const std::vector<pid_t>& roots, const std::vector<pid_t>& groups) {
  for (const pid_t group : groups) {
    if (group > 0) ::kill(-group, SIGSTOP);  // never 0: that would be this process's own group
  }
  std::vector<HeldProcess> held;
  std::vector<pid_t> to_hold(roots.begin(), roots.end());
  // What a dead leader's group left comes to this process, as its
  // subreaper.
  const auto add_adopted = [&] {
    for (const pid_t child : children_of(::getpid())) {
      // A leader itself is no leftover: its owner reaps it.
      if (held_already(held, child) || std::find(groups.begin(), groups.end(), child) != groups.end()) continue;
      if (std::find(groups.begin(), groups.end(), process_group_of(child)) != groups.end()) to_hold.push_back(child);
    }
  };
  if (!groups.empty()) add_adopted();
  const auto hold_waiting = [&] {
    while (!to_hold.empty()) {
      const pid_t pid = to_hold.back();
      to_hold.pop_back();
      // The same pid may be on the stack twice, from a root and from its parent's list; this check
      // keeps it from being held twice.
      if (pid <= 0 || held_already(held, pid)) continue;
      const int pidfd = open_pidfd(pid);
      if (pidfd < 0) continue;  // gone
      // The stop has to come before children_of below, or the process could fork a child after its
      // list was read.
      signal_pidfd(pidfd, SIGSTOP);
      held.push_back({pid, pidfd});
      for (const pid_t child : children_of(pid)) to_hold.push_back(child);
    }
  };
  hold_waiting();
  // With 3 processes held, a pass that finds one orphan leaves 4, so another pass runs; that one
  // finds nothing, 4 is not above 4, and the loop ends.
  for (bool grew = true; grew;) {
    const std::size_t before = held.size();
    for (std::size_t i = 0; i < before; ++i) {
      for (const pid_t child : children_of(held[i].pid)) {
        if (!held_already(held, child)) to_hold.push_back(child);
      }
    }
    if (!groups.empty()) add_adopted();
    hold_waiting();
    grew = held.size() > before;
  }
  return held;
}

void kill_held(const std::vector<HeldProcess>& held, const std::vector<pid_t>& groups) {
  for (const auto& process : held) signal_pidfd(process.pidfd, SIGKILL);
  // Group members outside the held trees were stopped by hold_trees but have no pidfd in the list,
  // so this signal is what ends them.
  for (const pid_t group : groups) {
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

}  // namespace vorn
