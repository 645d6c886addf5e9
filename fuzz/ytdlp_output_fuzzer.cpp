// Fuzzes what vorn reads of yt-dlp's output (src/clips/ytdlp_error.cpp,
// utf8.cpp) and of its video information file (src/clips/video_info.cpp).
// The first byte picks the reader:
//   0: standard error → the page's line: one line of valid UTF-8 after the
//      fixed lead, at most 200 characters, no blank in front;
//   1: bytes → repaired UTF-8: valid (by a check of its own here), the same
//      when it already was, and repairing again changes nothing;
//   2: a file's modification time and the time now (16 + 8 bytes) → whether
//      the file is fresh, against the same rule worked out in 128 bits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "clips/utf8.hpp"
#include "clips/video_info.hpp"
#include "clips/ytdlp_error.hpp"
#include "fuzz_check.hpp"

namespace {

using vorn::fuzz::check;

// Scalars in `text` when it is well-formed UTF-8 (Unicode 3.9, table 3-7), else -1.
long scalar_count(std::string_view text) {
  long count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b < 0x80) {
      length = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return -1;
    }
    if (i + length > text.size()) return -1;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return -1;
    }
    i += length;
  }
  return count;
}

void error_line(std::string_view bytes) {
  constexpr std::string_view lead = "YouTube download failed: ";
  const std::string text = vorn::ytdlp_error_text(bytes);
  check(text.starts_with(lead), "the page's line lacks its lead", bytes, text);
  const std::string_view detail = std::string_view(text).substr(lead.size());
  const long scalars = scalar_count(detail);
  check(scalars >= 0, "the page's line isn't UTF-8", bytes, text);
  check(scalars <= 200, "the page's line is longer than 200 characters", bytes, text);
  check(detail.find('\n') == std::string_view::npos, "the page's line holds a line break", bytes, text);
  for (char blank : std::string_view(" \t\n\v\f\r")) {
    check(!detail.starts_with(blank), "the page's line starts with a blank", bytes, text);
  }
  if (bytes.find("ERROR") == std::string_view::npos) {
    check(detail == "yt-dlp couldn't download this video", "no error line, yet another text", bytes, text);
  }
}

void repaired(std::string_view bytes) {
  const std::string text = vorn::repair_utf8(bytes);
  check(scalar_count(text) >= 0, "repaired text isn't UTF-8", bytes, text);
  if (scalar_count(bytes) >= 0) check(text == bytes, "valid UTF-8 was changed", bytes, text);
  check(vorn::repair_utf8(text) == text, "repairing twice changes the text", bytes, text);
  for (std::size_t n : {0, 1, 2, 3, 200}) {
    const std::string_view first = vorn::first_scalars(text, n);
    check(std::string_view(text).starts_with(first), "the first characters aren't a prefix", bytes, first);
    const long count = scalar_count(first);
    check(count >= 0 && count == std::min<long>(static_cast<long>(n), scalar_count(text)),
          "the first characters are cut wrong", bytes, first);
  }
}

template <class T>
T take(const std::uint8_t*& data) {
  T value;
  std::memcpy(&value, data, sizeof value);
  data += sizeof value;
  return value;
}

void freshness(const std::uint8_t* data, std::size_t size, std::string_view input) {
  if (size < 24) return;
  const timespec modified{take<std::int64_t>(data), take<std::int64_t>(data)};
  const std::int64_t now_nanos = take<std::int64_t>(data);
  const std::chrono::system_clock::time_point now{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(now_nanos))};
  const __int128 giga = 1'000'000'000;
  const __int128 age = __int128(now_nanos) - (__int128(modified.tv_sec) * giga + modified.tv_nsec);
  const bool expected = modified.tv_nsec >= 0 && modified.tv_nsec < giga && age >= 0 && age < 7200 * giga;
  check(vorn::is_fresh_video_info(modified, now) == expected, "a file's freshness is judged wrong", input,
        expected ? "fresh" : "stale");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view rest = input.substr(1);
  switch (data[0] % 3) {
    case 0: error_line(rest); break;
    case 1: repaired(rest); break;
    case 2: freshness(data + 1, size - 1, input); break;
  }
  return 0;
}
