#include "tool_server.hpp"

#include "tools/digest.hpp"

namespace vorn::test {

ToolServer::ToolServer() : server_(make_https_server()) {
  server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request.path);
    if (auto it = replies_.find(request.path); it != replies_.end()) {
      response.status = it->second.status;
      response.set_content(it->second.body, "application/octet-stream");
    } else {
      response.status = 404;
    }
  });
  served_ = std::make_unique<ServedOnLoopback>(*server_);
  base_ = "https://tools.test:" + std::to_string(served_->port());
}

void ToolServer::serve(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mutex_);
  replies_[path] = Reply{status, std::move(body)};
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
