// SHA-256 of a buffer, as the tool set writes digests.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace vorn
