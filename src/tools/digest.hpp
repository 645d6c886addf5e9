// SHA-256, as the tool set writes digests: of a buffer, or of pieces as they
// come.
#pragma once

#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace vorn {

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const char> bytes);
  // The digest of everything so far, as 64 lowercase hexadecimal digits;
  // empty (which matches no digest) when OpenSSL failed. Call it once.
  std::string hex_digest();

 private:
  evp_md_ctx_st* context_;
  bool failed_ = false;
};

}  // namespace vorn
