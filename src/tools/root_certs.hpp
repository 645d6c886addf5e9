// The built-in root certificates and the PEM bundle (cacert.pem) that tool
// processes verify TLS peers against.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorn {

// The DER certificates, in their fixed built-in order.
std::vector<std::span<const std::uint8_t>> root_certificates();

// One RFC 7468 CERTIFICATE block: the begin line, the standard base64 of the
// DER bytes in lines of 64 characters, the end line; every line ends in "\n".
std::string pem_certificate(std::span<const std::uint8_t> der);

// The blocks of every built-in certificate, back to back. Always the same bytes.
std::string cacert_pem();

}  // namespace vorn
