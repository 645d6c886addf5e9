// Punycode decoding after RFC 3492, section 6.2.
#include "url/punycode.hpp"

#include <cstdint>

namespace vorn::url_text {
namespace {

constexpr std::uint32_t base = 36;
constexpr std::uint32_t tmin = 1;
constexpr std::uint32_t tmax = 26;
constexpr std::uint32_t skew = 38;
constexpr std::uint32_t damp = 700;
constexpr std::uint32_t initial_bias = 72;
constexpr std::uint32_t initial_n = 128;
constexpr std::uint32_t max_value = 0xFFFFFFFFu;

// Computes the bias for the next delta from the size of the last one, so that the digit thresholds
// suit deltas of similar size. num_points counts the new code point too and is therefore never
// zero.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t num_points, bool first_time) {
  delta = first_time ? delta / damp : delta / 2;
  delta += delta / num_points;
  std::uint32_t k = 0;
  while (delta > ((base - tmin) * tmax) / 2) {
    delta /= base - tmin;
    k += base;
  }
  return k + (base - tmin + 1) * delta / (delta + skew);
}

std::optional<std::uint32_t> digit_value(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
  return std::nullopt;
}

}  // namespace

// Traced for "bcher-kva": the output starts as "bcher", and k, v, a (10, 21, 0) give i = 10 + 21 *
// 35 = 745. With count 6, n = 128 + 124 = 252 and i = 1, so U+00FC goes in at index 1.
std::optional<std::u32string> punycode_decode(std::string_view input) {
  std::u32string output;
  std::size_t start = 0;
  if (const auto delimiter = input.rfind('-'); delimiter != std::string_view::npos) {
    for (std::size_t j = 0; j < delimiter; ++j) {
      if (static_cast<unsigned char>(input[j]) >= 0x80) return std::nullopt;
      output.push_back(static_cast<unsigned char>(input[j]));
    }
    start = delimiter + 1;
  }
  std::uint32_t n = initial_n;
  std::uint32_t i = 0;
  std::uint32_t bias = initial_bias;
  std::size_t in = start;
  while (in < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (in >= input.size()) return std::nullopt;
      const auto digit = digit_value(input[in++]);
      if (!digit) return std::nullopt;
      // Each overflow test comes before the arithmetic it guards, since unsigned wrap-around would
      // silently yield a wrong code point.
      if (*digit > (max_value - i) / w) return std::nullopt;
      i += *digit * w;
      const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
      if (*digit < t) break;
      if (w > max_value / (base - t)) return std::nullopt;
      w *= base - t;
    }
    const auto count = static_cast<std::uint32_t>(output.size() + 1);
    bias = adapt(i - old_i, count, old_i == 0);
    // The quotient by count says how far the code point advances, the remainder where it is
    // inserted.
    if (i / count > max_value - n) return std::nullopt;
    n += i / count;
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF) || n < 0x80) return std::nullopt;
    output.insert(output.begin() + i, static_cast<char32_t>(n));
    // The next insertion position is counted from just after this one.
    ++i;
  }
  return output;
}

}  // namespace vorn::url_text
