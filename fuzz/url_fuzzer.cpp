// Fuzzes the URL reader: nothing may crash or trip the sanitizers, and a
// parsed URL's serialisation must read back as the same URL. The first byte
// picks a base URL (or none); the rest is the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.hpp"
#include "url/youtube_link.hpp"

namespace {

const char* const bases[] = {
    "https://user:pass@example.org:8080/a/b/c?q=1#frag",
    "file:///C:/dir/file.txt",
    "file://host/share/file",
    "sc://host/path/to?x",
    "non-special:opaque?x#y",
    "http://[::1]/",
};

void fail(const char* what, std::string_view input, const std::string& first, const std::string& second) {
  std::fprintf(stderr, "%s\ninput: %.*s\nfirst: %s\nsecond: %s\n", what, static_cast<int>(input.size()),
               input.data(), first.c_str(), second.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t base_choice = data[0] % (std::size(bases) + 1);
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  std::optional<vorn::Url> base;
  if (base_choice < std::size(bases)) base = vorn::parse_url(bases[base_choice]);

  const auto url = vorn::parse_url(input, base ? &*base : nullptr);
  if (url) {
    const std::string href = vorn::href(*url);
    const auto again = vorn::parse_url(href);
    if (!again) fail("serialisation does not parse", input, href, "");
    if (vorn::href(*again) != href) fail("serialisation reads back differently", input, href, vorn::href(*again));
    (void)vorn::origin(*url);
    (void)vorn::parse_form_urlencoded(url->query.value_or(""));
  }
  (void)vorn::parse_form_urlencoded(input);
  (void)vorn::youtube_video_id(input);
  (void)vorn::is_youtube_link(input);
  return 0;
}
