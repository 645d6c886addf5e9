/*
 * Implements the HTTPS server that stands in for the tools' download sites. One handler takes each
 * GET: it records the path, waits while the server is held, and then looks the path up among the
 * replies the test has set. Test thread and handlers share the replies, requests and flags under
 * one mutex, and a condition variable wakes handlers when a flag changes.
 */
#include "tool_server.hpp"

#include "tools/digest.hpp"

namespace vorn::test {

ToolServer::ToolServer() : server_(make_https_server()) {
  server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    // Recorded before the wait, so a test can see a request arrive while the server is held. The
    // reply is looked up after it, so one set in the meantime still counts.
    requests_.push_back(request.path);
    released_.wait(lock, [this] { return !held_; });
    if (auto it = replies_.find(request.path); it != replies_.end()) {
      const Reply& reply = it->second;
      response.status = reply.status;
      if (reply.stall_at) {
        response.set_content_provider(
            reply.body.size(), "application/octet-stream",
            [this, body = reply.body, stall_at = *reply.stall_at](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset < stall_at) return sink.write(body.data() + offset, stall_at - offset);
              std::unique_lock lock(mutex_);
              released_.wait(lock, [this] { return !stalling_; });
              return sink.write(body.data() + offset, body.size() - offset);
            });
      } else if (reply.declared_length == 0) {
        response.set_content(reply.body, "application/octet-stream");
      } else {
        response.set_content_provider(reply.declared_length, "application/octet-stream",
                                      [body = reply.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                        sink.write(body.data(), body.size());
                                        return false;  // the server drops the connection
                                      });
      }
    } else {
      response.status = 404;
    }
  });
  served_ = std::make_unique<ServedOnLoopback>(*server_);
  base_ = "https://tools.test:" + std::to_string(served_->port());
}

ToolServer::~ToolServer() {
  // Both waits must be released first, or a blocked handler would keep the server from stopping.
  hold(false);
  release_stalls();
  served_.reset();  // stops the server and its handlers before the members they use go
}

void ToolServer::hold(bool held) {
  std::lock_guard lock(mutex_);
  held_ = held;
  released_.notify_all();
}

// `sent` must not exceed the body's size, as the first write isn't limited to it.
void ToolServer::serve_stalled(const std::string& path, std::string body, std::size_t sent) {
  std::lock_guard lock(mutex_);
  replies_[path] = Reply{200, std::move(body), 0, sent};
}

void ToolServer::release_stalls() {
  std::lock_guard lock(mutex_);
  // Nothing sets this back, so later stalled replies go out without a pause.
  stalling_ = false;
  released_.notify_all();
}

void ToolServer::serve(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mutex_);
  replies_[path] = Reply{status, std::move(body)};
}

void ToolServer::serve_cut_short(const std::string& path, std::string body, std::size_t declared_length) {
  std::lock_guard lock(mutex_);
  replies_[path] = Reply{200, std::move(body), declared_length};
}

std::vector<std::string> ToolServer::take_requests() {
  std::lock_guard lock(mutex_);
  return std::exchange(requests_, {});
}

std::vector<ToolSpec> tool_set_for(const ToolServer& server, const ToolFiles& files) {
  return {
      ToolSpec{.name = "ffmpeg", .version = "9.1", .download_url = server.url("/ffmpeg.zip"),
               .sha256 = sha256_hex(files.ffmpeg_zip), .members = {{"ffmpeg", "ffmpeg"}}, .file_name = ""},
      ToolSpec{.name = "deno", .version = "2.9.8", .download_url = server.url("/deno.zip"),
               .sha256 = sha256_hex(files.deno_zip), .members = {{"deno", "deno"}}, .file_name = ""},
      ToolSpec{.name = "yt-dlp", .version = "2026.11.23", .download_url = server.url("/yt-dlp_linux"),
               .sha256 = sha256_hex(files.ytdlp), .members = {}, .file_name = "yt-dlp"},
  };
}

}  // namespace vorn::test
