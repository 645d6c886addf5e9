// Reading and ending process trees through /proc. Plain system calls only:
// vorn-launcher, a separate small program, uses it too.
#pragma once

#include <sys/types.h>

#include <vector>

namespace vorn {

// The children of every thread of `pid` (a child belongs to the thread that
// forked it). Where the kernel lacks the children files, the process table
// is scanned for processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid);

// The process group of `pid`; -1 when it is gone.
pid_t process_group_of(pid_t pid);

// A process held still for ending: stopped, and named by a pidfd so that a
// later signal can't reach another process that got its id.
struct HeldProcess {
  pid_t pid;
  int pidfd;
};

// Stops every process of the trees below `roots` (the roots included), every
// member of the groups `groups` name, and the trees below this process's
// children in those groups (what a dead group leader left, which came to
// this process as its subreaper), a parent before its children:
// once a stop is pending a process can't fork, and a stopped one neither
// forks nor reaps, so the children read after the stop are all it has.
// Children that come up the tree meanwhile (an unstopped one's orphans
// reach the nearest subreaper) are read again until no new one shows.
// Descendants that left their group or session are found all the same.
std::vector<HeldProcess> hold_trees(const std::vector<pid_t>& roots, const std::vector<pid_t>& groups);

// Kills the held processes (a stopped process dies of SIGKILL as well) and
// the groups. The pidfds stay open.
void kill_held(const std::vector<HeldProcess>& held, const std::vector<pid_t>& groups);

}  // namespace vorn
