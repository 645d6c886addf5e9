#include "tools/root_certs.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace vorn {
namespace {

constexpr std::uint8_t root_certs_der[] = {
#include "tools/root_certs_der.inc"
};

// Length of the DER element (tag, length, content) at the start of `bytes`,
// or 0 when it isn't a well-formed SEQUENCE that fits.
std::size_t der_sequence_length(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2 || bytes[0] != 0x30) return 0;
  std::size_t header = 2;
  std::size_t content = bytes[1];
  if (content & 0x80) {
    const std::size_t length_bytes = content & 0x7f;
    if (length_bytes == 0 || length_bytes > 4 || bytes.size() < 2 + length_bytes) return 0;
    content = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) content = (content << 8) | bytes[2 + i];
    header += length_bytes;
  }
  if (content > bytes.size() - header) return 0;
  return header + content;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> root_certificates() {
  std::vector<std::span<const std::uint8_t>> certificates;
  std::span<const std::uint8_t> rest(root_certs_der);
  while (!rest.empty()) {
    const std::size_t length = der_sequence_length(rest);
    if (length == 0) break;  // not DER: the tests check that the built-in data parses whole
    certificates.push_back(rest.first(length));
    rest = rest.subspan(length);
  }
  return certificates;
}

namespace {

// Appends one CERTIFICATE block. Every 48 DER bytes make one full 64-character
// line of base64, so the lines are encoded one at a time, straight into `text`.
void append_pem_certificate(std::string& text, std::span<const std::uint8_t> der) {
  constexpr std::size_t bytes_per_line = 48;
  text += "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t at = 0; at < der.size(); at += bytes_per_line) {
    const auto line = der.subspan(at, std::min(bytes_per_line, der.size() - at));
    const std::size_t old_size = text.size();
    text.resize(old_size + 64 + 1);  // a line and the encoder's final NUL
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + old_size), line.data(),
                                        static_cast<int>(line.size()));
    text.resize(old_size + static_cast<std::size_t>(written));
    text += '\n';
  }
  text += "-----END CERTIFICATE-----\n";
}

}  // namespace

std::string pem_certificate(std::span<const std::uint8_t> der) {
  std::string block;
  append_pem_certificate(block, der);
  return block;
}

std::string cacert_pem() {
  const auto certificates = root_certificates();
  std::string text;
  text.reserve(sizeof(root_certs_der) * 4 / 3 + sizeof(root_certs_der) / 48 + certificates.size() * 60);
  for (auto certificate : certificates) append_pem_certificate(text, certificate);
  return text;
}

}  // namespace vorn
