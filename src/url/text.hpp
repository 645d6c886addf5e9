// Code points, UTF-8 and percent-encoding as the WHATWG URL and Encoding
// Standards define them. Internal to the URL room.
#pragma once

#include <string>
#include <string_view>

namespace vorn::url_text {

// UTF-8 to code points; every invalid byte sequence becomes U+FFFD the way
// the Encoding Standard's decoder does it (one U+FFFD per maximal subpart).
std::u32string utf8_decode(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);
std::string utf8_encode(std::u32string_view code_points);

// The URL Standard's percent-encode sets, each a superset of the one before.
enum class EncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,
};

bool in_encode_set(char32_t code_point, EncodeSet set);

// Appends the code point, UTF-8 encoded and percent-encoded when it is in `set`.
void append_percent_encoded(std::string& out, char32_t code_point, EncodeSet set);

// Bytes of "%XX" escapes decoded; a "%" without two hex digits stays as is.
std::string percent_decode(std::string_view input);

inline bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
inline int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

}  // namespace vorn::url_text
