#include "clips/utf8.hpp"

#include <cstdint>

namespace vorn {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `bytes[i]`, or 0 when it is
// ill-formed; `subpart` is then the length of the maximal subpart to
// replace (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t& subpart) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t lead = byte(i);
  subpart = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lower = 0x80, upper = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lower = 0xA0;  // no overlong forms
    if (lead == 0xED) upper = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lower = 0x90;  // no overlong forms
    if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;  // a continuation byte or a lead byte that never occurs
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= bytes.size()) return 0;
    const std::uint8_t b = byte(i + k);
    const bool fits = k == 1 ? (b >= lower && b <= upper) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return 0;
    subpart = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, most of any web page, are copied whole.
    std::size_t ascii_end = i;
    while (ascii_end < bytes.size() && static_cast<std::uint8_t>(bytes[ascii_end]) < 0x80) ++ascii_end;
    if (ascii_end > i) {
      text.append(bytes.substr(i, ascii_end - i));
      i = ascii_end;
      continue;
    }
    std::size_t subpart = 1;
    if (const std::size_t length = sequence_length(bytes, i, subpart)) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      text.append(replacement);
      i += subpart;
    }
  }
  return text;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    ++i;
    while (i < text.size() && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace vorn
