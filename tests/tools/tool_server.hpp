// A loopback HTTPS server for tool downloads at https://tools.test:<port>/,
// which serves what the test puts on it and records every request.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_server.hpp"
#include "tools/tool_set.hpp"

namespace vorn::test {

class ToolServer {
 public:
  ToolServer();
  ~ToolServer();
  ToolServer(const ToolServer&) = delete;
  ToolServer& operator=(const ToolServer&) = delete;
  // Answers GET `path` with `status` and `body`; other paths get 404.
  void serve(const std::string& path, std::string body, int status = 200);
  // Announces `declared_length` bytes, sends `body` (fewer) and drops the
  // connection.
  void serve_cut_short(const std::string& path, std::string body, std::size_t declared_length);
  // While held, requests are taken (and recorded) but not answered.
  void hold(bool held);
  // Answers GET `path` with `body`, but sends only its first `sent` bytes
  // until release_stalls() (or the server's end).
  void serve_stalled(const std::string& path, std::string body, std::size_t sent);
  void release_stalls();
  std::string url(const std::string& path) const { return base_ + path; }
  // The paths requested since the last call, in order.
  std::vector<std::string> take_requests();

 private:
  struct Reply {
    int status;
    std::string body;
    std::size_t declared_length = 0;  // 0: the body's own
    std::optional<std::size_t> stall_at;
  };
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<ServedOnLoopback> served_;
  std::string base_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  bool stalling_ = true;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
};

// The contents a test pins: two archives and one executable.
struct ToolFiles {
  std::string ffmpeg_zip;
  std::string deno_zip;
  std::string ytdlp;
};

// A tool set like the real one, for files served at /ffmpeg.zip, /deno.zip
// and /yt-dlp_linux, pinned to the digests of `files`.
std::vector<ToolSpec> tool_set_for(const ToolServer& server, const ToolFiles& files);

}  // namespace vorn::test
