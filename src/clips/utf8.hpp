// Text from outside programs and servers arrives as bytes that need not be
// valid UTF-8. These helpers make it valid without refusing it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// Decodes `bytes` as UTF-8, replacing each maximal subpart of an ill-formed
// sequence with U+FFFD (the Unicode Standard's recommended practice, which
// the WHATWG Encoding Standard's decoder follows).
std::string repair_utf8(std::string_view bytes);

// The first `count` Unicode scalar values of valid UTF-8 `text` (all of it
// when it holds fewer).
std::string_view first_scalars(std::string_view text, std::size_t count);

}  // namespace vorn
