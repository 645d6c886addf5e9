// Punycode decoding (RFC 3492), for checking the A-labels of a host.
// Internal to the URL room.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::url_text {

// Decodes the part of an A-label after "xn--"; nullopt when it is not valid
// Punycode or decodes to something that is not a Unicode scalar value.
std::optional<std::u32string> punycode_decode(std::string_view encoded);

}  // namespace vorn::url_text
