// YouTube link rules on top of the URL reader.
#include "url/youtube_link.hpp"

#include <array>
#include <vector>

#include "url/url.hpp"

namespace vorn {
namespace {

constexpr std::string_view main_web_host = "youtube.com";
constexpr std::string_view mobile_web_host = "m.youtube.com";
constexpr std::string_view music_host = "music.youtube.com";
constexpr std::string_view short_link_host = "youtu.be";

constexpr std::array<std::string_view, 4> link_hosts = {main_web_host, mobile_web_host, music_host,
                                                        short_link_host};

std::string ascii_lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool is_video_id(std::string_view text) {
  if (text.size() != 11) return false;
  for (char c : text) {
    // Explicit ASCII ranges keep the answer independent of the locale, and bytes of multi-byte
    // UTF-8 characters fall outside all of them.
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool is_youtube_link(std::string_view link) {
  const auto url = parse_url(link);
  if (!url || (url->scheme != "https" && url->scheme != "http")) return false;
  std::string_view host;
  // The lowered text needs a named local: host is only a view into it and is read until the loop
  // ends.
  const std::string lowered = ascii_lowercase(host_text(*url));
  host = lowered;
  if (host.starts_with("www.")) host.remove_prefix(4);
  for (std::string_view link_host : link_hosts) {
    if (host == link_host) return true;
  }
  return false;
}

std::optional<std::string> youtube_video_id(std::string_view link) {
  const auto url = parse_url(link);
  if (!url || !url->host) return std::nullopt;
  std::string_view host = *url->host;
  while (host.starts_with("www.")) host.remove_prefix(4);
  while (host.starts_with("m.")) host.remove_prefix(2);

  std::vector<std::string_view> segments;
  if (!url->opaque_path) {
    for (const auto& segment : url->path) {
      // Dropping empty segments lets a doubled slash through: on youtu.be, the path "//abc" still
      // yields "abc" as the first segment.
      if (!segment.empty()) segments.push_back(segment);
    }
  }

  std::optional<std::string> candidate;
  if (host == short_link_host) {
    if (!segments.empty()) candidate = std::string(segments.front());
  } else {
    for (auto& [name, value] : parse_form_urlencoded(url->query.value_or(""))) {
      // The first "v" settles the candidate even when its value is no valid id. "/shorts/<id>?v=x"
      // therefore gives nullopt: "x" blocks the path lookup below and then fails the length check.
      if (name == "v") {
        candidate = std::move(value);
        break;
      }
    }
    if (!candidate && segments.size() >= 2 &&
        (segments[0] == "shorts" || segments[0] == "embed" || segments[0] == "live")) {
      candidate = std::string(segments[1]);
    }
  }
  if (candidate && is_video_id(*candidate)) return candidate;
  return std::nullopt;
}

}  // namespace vorn
