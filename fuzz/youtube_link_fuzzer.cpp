// Fuzzes the YouTube link reader (src/url/youtube_link.cpp). Nothing may
// crash; an id it finds is a video id; a link reads the same after the URL
// reader writes it out again; and a video id read from the links vorn
// builds from it is that id again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "url/url.hpp"
#include "url/youtube_link.hpp"

using vorn::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  const auto id = vorn::youtube_video_id(link);
  if (id) check(vorn::is_video_id(*id), "the link reader gave an id that isn't one", link, *id);
  const bool is_link = vorn::is_youtube_link(link);

  if (const auto url = vorn::parse_url(link)) {
    const std::string href = vorn::href(*url);
    const auto id_again = vorn::youtube_video_id(href);
    check(id == id_again, "the written-out link names another video", link, id.value_or("(none)"),
          id_again.value_or("(none)"));
    check(is_link == vorn::is_youtube_link(href), "the written-out link is judged differently", link, href);
  } else {
    check(!id && !is_link, "something that isn't a URL passed as a link", link);
  }

  if (size >= 11 && vorn::is_video_id(link.substr(0, 11))) {
    const std::string candidate(link.substr(0, 11));
    for (const std::string& built : {"https://www.youtube.com/watch?v=" + candidate, "https://youtu.be/" + candidate,
                                     "https://m.youtube.com/shorts/" + candidate}) {
      check(vorn::is_youtube_link(built), "a built link isn't a YouTube link", link, built);
      check(vorn::youtube_video_id(built) == candidate, "a built link names another video", link, built);
    }
  }
  return 0;
}
