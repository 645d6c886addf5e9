/*
 * Checks the built-in root certificates and their PEM form against independent sources. The DER
 * bytes are compared with the committed file and parsed by OpenSSL; pem_certificate is held to a
 * table of hand-written encodings; and cacert_pem is taken apart line by line, decoded back to
 * DER, and finally compared with OpenSSL's own PEM writer. The order of root_certificates matters
 * throughout, as both the joined DER and the bundle are compared in that order.
 */
#include "tools/root_certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "tools_test_support.hpp"

namespace vorn {
namespace {

// Splits at line feeds without adding an empty last line, and marks an unterminated tail: "a\nb"
// gives "a" and "b<no line feed>", so a lost final line feed shows up in a comparison.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string decode_base64(const std::string& text) {
  std::string bytes(text.size(), '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return "<not base64>";
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these have to be cut off again:
  // "Zg==" yields 3 bytes, of which 1 is data.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

TEST(RootCertificates, AreTheCommittedDerFileWholeAndParse) {
  const std::string committed = test::read_file(VORN_ROOT_CERTS_FILE);
  const auto certificates = root_certificates();
  ASSERT_FALSE(certificates.empty());
  std::string joined;
  for (auto der : certificates) {
    joined.append(reinterpret_cast<const char*>(der.data()), der.size());
    // d2i_X509 moves the cursor past what it parsed; it must land on the end of the element, or
    // bytes are left over.
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> parsed(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                                      X509_free);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(cursor, der.data() + der.size()) << "one certificate per DER element";
    // X509_check_ca has other nonzero results for weaker signs of a CA, such as a self-signed
    // version 1 certificate, so the test asks for exactly 1.
    EXPECT_EQ(X509_check_ca(parsed.get()), 1) << "a root certificate must be a CA";
  }
  EXPECT_EQ(joined, committed);
  std::cout << "[ INFO ] built-in root certificates: " << certificates.size() << "\n";
}

TEST(PemCertificate, EncodesBase64InLinesOf64) {
  struct Case {
    std::string der;
    std::vector<std::string> body;  // the lines between the boundaries
  };
  // The lengths sit around the line break: 48 bytes fill one line of 64 characters exactly and
  // must not add an empty one, while a 49th byte starts a second line.
  const std::vector<Case> cases = {
      {"", {}},
      {"f", {"Zg=="}},
      {"fo", {"Zm8="}},
      {"foo", {"Zm9v"}},
      {"foobar", {"Zm9vYmFy"}},
      {std::string(48, '\xff'), {std::string(64, '/')}},
      {std::string(49, '\xff'), {std::string(64, '/'), "/w=="}},
      {std::string(96, '\0'), {std::string(64, 'A'), std::string(64, 'A')}},
  };
  for (const Case& c : cases) {
    std::string expected = "-----BEGIN CERTIFICATE-----\n";
    for (const auto& line : c.body) expected += line + "\n";
    expected += "-----END CERTIFICATE-----\n";
    EXPECT_EQ(pem_certificate({reinterpret_cast<const std::uint8_t*>(c.der.data()), c.der.size()}), expected)
        << c.der.size() << " bytes";
  }
}

TEST(CacertPem, IsOneRfc7468BlockPerCertificateThatDecodesBack) {
  const auto certificates = root_certificates();
  const std::string bundle = cacert_pem();
  EXPECT_EQ(bundle, cacert_pem()) << "two generations must be byte-identical";
  ASSERT_TRUE(bundle.ends_with("-----END CERTIFICATE-----\n"));

  const auto lines = lines_of(bundle);
  std::size_t at = 0;
  for (auto der : certificates) {
    ASSERT_LT(at, lines.size());
    ASSERT_EQ(lines[at++], "-----BEGIN CERTIFICATE-----");
    // Base64 turns each started group of 3 bytes into 4 characters. For 49 bytes that is 4 * 17 =
    // 68 characters on (68 + 63) / 64 = 2 lines, the last of them 68 - 64 = 4 long.
    const std::size_t base64_length = 4 * ((der.size() + 2) / 3);
    const std::size_t line_count = (base64_length + 63) / 64;
    std::string base64;
    for (std::size_t i = 0; i < line_count; ++i, ++at) {
      ASSERT_LT(at, lines.size());
      const std::size_t expected_length = i + 1 < line_count ? 64 : base64_length - 64 * (line_count - 1);
      ASSERT_EQ(lines[at].size(), expected_length) << "line " << at;
      base64 += lines[at];
    }
    ASSERT_LT(at, lines.size());
    ASSERT_EQ(lines[at++], "-----END CERTIFICATE-----");
    EXPECT_EQ(decode_base64(base64), std::string(reinterpret_cast<const char*>(der.data()), der.size()));
  }
  EXPECT_EQ(at, lines.size()) << "nothing but the blocks";
}

TEST(CacertPem, EqualsWhatOpenSslWritesForTheSameCertificates) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  for (auto der : root_certificates()) {
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> parsed(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                                      X509_free);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(PEM_write_bio_X509(out.get(), parsed.get()), 1);
  }
  char* data = nullptr;
  // The data pointer leads into the BIO's own buffer, which has no terminating zero, so the length
  // is needed and the copy is made while the BIO lives.
  const long length = BIO_get_mem_data(out.get(), &data);
  EXPECT_EQ(cacert_pem(), std::string(data, static_cast<std::size_t>(length)));
}

}  // namespace
}  // namespace vorn
