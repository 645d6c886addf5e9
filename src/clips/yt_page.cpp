#include "clips/yt_page.hpp"

#include <chrono>
#include <cstdint>

#include "build_config.hpp"
#include "clips/clip_dir.hpp"
#include "clips/commands.hpp"
#include "clips/utf8.hpp"
#include "clips/video_info.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "tools/install.hpp"
#include "url/youtube_link.hpp"

namespace vorn {

namespace {

constexpr std::chrono::seconds watch_page_limit{20};
// The time limit alone doesn't bound the size: a page that never ends grew
// to gigabytes well within it. Real watch pages are a megabyte or two.
constexpr std::uint64_t watch_page_size_limit = 64 * 1024 * 1024;

// Readies what a clip of this video will need. The clip directory is made
// even when the tools can't be installed; every failure is dropped, since
// nobody waits for this task.
Task<void> warm_up(AppHandle app, std::string video_id) {
  auto tools = co_await ensure_tools(app);
  auto dir = co_await clip_dir_off_workers(app);
  if (!tools || !dir) co_return;
  co_await fetch_video_info(std::move(*tools), std::move(*dir), probe_link(video_id), video_id, probe_time_limit,
                            ProbePriority::background);
}

}  // namespace

void start_warm_up(const AppHandle& app, std::string video_id) {
  spawn_detached(app.executor, warm_up(app, std::move(video_id)));
}

std::string youtube_user_agent() {
  std::string agent = std::string(build::browser_user_agent) + std::string(build::product_tag);
  const std::string_view tag = build::product_tag;
  for (auto at = agent.find(tag); !tag.empty() && at != std::string::npos; at = agent.find(tag, at)) {
    agent.erase(at, tag.size());
  }
  return agent;
}

Task<Result<std::string>> fetch_watch_page(std::string watch_origin, std::string video_id) {
  auto client = make_http_client(watch_page_limit, {{"User-Agent", youtube_user_agent()}});
  if (!client) co_return std::unexpected(client.error());

  HttpRequest request;
  request.method = "GET";
  request.url = watch_origin + "/watch?v=" + video_id + "&hl=en";
  request.headers = {{"Accept-Language", "en-US,en;q=0.9"}, {"Cookie", "CONSENT=YES+1"}};
  request.max_body_bytes = watch_page_size_limit;
  auto response = co_await http_send(*client, std::move(request));
  if (!response) {
    // A body that breaks off is reported as it is; a page that never came
    // (or came with an error status) gets the lead-in.
    if (response.error().failure == HttpFailure::body || response.error().failure == HttpFailure::builder) {
      co_return std::unexpected(response.error().text);
    }
    co_return std::unexpected("Couldn't open the YouTube page: " + response.error().text);
  }
  co_return repair_utf8(response->body);
}

Task<Result<std::string>> yt_page(AppHandle app, std::string video_id) {
  if (!is_video_id(video_id)) co_return std::unexpected(std::string("Not a YouTube video id."));
  start_warm_up(app, video_id);
  co_return co_await fetch_watch_page("https://" + std::string(build::youtube_web_host), std::move(video_id));
}

}  // namespace vorn
