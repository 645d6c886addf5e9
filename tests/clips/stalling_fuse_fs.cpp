// A FUSE file system that misbehaves the way a hung or broken mount does, for
// the upload tests: stalling_fuse_fs MOUNTPOINT. It serves, read-only:
//   /             a directory whose size is 0 (as btrfs and FUSE report)
//   /a/, /b/      two more such directories
//   *hung*        in any of them, names whose lookup is never answered (one
//                 directory per caller: the kernel may hold back a second
//                 lookup in a directory while one is in progress)
//   /stalled.mp4  a regular file of 65536 bytes whose reads are never answered
// Requests it leaves unanswered cost nothing: it runs one thread and never
// blocks but to wait for the next request. On its standard output it prints
// "ready" once mounted and "stalled" for each request it leaves unanswered;
// it ends (and the kernel fails every unanswered request) when killed or when
// the connection is aborted.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void report(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

constexpr fuse_ino_t stalled_inode = 2;
constexpr fuse_ino_t directory_a = 3;
constexpr fuse_ino_t directory_b = 4;

bool is_directory(fuse_ino_t inode) { return inode == FUSE_ROOT_ID || inode == directory_a || inode == directory_b; }
constexpr off_t stalled_size = 65536;

bool attributes(fuse_ino_t inode, struct stat& attr) {
  attr = {};
  attr.st_ino = inode;
  if (is_directory(inode)) {
    attr.st_mode = S_IFDIR | 0755;
    attr.st_nlink = 2;
    attr.st_size = 0;
    return true;
  }
  if (inode == stalled_inode) {
    attr.st_mode = S_IFREG | 0644;
    attr.st_nlink = 1;
    attr.st_size = stalled_size;
    return true;
  }
  return false;
}

void on_lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  if (is_directory(parent) && std::strstr(name, "hung") != nullptr) {
    report("stalled");  // and never answered
    return;
  }
  fuse_ino_t found = 0;
  if (parent == FUSE_ROOT_ID && std::strcmp(name, "stalled.mp4") == 0) found = stalled_inode;
  if (parent == FUSE_ROOT_ID && std::strcmp(name, "a") == 0) found = directory_a;
  if (parent == FUSE_ROOT_ID && std::strcmp(name, "b") == 0) found = directory_b;
  if (found == 0) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  fuse_entry_param entry{};
  entry.ino = found;
  attributes(found, entry.attr);
  fuse_reply_entry(request, &entry);
}

void on_getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
  struct stat attr {};
  if (!attributes(inode, attr)) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  fuse_reply_attr(request, &attr, 0);
}

void on_open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
  if (inode != stalled_inode) {
    fuse_reply_err(request, EISDIR);
    return;
  }
  file->keep_cache = 0;
  fuse_reply_open(request, file);
}

void on_read(fuse_req_t, fuse_ino_t, size_t, off_t, fuse_file_info*) { report("stalled"); }  // never answered

void on_opendir(fuse_req_t request, fuse_ino_t, fuse_file_info* file) { fuse_reply_open(request, file); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stalling_fuse_fs MOUNTPOINT\n");
    return 2;
  }
  fuse_lowlevel_ops operations{};
  operations.lookup = on_lookup;
  operations.getattr = on_getattr;
  operations.open = on_open;
  operations.read = on_read;
  operations.opendir = on_opendir;
  char program[] = "stalling_fuse_fs";
  char* fuse_argv[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
  fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, nullptr);
  if (!session) return 1;
  if (fuse_session_mount(session, argv[1]) != 0) {
    fuse_session_destroy(session);
    return 1;
  }
  report("ready");
  fuse_session_loop(session);
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  return 0;
}
