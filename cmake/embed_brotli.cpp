// Build-time tool: compresses a file with brotli and writes it as a C++
// array initialiser, so a program can carry the file compressed.
//   embed_brotli INPUT OUTPUT.inc
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_brotli INPUT OUTPUT.inc\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed_brotli: can't read %s\n", argv[1]);
    return 1;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  std::size_t packed_size = packed.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &packed_size, packed.data())) {
    std::fprintf(stderr, "embed_brotli: compression failed\n");
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << "// Generated from " << argv[1] << " (brotli-compressed); do not edit.\n";
  for (std::size_t i = 0; i < packed_size; ++i) {
    out << static_cast<unsigned>(packed[i]) << ((i + 1) % 20 == 0 ? ",\n" : ",");
  }
  out << "\n";
  return out ? 0 : 1;
}
