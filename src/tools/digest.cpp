#include "tools/digest.hpp"

#include <array>

#include <openssl/evp.h>

namespace vorn {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // Failing here means OpenSSL has no memory or no SHA-256; the empty digest
  // then matches no pin, so the download is refused.
  failed_ = !context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::span<const char> bytes) {
  if (!failed_ && EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) failed_ = true;
}

std::string Sha256::hex_digest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  if (failed_ || EVP_DigestFinal_ex(context_, digest.data(), &digest_length) != 1) return {};
  failed_ = true;  // finished: nothing more goes in
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest_length);
  for (unsigned int i = 0; i < digest_length; ++i) {
    hex += hex_digits[digest[i] >> 4];
    hex += hex_digits[digest[i] & 0x0f];
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex_digest();
}

}  // namespace vorn
